// Images of up to 16 colours, end to end: every layout, the palette check
// and its fallback, --stdpalette, and the width against the line capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pcx_encoder.h"
#include "ppm_reader.h"
#include "reference_model.h"
#include "run_program.h"

using pcxtest::Bytes;
using pcxtest::message;
using pcxtest::run_pcxconv;

namespace {

// Expected for each case that falls back because the header palette's entries in use are alike; it
// is also expected between the verbose report and the truncation warning.
const std::string useless_palette =
    message("warning - useless header palette, using builtin standard palette");

// 16 entries that all differ from their neighbours.
Bytes distinct_palette() {
    // 16 RGB entries of 3 bytes each, byte i being i * 11 + 3 mod 256, so entry 0 is (3, 14, 25);
    // neighbouring bytes always differ by 11.
    Bytes palette(48);
    for (int i = 0; i < 48; ++i) palette[i] = static_cast<uint8_t>(i * 11 + 3);
    return palette;
}

// Copies from the start of color_map, so the palette must not be longer than color_map; bytes past
// it keep whatever make_header put there.
void set_palette(pcxtest::Header& header, const Bytes& palette) {
    std::copy(palette.begin(), palette.end(), header.color_map.begin());
}

// A paletted image: one index per pixel for the whole capacity of each
// line, so that pixels beyond the width are decoded too.
struct Image {
    pcxtest::Header header;
    // Pixels per line that bytes_per_line can hold; each plane holds one bit of every pixel, so
    // planes play no part.
    int capacity;
    int height;
    // Index of pixel x in row y sits at y * capacity + x, which is what palette_pixels is given as
    // its stride.
    Bytes indices;  // height rows of capacity indices
    Bytes decoded;

    Bytes file(size_t boundary = 0) const { return pcxtest::encode_pcx(header, decoded, boundary); }
    std::string ppm(int width, const Bytes& palette) const {
        return pcxtest::make_ppm(width, height,
                                 pcxtest::palette_pixels(indices, width, height,
                                                         static_cast<size_t>(capacity), palette));
    }
};

Image make_image(int width, int height, int bits_per_pixel, int planes, int bytes_per_line,
                 const Bytes& palette, uint32_t seed) {
    Image image;
    image.header = pcxtest::make_header(width, height, bits_per_pixel, planes, bytes_per_line);
    set_palette(image.header, palette);
    // Integer division: 6 bytes per line at 4 bits give 12 pixels, 3 bytes at 2 bits give 12.
    image.capacity = bytes_per_line * 8 / bits_per_pixel;
    image.height = height;
    // Colours the layout can index: 1 bit in 4 planes or 4 bits in 1 plane give 16, 2 bits give 4.
    const unsigned colours = 1u << (bits_per_pixel * planes);
    image.indices =
        pcxtest::sample_bytes(static_cast<size_t>(image.capacity) * height, seed, colours);
    // Packs the indices into the scan lines the file carries, plane after plane for each line.
    image.decoded = pcxtest::paletted_scan_lines(image.indices, height, static_cast<size_t>(image.capacity),
                                                 bits_per_pixel, planes, bytes_per_line);
    return image;
}

struct LayoutCase {
    const char* name;
    int bits_per_pixel;
    int planes;
    int width;
    int bytes_per_line;
    bool runs_per_scan_line;  // otherwise runs cross plane and line ends
};

// Test names show the case's name instead of its bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class PalettedConversion : public testing::TestWithParam<LayoutCase> {};

TEST_P(PalettedConversion, LooksUpEveryIndexInTheHeaderPalette) {
    const LayoutCase& c = GetParam();
    const Bytes palette = distinct_palette();
    const Image image = make_image(c.width, 9, c.bits_per_pixel, c.planes, c.bytes_per_line,
                                   palette, static_cast<uint32_t>(c.width * 10 + c.planes));
    // Bytes of one whole scan line across all planes, e.g. 3 planes of 6 bytes give 18; 0 lets
    // runs run on over plane and line ends.
    const size_t boundary = c.runs_per_scan_line ? static_cast<size_t>(c.planes * c.bytes_per_line) : 0;
    const auto result = run_pcxconv(image.file(boundary));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, image.ppm(c.width, palette));
}

// The Narrower cases keep width below capacity, e.g. 61 of the 64 pixels 8 bytes hold at 1 bit, so
// the decoded pixels past the width must be dropped; FourBitsWide holds 1200 pixels in 600 bytes.
const LayoutCase layouts[] = {
    {"Mono", 1, 1, 64, 8, false},
    {"MonoNarrowerThanCapacity", 1, 1, 61, 8, true},
    {"TwoPlanes", 1, 2, 48, 6, false},
    {"TwoPlanesNarrower", 1, 2, 45, 6, true},
    {"ThreePlanes", 1, 3, 40, 5, false},
    {"ThreePlanesNarrower", 1, 3, 33, 6, true},
    {"FourPlanes", 1, 4, 64, 8, false},
    {"FourPlanesNarrower", 1, 4, 57, 8, true},
    {"FourPlanesOnePixel", 1, 4, 1, 2, false},
    {"TwoBits", 2, 1, 32, 8, false},
    {"TwoBitsNarrower", 2, 1, 30, 8, true},
    {"FourBits", 4, 1, 16, 8, false},
    {"FourBitsNarrower", 4, 1, 11, 6, true},
    {"FourBitsWide", 4, 1, 1200, 600, false},
};

INSTANTIATE_TEST_SUITE_P(Layouts, PalettedConversion, testing::ValuesIn(layouts),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Paletted, TallImagesConvertPastTheTracedScanLine) {
    const Bytes palette = distinct_palette();
    for (int planes : {1, 4}) {
        SCOPED_TRACE(planes);
        // 300 lines at 4 bytes each; with 4 planes every scan line carries 16 bytes.
        const Image image = make_image(24, 300, 1, planes, 4, palette, 20u + planes);
        const auto result = run_pcxconv(image.file());
        EXPECT_EQ(result.status, 0) << result.err;
        // Nothing but the trace of scan line 241 goes to standard error.
        for (const std::string& line : result.messages)
            EXPECT_TRUE(line.rfind(message("Reading Byte "), 0) == 0 ||
                        line.rfind(message("doing run of "), 0) == 0)
                << line;
        EXPECT_EQ(result.out, image.ppm(24, palette));
    }
}

struct TruncationCase {
    int bits_per_pixel;
    int planes;
    int width;
    int bytes_per_line;
    int capacity;
};

TEST(Paletted, WidthAboveCapacityIsTruncated) {
    // Capacity is bytes_per_line * 8 / bits_per_pixel: 10 bytes at 1 bit give 80 of 100 pixels, 4
    // bytes at 4 bits give 8 of 10.
    const TruncationCase cases[] = {
        {1, 1, 100, 10, 80},
        {1, 4, 20, 2, 16},
        {2, 1, 13, 3, 12},
        {4, 1, 10, 4, 8},
    };
    const Bytes palette = distinct_palette();
    for (const TruncationCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits_per_pixel) + " bits, " + std::to_string(c.planes) +
                     " planes");
        Image image = make_image(c.width, 5, c.bits_per_pixel, c.planes, c.bytes_per_line, palette, 30);
        // Guards the table against make_image, so a wrong capacity fails here rather than as a
        // mismatched image.
        ASSERT_EQ(image.capacity, c.capacity);
        const auto result = run_pcxconv(image.file());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.messages,
                  std::vector<std::string>{message("warning - BytesPerLine = " +
                                                   std::to_string(c.bytes_per_line) +
                                                   ", truncating image to " +
                                                   std::to_string(c.capacity) + " pixels")});
        // The output is cut to the capacity, not the header's width.
        EXPECT_EQ(result.out, image.ppm(c.capacity, palette));
    }
}

TEST(Paletted, BytesPerLineZeroGivesEmptyRowsAndReadsNothing) {
    for (int planes : {1, 4}) {
        SCOPED_TRACE(planes);
        pcxtest::Header header = pcxtest::make_header(7, 260, 1, planes, 0);
        set_palette(header, distinct_palette());
        // Header alone: with no bytes per line no image data is read, so 260 empty rows need no
        // more input.
        const auto result = run_pcxconv(pcxtest::encode_header(header));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.messages, std::vector<std::string>{message(
                                       "warning - BytesPerLine = 0, truncating image to 0 pixels")});
        // A PPM header with width 0 and no pixel bytes.
        EXPECT_EQ(result.out, "P6\n0 260\n255\n");
    }
}

TEST(Paletted, CutOffFilesFailWithUnexpectedEndOfFile) {
    const Image image = make_image(16, 6, 1, 4, 2, distinct_palette(), 40);
    const Bytes whole = image.file();
    // Header only, header plus one byte, about half the image, and the whole file but its last
    // byte.
    for (size_t cut : {size_t{128}, size_t{129}, whole.size() / 2 + 64, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        const auto result = run_pcxconv(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.messages, std::vector<std::string>{message("unexpected end of file")});
        EXPECT_FALSE(pcxtest::parse_ppm(result.out).valid);
    }
}

// The palette check looks at the entries in use only, from the header
// palette or the standard one alike.
struct PaletteCase {
    const char* name;
    int bits_per_pixel;
    int planes;
    Bytes header_palette;
    bool stdpalette;
    bool warns;
    // Entries not in use are left as in the header palette, since no pixel can reach them.
    Bytes used_palette;  // what the pixels must come from
};

std::vector<PaletteCase> palette_cases() {
    const Bytes standard = pcxtest::standard_palette_bytes();
    // Entries 0 and 1 equal, everything from entry 2 on different.
    Bytes mono_alike = distinct_palette();
    // Entries 0 and 1 both become (9, 9, 9).
    std::fill_n(mono_alike.begin(), 6, 9);
    Bytes mono_fallback = mono_alike;
    // Only the entries in use are replaced by the standard ones.
    std::copy_n(standard.begin(), 6, mono_fallback.begin());  // black, white
    // Entries 0 to 3 equal: four colours, 1 bit in 2 planes or 2 bits.
    Bytes four_alike = distinct_palette();
    std::fill_n(four_alike.begin(), 12, 200);
    Bytes four_fallback = four_alike;
    std::copy_n(standard.begin(), 12, four_fallback.begin());
    // Entries 0 to 7 equal; eight colours, 1 bit in 3 planes.
    Bytes eight_alike = distinct_palette();
    std::fill_n(eight_alike.begin(), 24, 77);
    Bytes eight_fallback = eight_alike;
    std::copy_n(standard.begin(), 24, eight_fallback.begin());
    // Entries 0 to 14 equal, entry 15 not.
    Bytes only_15_differs(48, 40);
    only_15_differs[47] = 41;
    // Monochrome with entries 0 and 1 different but 2 to 15 all alike.
    Bytes mono_distinct(48, 0);
    mono_distinct[0] = 1;
    // With --stdpalette no warning is expected and the standard palette is used even where the
    // header palette would pass the check.
    return {
        {"MonoEntries0And1Equal", 1, 1, mono_alike, false, true, mono_fallback},
        {"MonoEntries0And1Differ", 1, 1, mono_distinct, false, false, mono_distinct},
        {"FourColoursAlike2Planes", 1, 2, four_alike, false, true, four_fallback},
        {"FourColoursAlike2Bits", 2, 1, four_alike, false, true, four_fallback},
        {"EightColoursAlike", 1, 3, eight_alike, false, true, eight_fallback},
        {"AllZero4Planes", 1, 4, Bytes(48, 0), false, true, standard},
        {"AllZero4Bits", 4, 1, Bytes(48, 0), false, true, standard},
        {"OnlyEntry15Differs4Planes", 1, 4, only_15_differs, false, false, only_15_differs},
        {"OnlyEntry15Differs4Bits", 4, 1, only_15_differs, false, false, only_15_differs},
        {"StdpaletteMonoAlike", 1, 1, mono_alike, true, false, standard},
        {"StdpaletteAllZero", 1, 4, Bytes(48, 0), true, false, standard},
        {"StdpaletteGoodHeaderPalette", 4, 1, distinct_palette(), true, false, standard},
        {"StdpaletteTwoBits", 2, 1, Bytes(48, 0), true, false, standard},
    };
}

TEST(Paletted, PaletteCheckAndStandardPalette) {
    for (const PaletteCase& c : palette_cases()) {
        SCOPED_TRACE(c.name);
        const int bytes_per_line = 4;
        // Width equals capacity so no truncation warning joins the messages, e.g. 4 bytes at 2
        // bits give 16 pixels.
        const int width = bytes_per_line * 8 / c.bits_per_pixel;
        Image image = make_image(width, 4, c.bits_per_pixel, c.planes, bytes_per_line, c.header_palette,
                                 50);
        // Every index in use appears, so every entry in use is checked.
        const int colours = 1 << (c.bits_per_pixel * c.planes);
        // The first row always has room: capacity is 32 at 1 bit and 8 at 4 bits, against at most
        // 16 colours.
        for (int i = 0; i < colours; ++i) image.indices[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
        // The scan lines are packed again because the indices they came from were just changed.
        image.decoded = pcxtest::paletted_scan_lines(image.indices, 4, static_cast<size_t>(width),
                                                     c.bits_per_pixel, c.planes, bytes_per_line);
        const auto result = run_pcxconv(image.file(), c.stdpalette ? std::vector<std::string>{"--stdpalette"}
                                                                   : std::vector<std::string>{});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.messages, c.warns ? std::vector<std::string>{useless_palette}
                                           : std::vector<std::string>{});
        EXPECT_EQ(result.out, image.ppm(width, c.used_palette));
    }
}

TEST(Paletted, WarningsComeAfterTheReportPaletteFirst) {
    // 2 bytes at 1 bit hold 16 pixels against a width of 40, and the all-zero palette fails the
    // check, so both warnings come.
    Image image = make_image(40, 2, 1, 1, 2, Bytes(48, 0), 60);  // capacity 16
    const auto result = run_pcxconv(image.file(), {"--verbose"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.messages,
              (std::vector<std::string>{
                  message("Version: 5"),
                  message("BitsPerPixel: 1"),
                  message("Xmin: 0   Ymin: 0   Xmax: 39   Ymax: 1"),
                  message("Planes: 1    BytesPerLine: 2    PaletteInfo: 1"),
                  useless_palette,
                  message("warning - BytesPerLine = 2, truncating image to 16 pixels"),
              }));
    // The output is cut to 16 pixels and coloured from the standard palette.
    EXPECT_EQ(result.out, image.ppm(16, pcxtest::standard_palette_bytes()));
}

}  // namespace
