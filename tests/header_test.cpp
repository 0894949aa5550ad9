// The header reader and the standard palette, called directly.
#include <gtest/gtest.h>

#include "memory_stream.h"
#include "pcx/header.h"

using pcxtest::Bytes;

namespace {

// Signed fields get negative values, so the reader must read them as signed. The extra byte 0x5A
// after the header shows where reading stops.
TEST(HeaderReader, DecodesEveryFieldAndStopsAtTheImageData) {
    pcxtest::Header h;
    h.version = 3;
    h.bits_per_pixel = 4;
    h.xmin = -3;
    h.ymin = -300;
    h.xmax = 2;
    h.ymax = 1000;
    h.hres = 300;
    h.vres = -2;
    // The 48 bytes are sixteen red, green, blue triples, so entry i reads 15i, 15i+5 and 15i+10;
    // for example, entry 2 is 30, 35, 40.
    for (int i = 0; i < 48; ++i) h.color_map[i] = static_cast<uint8_t>(i * 5);
    h.planes = 1;
    h.bytes_per_line = -1;  // FF FF passes the header checks
    h.palette_info = 2;
    Bytes file = pcxtest::encode_header(h);
    file.push_back(0x5A);

    auto in = pcxtest::memory_stream(file);
    PcxHeader header;
    pcx_read_header(in.get(), &header);
    EXPECT_EQ(header.Version, 3);
    // Encoding is never set on h, yet the reader finds 1 in the bytes pcxtest writes.
    EXPECT_EQ(header.Encoding, 1);
    EXPECT_EQ(header.BitsPerPixel, 4);
    EXPECT_EQ(header.Xmin, -3);
    EXPECT_EQ(header.Ymin, -300);
    EXPECT_EQ(header.Xmax, 2);
    EXPECT_EQ(header.Ymax, 1000);
    EXPECT_EQ(header.HRes, 300);
    EXPECT_EQ(header.VRes, -2);
    EXPECT_EQ(header.Planes, 1);
    EXPECT_EQ(header.BytesPerLine, -1);
    EXPECT_EQ(header.PaletteInfo, 2);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(header.ColorMap[i].r, static_cast<uint32_t>(i * 15));
        EXPECT_EQ(header.ColorMap[i].g, static_cast<uint32_t>(i * 15 + 5));
        EXPECT_EQ(header.ColorMap[i].b, static_cast<uint32_t>(i * 15 + 10));
    }
    // The header takes exactly 128 bytes, so the stream stands at the first byte after it.
    EXPECT_EQ(ftell(in.get()), 128);
    EXPECT_EQ(getc(in.get()), 0x5A);
}

TEST(HeaderReport, PrintsFourLinesWithSignedValues) {
    PcxHeader header{};
    header.Version = 5;
    header.BitsPerPixel = 8;
    header.Xmin = -5;
    header.Ymin = 0;
    header.Xmax = 5;
    header.Ymax = 32767;
    header.Planes = 3;
    header.BytesPerLine = -2;
    header.PaletteInfo = 1;
    testing::internal::CaptureStderr();
    // Each of the four lines starts with the program's name, and negative fields print with their
    // sign.
    pcx_report_header(header);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pcxconv: Version: 5\n"
              "pcxconv: BitsPerPixel: 8\n"
              "pcxconv: Xmin: -5   Ymin: 0   Xmax: 5   Ymax: 32767\n"
              "pcxconv: Planes: 3    BytesPerLine: -2    PaletteInfo: 1\n");
}

TEST(StandardPalette, HoldsTheSixteenColoursWithWhiteAtEntry1) {
    const RgbPixel expected[16] = {
        {0, 0, 0},      {255, 255, 255}, {0, 170, 0},    {0, 170, 170},
        {170, 0, 0},    {170, 0, 170},   {170, 170, 0},  {170, 170, 170},
        {85, 85, 85},   {85, 85, 255},   {85, 255, 85},  {85, 255, 255},
        {255, 85, 85},  {255, 85, 255},  {255, 255, 85}, {255, 255, 255},
    };
    Palette16 palette;
    pcx_fill_standard_palette(palette, 16);
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(palette[i].r, expected[i].r);
        EXPECT_EQ(palette[i].g, expected[i].g);
        EXPECT_EQ(palette[i].b, expected[i].b);
    }

    Palette16 partial;
    for (RgbPixel& entry : partial) entry = {1, 2, 3};
    // A count of 2 fills entries 0 and 1 only; the entries from 2 on keep the 1, 2, 3 written
    // before.
    pcx_fill_standard_palette(partial, 2);
    EXPECT_EQ(partial[1].r, 255u);
    EXPECT_EQ(partial[2].r, 1u) << "entries from count on stay";
}

}  // namespace
