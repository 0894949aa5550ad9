// 256-colour images, end to end: the whole image, then the palette behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <unistd.h>

#include "pcx_encoder.h"
#include "ppm_reader.h"
#include "reference_model.h"
#include "run_program.h"

using pcxtest::Bytes;
using pcxtest::Feed;
using pcxtest::message;
using pcxtest::run_pcxconv;

namespace {

const std::string signature_message =
    "bad color map signature.  In a 1-plane PCX image such as this, we expect a magic number "
    "of 12 in the byte following the raster, to introduce the color map.  Instead, this image "
    "has ";

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A small image whose palette entries all differ.
struct Image {
    pcxtest::Header header;
    Bytes decoded;
    Bytes palette;
    Bytes data;  // the encoded image data

    Bytes file() const { return concat({pcxtest::encode_header(header), data, {12}, palette}); }
    Bytes file_without_palette() const { return concat({pcxtest::encode_header(header), data}); }
    std::string ppm(int width) const {
        const int height = header.ymax - header.ymin + 1;
        return pcxtest::make_ppm(width, height,
                                 pcxtest::palette_pixels(decoded, width, height,
                                                         static_cast<size_t>(header.bytes_per_line),
                                                         palette));
    }
};

Image make_image(int width, int height, int bytes_per_line, uint32_t seed) {
    Image image;
    image.header = pcxtest::make_header(width, height, 8, 1, bytes_per_line);
    image.decoded = pcxtest::sample_bytes(pcxtest::decoded_size(image.header), seed);
    for (int i = 0; i < 768; ++i) image.palette.push_back(static_cast<uint8_t>(i * 7 + i / 3));
    image.data = pcxtest::encode_rle(image.decoded, 0);
    return image;
}

struct Case256 {
    const char* name;
    int width;
    int height;
    int bytes_per_line;
    int runs;  // 0: runs cross lines; 1: one-byte runs; 2: runs stop at line ends
};

// Test names show the case's name instead of its bytes.
void PrintTo(const Case256& c, std::ostream* os) {
    *os << c.name;
}

class Conversion256 : public testing::TestWithParam<Case256> {};

TEST_P(Conversion256, LooksUpEveryPixelInTheTrailingPalette) {
    const Case256& c = GetParam();
    Image image = make_image(c.width, c.height, c.bytes_per_line, static_cast<uint32_t>(c.width));
    if (c.runs == 1) image.data = pcxtest::encode_as_runs(image.decoded);
    if (c.runs == 2)
        image.data = pcxtest::encode_rle(image.decoded, static_cast<size_t>(c.bytes_per_line));
    const auto result = run_pcxconv(image.file());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, image.ppm(c.width));
}

const Case256 cases_256[] = {
    {"RunsAcrossLines", 64, 20, 64, 0},
    {"OneByteRuns", 31, 7, 32, 1},
    {"RunsStopAtLineEnds", 100, 9, 100, 2},
    {"PaddedLines", 5, 30, 8, 0},
    {"OnePixel", 1, 1, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Layouts, Conversion256, testing::ValuesIn(cases_256),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Colours256, EveryIndexSelectsItsOwnEntry) {
    // One row holding every index once; entry i is (i, 255 - i, i ^ 0x5A).
    pcxtest::Header header = pcxtest::make_header(256, 1, 8, 1, 256);
    Bytes decoded(256), palette, expected;
    for (int i = 0; i < 256; ++i) {
        decoded[i] = static_cast<uint8_t>(255 - i);
        palette.insert(palette.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                       static_cast<uint8_t>(i ^ 0x5A)});
    }
    for (int i = 0; i < 256; ++i) {
        const int entry = 255 - i;
        expected.insert(expected.end(), {static_cast<uint8_t>(entry), static_cast<uint8_t>(255 - entry),
                                         static_cast<uint8_t>(entry ^ 0x5A)});
    }
    const auto result = run_pcxconv(pcxtest::encode_pcx(header, decoded, 0, palette));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, pcxtest::make_ppm(256, 1, expected));
}

TEST(Colours256, WrongSignatureNamesBothNumbers) {
    const Image image = make_image(6, 3, 6, 1);
    for (int signature : {10, 0, 13, 0xC1, 255}) {
        SCOPED_TRACE(signature);
        Bytes file = image.file();
        file[128 + image.data.size()] = static_cast<uint8_t>(signature);
        const auto result = run_pcxconv(file);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(
            result.messages,
            std::vector<std::string>{message(signature_message + std::to_string(signature) + ".")});
        EXPECT_FALSE(pcxtest::parse_ppm(result.out).valid);
    }
}

TEST(Colours256, MissingOrShortPaletteIsUnexpectedEndOfFile) {
    const Image image = make_image(6, 3, 6, 2);
    const size_t signature_at = 128 + image.data.size();
    // No signature; signature only; 1, 2 and 767 of the 768 palette bytes.
    for (size_t keep : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{768}}) {
        SCOPED_TRACE(keep);
        Bytes file = image.file();
        file.resize(signature_at + keep);
        const auto result = run_pcxconv(file);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.messages, std::vector<std::string>{message("unexpected end of file")});
        EXPECT_FALSE(pcxtest::parse_ppm(result.out).valid);
    }
}

TEST(Colours256, ImageCutShortFailsBeforeThePaletteIsLookedAt) {
    const Image image = make_image(6, 3, 6, 3);
    const Bytes whole = image.file_without_palette();
    for (size_t cut : {size_t{128}, size_t{130}, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        const auto result = run_pcxconv(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.messages, std::vector<std::string>{message("unexpected end of file")});
    }
}

TEST(Colours256, BytesBehindThePaletteAreIgnored) {
    const Image image = make_image(9, 4, 10, 4);
    const auto result = run_pcxconv(concat({image.file(), Bytes(5000, 0xAB)}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, image.ppm(9));

    // An endless stream behind the palette: reading on would never finish.
    const std::string path = pcxtest::scratch_path("palette-then-endless.pcx");
    pcxtest::write_file(path, image.file());
    const auto endless = pcxtest::run_shell("(cat '" + path + "'; cat /dev/zero) | timeout 20 \"$PCXCONV\"");
    EXPECT_EQ(endless.status, 0) << endless.err;
    EXPECT_EQ(endless.out, image.ppm(9));
}

TEST(Colours256, RunPendingAtTheEndOfTheImageIsIgnored) {
    // 2 x 2, BytesPerLine 2: 01 02, then a run of 5 x 03 that the image
    // needs only two of. The signature is the very next byte of the file.
    Image image;
    image.header = pcxtest::make_header(2, 2, 8, 1, 2);
    image.decoded = {0x01, 0x02, 0x03, 0x03};
    for (int i = 0; i < 768; ++i) image.palette.push_back(static_cast<uint8_t>(255 - i % 256));
    for (const Bytes& data : {Bytes{0x01, 0x02, 0xC5, 0x03}, Bytes{0xC1, 0x01, 0x02, 0xFF, 0x03}}) {
        image.data = data;
        const auto result = run_pcxconv(image.file());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, image.ppm(2));
    }
    // A pending run of value 12 is not taken for the signature either.
    image.decoded = {0x01, 0x02, 0x0C, 0x0C};
    image.data = {0x01, 0x02, 0xC3, 0x0C};
    Bytes file = image.file();
    file[128 + image.data.size()] = 0x0A;
    const auto result = run_pcxconv(file);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.messages, std::vector<std::string>{message(signature_message + "10.")});
}

// Runs of zero (C0 and a value) deliver nothing. Those behind the last
// byte of the image data belong to no scan line: the first of them is the
// byte behind the raster, and 0xC0 is no signature. Those behind the last
// byte of any other scan line are taken by the next one. Small images and
// images of many blocks, from a file and from a pipe.
TEST(Colours256, RunsOfZeroBehindTheRasterAreTakenForTheSignature) {
    struct Shape {
        int width;
        int height;
    };
    for (const Shape shape : {Shape{60, 1}, Shape{60, 250}, Shape{3000, 40}}) {
        Image image;
        image.header = pcxtest::make_header(shape.width, shape.height, 8, 1, shape.width);
        for (int i = 0; i < 768; ++i) image.palette.push_back(static_cast<uint8_t>(i * 5 + 1));
        for (int y = 0; y < shape.height; ++y) {
            for (int x = 0; x < shape.width; ++x) {
                const auto value = static_cast<uint8_t>((x * 3 + y) % 0xC0);
                image.decoded.push_back(value);
                image.data.push_back(value);
            }
            image.data.insert(image.data.end(), {0xC0, 0x00, 0xC0, 0x00});
        }
        for (bool last_line_too : {true, false}) {
            SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height) +
                         (last_line_too ? ", runs of zero behind the raster"
                                        : ", runs of zero behind every line but the last"));
            Image variant = image;
            if (!last_line_too) variant.data.resize(variant.data.size() - 4);
            for (Feed feed : {Feed::file_argument, Feed::stdin_pipe}) {
                const auto result = run_pcxconv(variant.file(), {"--quiet"}, feed);
                if (last_line_too) {
                    EXPECT_EQ(result.status, 1);
                    EXPECT_EQ(result.messages,
                              std::vector<std::string>{message(signature_message + "192.")});
                } else {
                    EXPECT_EQ(result.status, 0) << result.err;
                    EXPECT_TRUE(result.out == variant.ppm(shape.width));
                }
            }
        }
    }
}

TEST(Colours256, WidthAboveBytesPerLineIsTruncated) {
    const Image image = make_image(300, 3, 256, 5);
    const auto result = run_pcxconv(image.file());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.messages,
              std::vector<std::string>{message("warning - BytesPerLine = 256, truncating image to 256 pixels")});
    EXPECT_EQ(result.out, image.ppm(256));
}

TEST(Colours256, BytesPerLineZeroReadsThePaletteRightBehindTheHeader) {
    Image image = make_image(4, 300, 0, 6);
    ASSERT_TRUE(image.data.empty());
    const auto result = run_pcxconv(image.file());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.messages,
              std::vector<std::string>{message("warning - BytesPerLine = 0, truncating image to 0 pixels")});
    EXPECT_EQ(result.out, "P6\n0 300\n255\n");

    const auto missing = run_pcxconv(image.file_without_palette());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.messages.back(), message("unexpected end of file"));
}

TEST(Colours256, StandardInputAndStandardPaletteOptionGiveTheSameResult) {
    const Image image = make_image(12, 5, 12, 7);
    const std::string expected = image.ppm(12);
    for (Feed feed : {Feed::file_argument, Feed::stdin_file, Feed::stdin_pipe, Feed::dash_argument}) {
        for (bool stdpalette : {false, true}) {
            SCOPED_TRACE("feed " + std::to_string(static_cast<int>(feed)) +
                         (stdpalette ? " --stdpalette" : ""));
            const auto result = run_pcxconv(image.file(),
                                            stdpalette ? std::vector<std::string>{"--stdpalette"}
                                                       : std::vector<std::string>{},
                                            feed);
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.out, expected);
        }
    }
}

// A shell prefix limiting the program's address space. A sanitizer build
// reserves terabytes of shadow memory, so there the same runs go unlimited
// and only check what the program says.
std::string address_space_limit(int mib) {
    if (pcxtest::built_with_sanitizer) return "";
    return "ulimit -v " + std::to_string(mib * 1024) + " && ";
}

// The emulator that runs a cross-built program reserves more address space
// for itself than these limits allow.
constexpr const char* limit_below_the_emulators_own =
    "the emulator alone needs more address space than this limit";

// A 129-byte file whose header claims 32766 x 65535 pixels (2 GiB of image)
// must fail at its end, not by reserving the claimed image first.
TEST(Colours256, HugeClaimInATinyFileFailsWithinAMemoryLimit) {
    if (pcxtest::program_emulated) GTEST_SKIP() << limit_below_the_emulators_own;
    pcxtest::Header header = pcxtest::make_header(32766, 1, 8, 1, 32767);
    header.ymin = -32768;
    header.ymax = 32766;  // 65535 lines
    Bytes file = pcxtest::encode_header(header);
    file.push_back(0x01);
    ASSERT_EQ(file.size(), 129u);
    const std::string path = pcxtest::scratch_path("huge-claim.pcx");
    pcxtest::write_file(path, file);

    const auto result =
        pcxtest::run_shell(address_space_limit(64) + "\"$PCXCONV\" '" + path + "'");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.messages, std::vector<std::string>{message("unexpected end of file")});
}

// The image isn't held while the palette behind it is looked for: from a
// file it is read twice, from a pipe only its encoded bytes are kept. An
// image of 64 MiB (one pixel of each 8192-byte line is shown, so the
// output stays small) converts within an address space far smaller.
TEST(Colours256, ConvertsInConstantMemoryFromAFileAndFromAPipe) {
    if (pcxtest::program_emulated) GTEST_SKIP() << limit_below_the_emulators_own;
    const int bpl = 8192, height = 8192;
    const pcxtest::Header header = pcxtest::make_header(1, height, 8, 1, bpl);
    Bytes decoded(pcxtest::decoded_size(header));
    for (int y = 0; y < height; ++y) {
        std::fill_n(decoded.begin() + static_cast<long>(y) * bpl, bpl, static_cast<uint8_t>(y * 5));
        decoded[static_cast<size_t>(y) * bpl] = static_cast<uint8_t>(y * 7);
    }
    Bytes palette(768);
    for (int i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i * 3 + 1);
    const std::string path = pcxtest::scratch_path("large-256.pcx");
    const Bytes file = pcxtest::encode_pcx(header, decoded, 0, palette);
    ASSERT_LT(file.size(), 4u << 20) << "mostly long runs";
    pcxtest::write_file(path, file);
    const std::string expected =
        pcxtest::make_ppm(1, height, pcxtest::palette_pixels(decoded, 1, height, bpl, palette));

    for (const std::string& input : {"'" + path + "'", "< '" + path + "'", "- < '" + path + "'"}) {
        SCOPED_TRACE(input);
        const auto result =
            pcxtest::run_shell(address_space_limit(32) + "\"$PCXCONV\" " + input);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.out == expected);
    }
    const auto piped = pcxtest::run_shell("cat '" + path + "' | (" + address_space_limit(32) +
                                          "\"$PCXCONV\")");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out == expected);
}

// A file is read a second time, a pipe's data is kept: whatever the feed,
// the image and the messages are the same, for a file of some megabytes
// too, and what follows the palette is left in the input for the next
// reader.
TEST(Colours256, LargeFilesConvertTheSameFromEveryFeed) {
    const int width = 2000, height = 700;
    Image image = make_image(width, height, width, 21);
    image.data = pcxtest::encode_as_runs(image.decoded);  // 2.8 MB of data
    const Bytes behind = {0x55, 0x66, 0x77};
    const Bytes file = concat({image.file(), behind});
    // The header report, then the trace of scan line 241: a message for
    // each of its 2000 one-byte runs' headers and one for its value.
    const auto first = run_pcxconv(file, {"--verbose"}, Feed::file_argument);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.messages.size(), 4u + 2 * width);
    EXPECT_TRUE(first.out == image.ppm(width));
    for (Feed feed : {Feed::stdin_file, Feed::stdin_pipe}) {
        SCOPED_TRACE("feed " + std::to_string(static_cast<int>(feed)));
        const auto result = run_pcxconv(file, {"--verbose"}, feed);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, first.err);
        EXPECT_TRUE(result.out == first.out);
    }
    // The stream is left right behind the palette.
    const std::string path = pcxtest::scratch_path("large-256-behind.pcx");
    pcxtest::write_file(path, file);
    const auto rest = pcxtest::run_shell("{ \"$PCXCONV\" >/dev/null; od -An -tx1; } < '" + path + "'");
    EXPECT_EQ(rest.status, 0) << rest.err;
    EXPECT_EQ(rest.out, " 55 66 77\n");
}


// --- the first pass's bytes from a pipe ---

// A 1 x 1 image whose data is one literal behind count bytes of runs of
// zero (they deliver nothing, so the image can carry any amount of data),
// then the palette, written to a file; and the image it converts to.
struct PaddedImage {
    std::string path;
    std::string ppm;
};

PaddedImage padded_image(size_t padding, const std::string& name) {
    const pcxtest::Header header = pcxtest::make_header(1, 1, 8, 1, 1);
    Bytes palette(768);
    for (int i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i * 11 + 3);
    Bytes file = pcxtest::encode_header(header);
    for (size_t k = 0; k < padding / 2; ++k) file.insert(file.end(), {0xC0, 0x00});
    file.push_back(0x05);
    file.push_back(12);
    file.insert(file.end(), palette.begin(), palette.end());
    PaddedImage image{pcxtest::scratch_path(name), pcxtest::make_ppm(1, 1, Bytes(palette.begin() + 15, palette.begin() + 18))};
    pcxtest::write_file(image.path, file);
    return image;
}

// Past a few MiB the bytes go to an unlinked temporary file, so that 80 MB
// of image data from a pipe convert within an address space far smaller.
TEST(Colours256, ManyMegabytesFromAPipeConvertInConstantMemory) {
    if (pcxtest::program_emulated) GTEST_SKIP() << limit_below_the_emulators_own;
    const PaddedImage image = padded_image(size_t{80} << 20, "padded-80m.pcx");
    const auto piped = pcxtest::run_shell("cat '" + image.path + "' | (" +
                                          address_space_limit(32) + "\"$PCXCONV\")");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_TRUE(piped.out == image.ppm);
    unlink(image.path.c_str());
}

// A temporary file that can't be made or written ends the conversion with
// a message that says so.
TEST(Colours256, ATemporaryFileThatFailsIsNamed) {
    const PaddedImage image = padded_image(size_t{8} << 20, "padded-8m.pcx");
    const auto unmade = pcxtest::run_shell("cat '" + image.path +
                                           "' | TMPDIR=/nonexistent/pcxconv \"$PCXCONV\"");
    EXPECT_EQ(unmade.status, 1);
    EXPECT_EQ(unmade.messages,
              std::vector<std::string>{message(
                  "can't make a temporary file in '/nonexistent/pcxconv': No such file or "
                  "directory")});
    EXPECT_FALSE(pcxtest::parse_ppm(unmade.out).valid);
    // Files of at most 2 MiB, and no signal for a larger one: writes fail.
    const auto unwritten = pcxtest::run_shell("cat '" + image.path +
                                              "' | (trap '' XFSZ; ulimit -f 2048; \"$PCXCONV\")");
    EXPECT_EQ(unwritten.status, 1);
    EXPECT_EQ(unwritten.messages,
              std::vector<std::string>{message(
                  "can't write the temporary file that holds the image data: File too large")});
    unlink(image.path.c_str());
}

// Image data of a few MiB read twice from a file, and kept from a pipe in
// a temporary file: the same image, the same trace.
TEST(Colours256, DataKeptInATemporaryFileDecodesAsFromTheFile) {
    const int width = 2000, height = 1100;
    Image image = make_image(width, height, width, 23);
    image.data = pcxtest::encode_as_runs(image.decoded);
    ASSERT_GT(image.data.size(), size_t{4} << 20) << "more than the bytes kept in memory";
    const auto from_file = run_pcxconv(image.file(), {}, Feed::file_argument);
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_TRUE(from_file.out == image.ppm(width));
    const auto from_pipe = run_pcxconv(image.file(), {}, Feed::stdin_pipe);
    EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
    EXPECT_EQ(from_pipe.err, from_file.err);
    EXPECT_TRUE(from_pipe.out == from_file.out);
}

}  // namespace
