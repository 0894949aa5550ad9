// True-colour images, end to end.
#include <gtest/gtest.h>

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

Bytes with_data(const pcxtest::Header& header, const Bytes& stream) {
    Bytes file = pcxtest::encode_header(header);
    file.insert(file.end(), stream.begin(), stream.end());
    return file;
}

TEST(TrueColour, ThreePlanesPassThrough) {
    const pcxtest::Header header = pcxtest::make_header(2, 2, 8, 3, 2);
    // Scan lines: red, green, blue plane lines of 2 bytes each.
    const Bytes decoded = {1, 2, 3, 4, 5, 6, 200, 201, 202, 203, 204, 205};
    const auto result = pcxtest::run_pcxconv(pcxtest::encode_pcx(header, decoded));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              pcxtest::make_ppm(2, 2, {1, 3, 5, 2, 4, 6, 200, 202, 204, 201, 203, 205}));
}

// How a case's decoded data is encoded.
enum class Runs {
    crossing,   // runs cross plane and line boundaries wherever bytes repeat
    per_plane,  // every run stops at the end of its plane line
    single,     // every byte a one-byte run
};

Bytes encode(const Bytes& decoded, Runs runs, int bytes_per_line) {
    switch (runs) {
    case Runs::crossing:
        return pcxtest::encode_rle(decoded, 0);
    case Runs::per_plane:
        return pcxtest::encode_rle(decoded, static_cast<size_t>(bytes_per_line));
    case Runs::single:
        return pcxtest::encode_as_runs(decoded);
    }
    return {};
}

struct RgbCase {
    const char* name;
    int planes;
    int width;
    int height;
    int bytes_per_line;
    Runs runs;
};

// Test names show the case's name instead of its bytes.
void PrintTo(const RgbCase& c, std::ostream* os) {
    *os << c.name;
}

class TrueColourConversion : public testing::TestWithParam<RgbCase> {};

TEST_P(TrueColourConversion, GivesThePixelsOfTheDecodedPlanes) {
    const RgbCase& c = GetParam();
    const pcxtest::Header header = pcxtest::make_header(c.width, c.height, 8, c.planes, c.bytes_per_line);
    Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), c.width * 7 + c.planes);
    // Equal bytes across the red/green boundary of the first scan line and
    // across the end of the first scan line, so that crossing runs exist.
    const size_t line = static_cast<size_t>(c.planes) * c.bytes_per_line;
    for (size_t at : {static_cast<size_t>(c.bytes_per_line), line})
        for (size_t k = at - 2; k < at + 2; ++k) decoded[k] = 0x33;

    const auto result = run_pcxconv(with_data(header, encode(decoded, c.runs, c.bytes_per_line)));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, pcxtest::make_ppm(c.width, c.height,
                                            pcxtest::rgb_pixels(decoded, c.width, c.height,
                                                                c.bytes_per_line, c.planes)));
}

const RgbCase rgb_cases[] = {
    {"ThreePlanesCrossingRuns", 3, 40, 9, 40, Runs::crossing},
    {"ThreePlanesRunsPerPlane", 3, 40, 9, 40, Runs::per_plane},
    {"ThreePlanesSingleRuns", 3, 17, 5, 18, Runs::single},
    {"ThreePlanesPaddedLine", 3, 37, 6, 40, Runs::crossing},
    {"FourPlanesCrossingRuns", 4, 40, 9, 40, Runs::crossing},
    {"FourPlanesRunsPerPlane", 4, 33, 7, 34, Runs::per_plane},
    {"FourPlanesPaddedLine", 4, 5, 12, 8, Runs::crossing},
    {"OnePixelWide", 3, 1, 4, 4, Runs::crossing},
    {"WideLines", 4, 700, 3, 700, Runs::crossing},
};

INSTANTIATE_TEST_SUITE_P(Layouts, TrueColourConversion, testing::ValuesIn(rgb_cases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(TrueColour, RunsCarryOnFromRedToGreenAndIntoTheNextLine) {
    // Width 3, BytesPerLine 3, two scan lines, written by hand:
    //   C5 10        red 10 10 10, green 10 10
    //   41           green 41
    //   42 43        blue 42 43
    //   C3 50        blue 50, next line red 50 50
    //   07           red 07
    //   08 09 0A     green
    //   0B 0C 0D     blue
    const Bytes stream = {0xC5, 0x10, 0x41, 0x42, 0x43, 0xC3, 0x50, 0x07,
                          0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D};
    const auto result = run_pcxconv(with_data(pcxtest::make_header(3, 2, 8, 3, 3), stream));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              pcxtest::make_ppm(3, 2,
                                {0x10, 0x10, 0x42, 0x10, 0x10, 0x43, 0x10, 0x41, 0x50, 0x50, 0x08,
                                 0x0B, 0x50, 0x09, 0x0C, 0x07, 0x0A, 0x0D}));
}

TEST(TrueColour, IntensityRunCarriesIntoTheNextLinesRed) {
    // Width 2, BytesPerLine 2, four planes:
    //   C2 FF  red FF FF          C2 80  green 80 80      01 01  blue
    //   C3 FF  intensity FF FF, next line red FF
    //   80     red 80             C2 00  green 00 00      10 20  blue
    //   00 80  intensity
    const Bytes stream = {0xC2, 0xFF, 0xC2, 0x80, 0x01, 0x01, 0xC3, 0xFF, 0x80,
                          0xC2, 0x00, 0x10, 0x20, 0x00, 0x80};
    const auto result = run_pcxconv(with_data(pcxtest::make_header(2, 2, 8, 4, 2), stream));
    EXPECT_EQ(result.status, 0) << result.err;
    // 0xFF * 0xFF / 256 = 254, 0x80 * 0xFF / 256 = 127, 1 * 0xFF / 256 = 0;
    // intensity 0 is black; 0x80 * 0x80 / 256 = 64, 0x20 * 0x80 / 256 = 16.
    EXPECT_EQ(result.out,
              pcxtest::make_ppm(2, 2, {254, 127, 0, 254, 127, 0, 0, 0, 0, 64, 0, 16}));
}

TEST(TrueColour, IntensityScalesWithDivisor256) {
    // One scan line of five pixels: red, green, blue, intensity plane lines.
    const Bytes decoded = {
        255, 200, 255, 1, 255,  // red
        128, 100, 255, 2, 0,    // green
        1,   50,  255, 3, 64,   // blue
        255, 0,   128, 1, 2,    // intensity
    };
    const auto result = run_pcxconv(pcxtest::encode_pcx(pcxtest::make_header(5, 1, 8, 4, 5), decoded));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, pcxtest::make_ppm(5, 1,
                                            {254, 127, 0,    // full intensity: 255 -> 254
                                             0, 0, 0,        // intensity 0: black
                                             127, 127, 127,  // half
                                             0, 0, 0,        // truncated towards 0
                                             1, 0, 0}));
}

TEST(TrueColour, WidthAboveBytesPerLineIsTruncated) {
    for (int planes : {3, 4}) {
        SCOPED_TRACE(planes);
        const pcxtest::Header header = pcxtest::make_header(50, 3, 8, planes, 40);
        const Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), 50u + planes);
        const auto result = run_pcxconv(pcxtest::encode_pcx(header, decoded));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.messages,
                  std::vector<std::string>{
                      message("warning - BytesPerLine = 40, truncating image to 40 pixels")});
        EXPECT_EQ(result.out, pcxtest::make_ppm(40, 3, pcxtest::rgb_pixels(decoded, 40, 3, 40, planes)));
    }
}

TEST(TrueColour, BytesPerLineZeroGivesEmptyRowsAndReadsNothing) {
    for (int planes : {3, 4}) {
        SCOPED_TRACE(planes);
        // Nothing behind the header: any read would hit the end of the file.
        const auto result =
            run_pcxconv(pcxtest::encode_header(pcxtest::make_header(5, 300, 8, planes, 0)));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.messages, std::vector<std::string>{message(
                                       "warning - BytesPerLine = 0, truncating image to 0 pixels")});
        EXPECT_EQ(result.out, "P6\n0 300\n255\n");
    }
}

TEST(TrueColour, StandardPaletteOptionChangesNothing) {
    const pcxtest::Header header = pcxtest::make_header(6, 4, 8, 4, 6);
    const Bytes file = pcxtest::encode_pcx(header, pcxtest::sample_bytes(pcxtest::decoded_size(header), 3));
    const auto plain = run_pcxconv(file);
    const auto forced = run_pcxconv(file, {"--stdpalette"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(forced.status, 0);
    EXPECT_EQ(forced.out, plain.out);
    EXPECT_EQ(forced.err, plain.err);
}

TEST(TrueColour, CutOffFilesFailWithUnexpectedEndOfFile) {
    struct Source {
        const char* name;
        Bytes file;
    };
    const pcxtest::Header rgb = pcxtest::make_header(6, 4, 8, 3, 6);
    const pcxtest::Header rgbi = pcxtest::make_header(6, 4, 8, 4, 6);
    const Source sources[] = {
        {"three planes",
         pcxtest::encode_pcx(rgb, pcxtest::sample_bytes(pcxtest::decoded_size(rgb), 8))},
        {"four planes",
         pcxtest::encode_pcx(rgbi, pcxtest::sample_bytes(pcxtest::decoded_size(rgbi), 9))},
        {"four planes, one-byte runs",
         with_data(rgbi,
                   pcxtest::encode_as_runs(pcxtest::sample_bytes(pcxtest::decoded_size(rgbi), 9)))},
    };
    for (const Source& source : sources) {
        ASSERT_EQ(run_pcxconv(source.file).status, 0) << source.name << ": the whole file converts";
        const size_t size = source.file.size();
        std::vector<size_t> cuts = {128, 129, 128 + (size - 128) / 3, 128 + (size - 128) / 2, size - 1};
        // Right behind a run header, before its value byte.
        for (size_t at = 128; at < size; ++at) {
            if (source.file[at] >= 0xC0) {
                cuts.push_back(at + 1);
                break;
            }
        }
        for (size_t cut : cuts) {
            SCOPED_TRACE(std::string(source.name) + ", cut at " + std::to_string(cut));
            const Bytes file(source.file.begin(), source.file.begin() + static_cast<long>(cut));
            const auto result = run_pcxconv(file);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.messages, std::vector<std::string>{message("unexpected end of file")});
            EXPECT_FALSE(pcxtest::parse_ppm(result.out).valid) << "a cut-off file made a whole image";
        }
    }
}

}  // namespace
