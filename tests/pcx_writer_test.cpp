// The PCX writer in the process: the run-length encoder's bytes, and the
// header and rows the writer makes of an image at the edges of the format.
// What the written files decode to, by pcxconv and by Pillow, is checked
// end to end (pcx_output_test.cpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pcx/writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encoded(const Bytes& line) {
    Bytes out(2 * line.size() + 1);
    out.resize(pcx_encode_line(line.data(), line.size(), out.data()));
    return out;
}

Bytes repeated(uint8_t value, size_t count) {
    return Bytes(count, value);
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct EncoderCase {
    const char* name;
    Bytes line;
    Bytes expected;
};

void PrintTo(const EncoderCase& c, std::ostream* os) {
    *os << c.name;
}

class Encoder : public testing::TestWithParam<EncoderCase> {};

TEST_P(Encoder, WritesTheShortestRuns) {
    EXPECT_EQ(encoded(GetParam().line), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Encoder,
    testing::Values(
        EncoderCase{"Empty", {}, {}}, EncoderCase{"SingleLiteral", {0x00}, {0x00}},
        EncoderCase{"Below0xC0IsLiteral", {0xBF, 0x01}, {0xBF, 0x01}},
        EncoderCase{"Byte0xC0IsARunOfOne", {0xC0}, {0xC1, 0xC0}},
        EncoderCase{"Byte0xFFIsARunOfOne", {0x10, 0xFF, 0x10}, {0x10, 0xC1, 0xFF, 0x10}},
        EncoderCase{"TwoEqualBytesAreARun", {0x05, 0x05}, {0xC2, 0x05}},
        EncoderCase{"HighBytesRun", {0xC0, 0xC0, 0xC0}, {0xC3, 0xC0}},
        EncoderCase{"RunOf63", repeated(7, 63), {0xFF, 7}},
        EncoderCase{"RunOf64SplitsWithALiteral", repeated(7, 64), {0xFF, 7, 7}},
        EncoderCase{"RunOf64HighSplitsWithARunOfOne", repeated(0xE0, 64), {0xFF, 0xE0, 0xC1, 0xE0}},
        EncoderCase{"RunOf126", repeated(0, 126), {0xFF, 0, 0xFF, 0}},
        EncoderCase{"RunOf127", repeated(0, 127), {0xFF, 0, 0xFF, 0, 0}},
        EncoderCase{"RunsBetweenLiterals", joined({{1}, repeated(2, 3), {3}}), {1, 0xC3, 2, 3}}));

// The encoder compares eight bytes at a time: runs that start, end or
// reach 63 anywhere in or across those eight, lines of every length mod
// 8, and high bytes among them give the bytes of the rule taken a byte at
// a time.
Bytes encoded_byte_by_byte(const Bytes& line) {
    Bytes out;
    for (size_t x = 0; x < line.size();) {
        size_t count = 1;
        while (count < 63 && x + count < line.size() && line[x + count] == line[x]) ++count;
        if (count > 1 || line[x] >= 0xC0) out.push_back(static_cast<uint8_t>(0xC0 | count));
        out.push_back(line[x]);
        x += count;
    }
    return out;
}

TEST(Encoder, RunsOfEveryLengthAtEveryOffset) {
    for (size_t start = 0; start < 9; ++start) {
        for (size_t run = 1; run <= 140; ++run) {
            for (const uint8_t value : {0x00, 0x3F, 0xC0, 0xFF}) {
                Bytes line;
                for (size_t k = 0; k < start; ++k) line.push_back(static_cast<uint8_t>(0xBE + k));
                line.insert(line.end(), run, value);
                const size_t tail = run % 11;
                for (size_t k = 0; k < tail; ++k) line.push_back(static_cast<uint8_t>(k & 1));
                ASSERT_EQ(encoded(line), encoded_byte_by_byte(line))
                    << "a run of " << run << " of 0x" << std::hex << int{value} << " after "
                    << std::dec << start << " bytes";
            }
        }
    }
}

// What a written file holds.
struct Written {
    Bytes bytes;
    int u16(size_t at) const { return bytes[at] | bytes[at + 1] << 8; }
    int s16(size_t at) const { return static_cast<int16_t>(u16(at)); }
};

// Writes one image through the writer: index rows (depth > 0) with a
// palette of colours entries, or colour rows.
Written write_image(const PcxWriterSettings& settings, int width, int height, int depth,
                    int colours, const Bytes& row) {
    FILE* file = tmpfile();
    PcxWriterState state;
    const ImageWriter writer = pcx_image_writer(&state, file, settings);
    Bytes rows = row;
    if (depth > 0) {
        writer.begin_indexed(writer.state, width, height, depth);
        Bytes palette(3 * static_cast<size_t>(colours));
        for (size_t k = 0; k < palette.size(); ++k) palette[k] = static_cast<uint8_t>(k * 7);
        writer.set_palette(writer.state, palette.data(), colours);
    } else {
        writer.begin_colour(writer.state, width, height, false);
    }
    for (int y = 0; y < height; ++y) {
        rows = row;
        writer.write_rows(writer.state, rows.data(), 1, rows.size());
    }
    writer.finish(writer.state);
    Written written;
    written.bytes.resize(static_cast<size_t>(ftell(file)));
    rewind(file);
    EXPECT_EQ(fread(written.bytes.data(), 1, written.bytes.size(), file), written.bytes.size());
    fclose(file);
    return written;
}

const PcxWriterSettings automatic = {PcxLayout::automatic, false, nullptr};

TEST(PcxWriter, OnePixelImage) {
    const Written w = write_image(automatic, 1, 1, 1, 2, {0x80});
    ASSERT_EQ(w.bytes.size(), 128u + 2u);
    EXPECT_EQ(w.bytes[0], 0x0A);
    EXPECT_EQ(w.bytes[1], 5);   // version
    EXPECT_EQ(w.bytes[2], 1);   // encoding
    EXPECT_EQ(w.bytes[3], 1);   // bits per pixel
    EXPECT_EQ(w.u16(8), 0);     // Xmax
    EXPECT_EQ(w.u16(10), 0);    // Ymax
    EXPECT_EQ(w.bytes[65], 1);  // planes
    EXPECT_EQ(w.u16(66), 2);    // BytesPerLine, even
    // The index bit, then the padding bits and byte zero.
    EXPECT_EQ(w.bytes[128], 0x80);
    EXPECT_EQ(w.bytes[129], 0x00);
}

TEST(PcxWriter, PaddingBitsAndBytesAreZero) {
    // 3 pixels of 4-bit indices, 0xF each, with the bits behind them set:
    // 4 bytes in 4 planes, each plane line 0xE0 then a zero byte.
    const Written w = write_image(automatic, 3, 1, 4, 16, {0xFF, 0xFF});
    EXPECT_EQ(w.bytes[65], 4);
    EXPECT_EQ(w.u16(66), 2);
    const Bytes data(w.bytes.begin() + 128, w.bytes.end());
    EXPECT_EQ(data,
              (Bytes{0xC1, 0xE0, 0x00, 0xC1, 0xE0, 0x00, 0xC1, 0xE0, 0x00, 0xC1, 0xE0, 0x00}));
}

TEST(PcxWriter, OddWidthOfEightBitsEndsInAZeroByte) {
    const Written w = write_image(automatic, 3, 1, 8, 256, {1, 2, 3});
    EXPECT_EQ(w.u16(66), 4);
    ASSERT_EQ(w.bytes.size(), 128u + 4u + 1u + 768u);
    EXPECT_EQ(Bytes(w.bytes.begin() + 128, w.bytes.begin() + 132), (Bytes{1, 2, 3, 0}));
    EXPECT_EQ(w.bytes[132], 12);  // the palette's signature, not 0xC0
    EXPECT_EQ(w.bytes[133 + 3 * 255 + 2], static_cast<uint8_t>((3 * 255 + 2) * 7));
}

TEST(PcxWriter, RunsStopAtEachPlaneLine) {
    // Colour rows of one grey value: a run per plane line, none across.
    const Written w = write_image(automatic, 2, 2, 0, 0, {9, 9, 9, 9, 9, 9});
    EXPECT_EQ(w.bytes[65], 3);
    const Bytes data(w.bytes.begin() + 128, w.bytes.end());
    EXPECT_EQ(data, (Bytes{0xC2, 9, 0xC2, 9, 0xC2, 9, 0xC2, 9, 0xC2, 9, 0xC2, 9}));
}

TEST(PcxWriter, WidestOneBitRow) {
    // 65535 pixels: 8192 bytes a line, the corners below 0 so that Xmax
    // fits in its signed field.
    const int width = 65535;
    Bytes row((width + 7) / 8, 0xAA);
    const Written w = write_image(automatic, width, 2, 1, 2, row);
    EXPECT_EQ(w.u16(66), 8192);
    EXPECT_EQ(w.s16(8) - w.s16(4) + 1, width);
    EXPECT_EQ(w.s16(8), 32767);
}

TEST(PcxWriter, WidestEightBitRow) {
    const int width = 32766;
    const Written w = write_image(automatic, width, 1, 8, 256, Bytes(width, 0x41));
    EXPECT_EQ(w.u16(66), 32766);
    EXPECT_EQ(w.u16(8), width - 1);
}

TEST(PcxWriterDeathTest, TooWideForTheFormat) {
    EXPECT_EXIT(
        write_image(automatic, 65536, 1, 1, 2, Bytes(8192)), testing::ExitedWithCode(1),
        "an image 65536 pixels wide is too wide for PCX in the 1bit layout \\(at most 65535\\)");
    EXPECT_EXIT(
        write_image(automatic, 32767, 1, 8, 256, Bytes(32767)), testing::ExitedWithCode(1),
        "an image 32767 pixels wide is too wide for PCX in the 8bit layout \\(at most 32766\\)");
}

TEST(PcxWriter, SameBytesEveryRun) {
    Bytes row(40);
    for (size_t k = 0; k < row.size(); ++k) row[k] = static_cast<uint8_t>(k * k);
    const Written first = write_image(automatic, 13, 3, 0, 0, row);
    const Written second = write_image(automatic, 13, 3, 0, 0, row);
    EXPECT_EQ(first.bytes, second.bytes);
}

TEST(PcxWriter, LikeKeepsTheOriginalsFields) {
    PcxLikeFields like = {};
    like.bits_per_pixel = 1;
    like.planes = 4;
    like.version = 2;
    like.xmin = -5;
    like.ymin = 7;
    like.hres = 300;
    like.vres = 150;
    like.palette_info = 2;
    like.hscreen_size = 640;
    like.vscreen_size = 480;
    for (int k = 0; k < 48; ++k) like.color_map[k] = static_cast<uint8_t>(200 - k);
    const PcxWriterSettings settings = {PcxLayout::automatic, false, &like};
    // Two colours, written in the original's 16-colour layout.
    const Written w = write_image(settings, 10, 3, 1, 2, {0xFF, 0xC0});
    EXPECT_EQ(w.bytes[1], 2);
    EXPECT_EQ(w.bytes[3], 1);
    EXPECT_EQ(w.bytes[65], 4);
    EXPECT_EQ(w.s16(4), -5);
    EXPECT_EQ(w.s16(6), 7);
    EXPECT_EQ(w.s16(8), -5 + 9);
    EXPECT_EQ(w.s16(10), 7 + 2);
    EXPECT_EQ(w.u16(12), 300);
    EXPECT_EQ(w.u16(14), 150);
    EXPECT_EQ(w.u16(68), 2);
    EXPECT_EQ(w.u16(70), 640);
    EXPECT_EQ(w.u16(72), 480);
    EXPECT_EQ(Bytes(w.bytes.begin() + 16, w.bytes.begin() + 64),
              Bytes(like.color_map, like.color_map + 48));
}

}  // namespace
