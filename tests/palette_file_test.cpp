// Palette files of every kind, told apart by their content, and damaged
// ones, each refused with its reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pcx/palette_file.h"
#include "pcx_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tests palette-file parsing by handing pcx_parse_palette whole in-memory files and checking
// either the colour count and first samples it reports or the reason it refuses. The files are
// built as raw bytes, as text, or through the test PCX encoder, and every one goes through
// parse(), which passes only the buffer's start, its last bytes and its size. Good and bad cases
// sit in tables with a name for SCOPED_TRACE, so a failure reports which kind broke.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Parses the whole of bytes as a file of that size.
bool parse(const Bytes& bytes, PaletteFile* palette, std::string* why) {
    // The tail is the last palette_file_tail_size bytes, or the whole buffer when it is shorter.
    // For the empty case the size is 0, so the tail is 0 and both pointers equal data().
    const size_t tail = bytes.size() < palette_file_tail_size ? bytes.size() : palette_file_tail_size;
    const PaletteFileBytes file = {bytes.data(), bytes.data() + bytes.size() - tail, bytes.size()};
    // Starts empty, so why holds an empty text if the parser writes no reason.
    char reason[200] = "";
    // The reason buffer goes in with its capacity of 200 bytes.
    const bool ok = pcx_parse_palette(file, palette, reason, sizeof reason);
    *why = reason;
    return ok;
}

// 256 entries, each different from its neighbours.
Bytes ramp_palette() {
    // 768 bytes: 256 entries of red, green and blue.
    Bytes samples(768);
    for (int k = 0; k < 256; ++k) {
        // Entry k is (k, 255 - k, 7k mod 256) after the narrowing casts. Entry 1 is (1, 254, 7),
        // which is why the good cases expect 0, 255, 0, 1, 254, 7 at the start.
        samples[3 * k] = static_cast<uint8_t>(k);
        samples[3 * k + 1] = static_cast<uint8_t>(255 - k);
        samples[3 * k + 2] = static_cast<uint8_t>(k * 7);
    }
    return samples;
}

struct GoodCase {
    const char* name;
    Bytes bytes;
    std::vector<uint8_t> first_entries;  // red, green, blue of the first ones
    // The number of entries the parser must report. The first_entries field is compared only over
    // its own length.
    int colours;
};

// Appends the two 16-bit big-endian trailer fields that make a 772-byte colour table. Count 16
// becomes 0x00, 0x10, and transparent 0xFFFF becomes 0xFF, 0xFF.
Bytes with_count(Bytes samples, int count, int transparent) {
    samples.push_back(static_cast<uint8_t>(count >> 8));
    samples.push_back(static_cast<uint8_t>(count));
    samples.push_back(static_cast<uint8_t>(transparent >> 8));
    samples.push_back(static_cast<uint8_t>(transparent));
    return samples;
}

Bytes pcx_file(int bits_per_pixel, int planes, bool trailing) {
    // A 4 x 2 image.
    pcxtest::Header h = pcxtest::make_header(4, 2, bits_per_pixel, planes);
    // The header colour map counts down from 200 to 153, so a palette taken from the header shows
    // up by its first samples 200, 199, 198.
    for (int k = 0; k < 48; ++k) h.color_map[static_cast<size_t>(k)] = static_cast<uint8_t>(200 - k);
    // The pixels are all zero; only the palettes matter here.
    const Bytes decoded(pcxtest::decoded_size(h), 0);
    // With trailing set, the ramp is appended as a 256-colour palette, and its first entry 0, 255,
    // 0 differs from the header's.
    return pcxtest::encode_pcx(h, decoded, 0, trailing ? ramp_palette() : Bytes{});
}

// In the PCX cases the first samples show which palette was taken: 0, 255, 0 is the trailing ramp
// and 200, 199, 198 the header map. ColourTableWithCount keeps only the 16 entries its count
// gives, although its table holds 256.
std::vector<GoodCase> good_cases() {
    return {
        {"Raw", ramp_palette(), {0, 255, 0, 1, 254, 7}, 256},
        {"ColourTableWithCount", with_count(ramp_palette(), 16, 0xFFFF), {0, 255, 0}, 16},
        {"ColourTableFull", with_count(ramp_palette(), 256, 3), {0, 255, 0}, 256},
        {"Jasc", text("JASC-PAL\r\n0100\r\n3\r\n1 2 3\r\n255 0 10\r\n0 0 0\r\n"),
         {1, 2, 3, 255, 0, 10, 0, 0, 0}, 3},
        {"JascUnixLinesNoLastNewline", text("JASC-PAL\n0100\n2\n9 8 7\n6 5 4"),
         {9, 8, 7, 6, 5, 4}, 2},
        {"Gimp",
         text("GIMP Palette\nName: Game\nColumns: 16\n# a comment\n\n  0   0   0\tBlack\n"
              "255 255 255 White\n 12  34  56\n"),
         {0, 0, 0, 255, 255, 255, 12, 34, 56}, 3},
        {"Pcx256", pcx_file(8, 1, true), {0, 255, 0, 1, 254, 7}, 256},
        {"Pcx16", pcx_file(4, 1, false), {200, 199, 198, 197, 196, 195}, 16},
        {"PcxMonoTakesTheHeader", pcx_file(1, 1, false), {200, 199, 198}, 16},
        {"Pcx256WithoutItsPaletteTakesTheHeader", pcx_file(8, 1, false), {200, 199, 198}, 16},
        {"PcxOfAColourTablesSizeIsAPcx", [] {
             // Padded with zeros to 768 bytes, the size of a raw colour table. Because 16 entries
             // from the header are still expected, PCX content wins over that size.
             Bytes file = pcx_file(4, 1, false);
             file.resize(768, 0);  // bytes behind the image data are not read
             return file;
         }(),
         {200, 199, 198}, 16},
    };
}

TEST(PaletteFile, EveryKindIsToldFromItsContent) {
    for (const GoodCase& c : good_cases()) {
        SCOPED_TRACE(c.name);
        PaletteFile palette;
        std::string why;
        ASSERT_TRUE(parse(c.bytes, &palette, &why)) << why;
        EXPECT_EQ(palette.colours, c.colours);
        // Compares only as many samples as the case lists, so a 256-entry result is checked by its
        // first entries.
        EXPECT_EQ(Bytes(palette.samples, palette.samples + c.first_entries.size()),
                  c.first_entries);
    }
}

TEST(PaletteFile, ARawPaletteThatStartsLikeAPcxFileIsRaw) {
    Bytes samples = ramp_palette();
    // 0x0A, 5, 1, 8 are the opening bytes of a version-5, RLE-encoded, 8-bit PCX header. At
    // exactly 768 bytes the file must still parse as a raw table whose first sample is 0x0A.
    samples[0] = 0x0A;
    samples[1] = 5;
    samples[2] = 1;
    samples[3] = 8;
    PaletteFile palette;
    std::string why;
    ASSERT_TRUE(parse(samples, &palette, &why)) << why;
    EXPECT_EQ(palette.colours, 256);
    EXPECT_EQ(palette.samples[0], 0x0A);
}

struct BadCase {
    const char* name;
    Bytes bytes;
    const char* reason;  // a part of the message
};

std::vector<BadCase> bad_cases() {
    // One byte short of 768, so the size matches neither colour-table size.
    Bytes short_raw = ramp_palette();
    short_raw.pop_back();
    Bytes pcx_cut = pcx_file(8, 1, true);
    // 100 bytes, less than the 128-byte PCX header. It is still refused as a PCX file cut short,
    // not as a non-palette.
    pcx_cut.resize(100);
    return {
        {"Empty", {}, "not a palette (0 bytes"},
        {"ShortRaw", short_raw, "not a palette (767 bytes"},
        {"ColourTableCountZero", with_count(ramp_palette(), 0, 0), "says it has 0 entries"},
        {"ColourTableCountTooHigh", with_count(ramp_palette(), 257, 0), "says it has 257 entries"},
        {"JascShort", text("JASC-PAL\n0100\n3\n1 2 3\n4 5 6\n"), "of 2 entries where it says 3"},
        {"JascLong", text("JASC-PAL\n0100\n1\n1 2 3\n4 5 6\n"), "more entries than the 1 it says"},
        {"JascCountTooHigh", text("JASC-PAL\n0100\n300\n"), "of 300 entries"},
        {"JascNoCount", text("JASC-PAL\n0100\n"), "without its number of entries"},
        {"JascVersion", text("JASC-PAL\n0200\n1\n1 2 3\n"), "version other than 0100"},
        {"JascAbove255", text("JASC-PAL\n0100\n2\n1 2 3\n4 256 6\n"), "line 5 has a value above 255"},
        {"JascNotAnEntry", text("JASC-PAL\n0100\n1\n1 2\n"), "line 4 is not an entry"},
        {"JascTrailingWord", text("JASC-PAL\n0100\n1\n1 2 3 x\n"), "line 4 is not an entry"},
        {"GimpAbove255", text("GIMP Palette\n1 2 999 Red\n"), "line 2 has a value above 255"},
        {"GimpNotAnEntry", text("GIMP Palette\nName: x\nred green blue\n"), "line 3 is not an entry"},
        {"GimpNoEntries", text("GIMP Palette\nName: x\n# nothing\n"), "without entries"},
        {"GimpTooMany", text("GIMP Palette\n" + [] {
             std::string lines;
             for (int k = 0; k < 257; ++k) lines += "1 2 3\n";
             return lines;
         }()),
         "more than 256 entries"},
        {"PcxCut", pcx_cut, "a PCX file cut short"},
        {"PcxTrueColour", pcx_file(8, 3, false), "a true-colour PCX file, which has no palette"},
        {"PcxOddLayout", pcx_file(2, 2, false), "2 bits per pixel in 2 planes"},
        {"PngIsNoPalette", Bytes{0x89, 'P', 'N', 'G', 13, 10, 26, 10}, "not a palette (8 bytes"},
    };
}

TEST(PaletteFile, DamagedOnesSayWhatIsWrong) {
    for (const BadCase& c : bad_cases()) {
        SCOPED_TRACE(c.name);
        PaletteFile palette;
        std::string why;
        // Both the failure and a part of its reason are checked, so a refusal for the wrong reason
        // also fails.
        EXPECT_FALSE(parse(c.bytes, &palette, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

}  // namespace
