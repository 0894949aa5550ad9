// The command line, the header checks and the dispatch, through the binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcx_encoder.h"
#include "ppm_reader.h"
#include "run_program.h"

using pcxtest::Bytes;
using pcxtest::Feed;
using pcxtest::message;
using pcxtest::run_pcxconv;

namespace {

// A valid 2 x 1 true-colour image.
Bytes small_rgb_file() {
    const pcxtest::Header header = pcxtest::make_header(2, 1, 8, 3, 2);
    return pcxtest::encode_pcx(header, {10, 11, 20, 21, 30, 31});
}

// Builds a file whose header passes and whose data is `data_bytes` zero bytes. The default of 64
// is there only so that header checks have something after the header; none of these tests depends
// on its content.
Bytes with_header(const pcxtest::Header& header, size_t data_bytes = 64) {
    Bytes file = pcxtest::encode_header(header);
    file.insert(file.end(), data_bytes, 0);
    return file;
}

// Stores the low 16 bits of `value` little-endian at `offset` and `offset + 1`. A negative value
// is written in two's complement, so -1 becomes FF FF and the program must read it back as signed
// to see -1 rather than 65535.
void poke16(Bytes& file, size_t offset, int value) {
    file[offset] = static_cast<uint8_t>(value & 0xFF);
    file[offset + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

// One bad-header scenario; `name` is empty for the cut-off cases, whose trace shows only the byte
// count.
struct HeaderCase {
    const char* name;
    Bytes file;
    std::string error;  // its lines, one message each
};

// Splits `error` at each newline and passes every piece through `message()`, so it can be compared
// with `run_pcxconv`'s `messages`. For example, "a\nb" gives two entries. When no newline remains,
// `find` returns npos and `substr` takes the rest of the string, so text without a newline gives
// one entry.
std::vector<std::string> messages_of(const std::string& error) {
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
        const size_t end = error.find('\n', start);
        lines.push_back(message(error.substr(start, end - start)));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

std::vector<HeaderCase> header_cases() {
    // Every case starts from this valid 4 x 4, 8-bit, 3-plane header and changes one thing. That
    // way each expected message can only come from the field that was changed.
    const Bytes good = with_header(pcxtest::make_header(4, 4, 8, 3, 4));
    std::vector<HeaderCase> cases;
    auto add = [&](const char* name, Bytes file, std::string error) {
        cases.push_back({name, std::move(file), std::move(error)});
    };
    Bytes file = good;
    file[0] = 0x0B;
    // Only the first byte is kept, so the identifier must be checked before any later field is
    // read.
    file.resize(1);  // nothing after the identifier is needed
    add("IdentifierByte", file, "bad magic number - not a PCX file");
    file = good;
    file[2] = 0;
    // Encoding 0 yields two messages, the error and then a hint, joined here by a newline for
    // `messages_of`.
    add("EncodingZero", file,
        "unknown encoding scheme: 0\nan uncompressed file: --uncompressed reads it");
    file = good;
    file[2] = 2;
    add("EncodingTwo", file, "unknown encoding scheme: 2");
    file = good;
    poke16(file, 4, 10);
    poke16(file, 8, 9);
    add("XBoundsReversed", file,
        "Invalid PCX input:  minimum X value (10) is greater than maximum X value (9).");
    file = good;
    // A maximum of -1 is only smaller than the minimum of 1 if offset 8 is read as signed; read
    // unsigned it would be 65535 and the header would pass.
    poke16(file, 4, 1);
    poke16(file, 8, -1);
    add("XBoundsSigned", file,
        "Invalid PCX input:  minimum X value (1) is greater than maximum X value (-1).");
    file = good;
    poke16(file, 6, -7);
    poke16(file, 10, -8);
    add("YBoundsSigned", file,
        "Invalid PCX input:  minimum Y value (-7) is greater than maximum Y value (-8).");
    file = good;
    // X and Y are both reversed, yet only the X message is expected: the X check comes first and
    // stops the run.
    poke16(file, 4, 5);
    poke16(file, 8, 4);
    poke16(file, 6, 5);
    poke16(file, 10, 4);
    add("XCheckedBeforeY", file,
        "Invalid PCX input:  minimum X value (5) is greater than maximum X value (4).");
    // Cut-off files: single bytes are due at offsets 0-3 and 16 on, 16-bit
    // fields at 4-15 and 66-69.
    const struct {
        size_t length;
        const char* error;
    } cuts[] = {
        {0, "unexpected end of file"},
        {3, "unexpected end of file"},
        {5, "EOF/error reading integer from input file."},
        {11, "EOF/error reading integer from input file."},
        {15, "EOF/error reading integer from input file."},
        {40, "unexpected end of file"},
        {65, "unexpected end of file"},
        {67, "EOF/error reading integer from input file."},
        {69, "EOF/error reading integer from input file."},
        {100, "unexpected end of file"},
        {127, "unexpected end of file"},
    };
    // Each cut keeps the first `length` bytes of the good file. A cut at 127 still fails, so
    // reading the header needs at least 128 bytes. Cuts at 5, 11, 15, 67 and 69 land inside 16-bit
    // fields and give the integer-read message.
    for (const auto& cut : cuts) {
        file = good;
        file.resize(cut.length);
        cases.push_back({"", file, cut.error});
    }
    return cases;
}

TEST(HeaderChecks, EachBadHeaderFailsWithItsMessageAndNoOutput) {
    for (const HeaderCase& c : header_cases()) {
        SCOPED_TRACE(std::string(c.name) + " (" + std::to_string(c.file.size()) + " bytes)");
        // `--verbose` is given, yet the expected messages hold only the error, so these checks
        // fail before any header report is printed. Status 1 and empty standard output are
        // required in every case.
        const auto result = run_pcxconv(c.file, {"--verbose"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.messages, messages_of(c.error));
    }
}

TEST(HeaderChecks, AcceptsEqualAndNegativeBounds) {
    const struct {
        // Width is xmax - xmin + 1: 7..7 gives 1, -5..5 gives 11 and -3..2 gives 6. All three fit
        // in the 12 bytes per line of each plane.
        int xmin, xmax, width;
    } bounds[] = {{7, 7, 1}, {-5, 5, 11}, {-3, 2, 6}};
    for (const auto& b : bounds) {
        pcxtest::Header header = pcxtest::make_header(1, 1, 8, 3, 12);
        header.xmin = static_cast<int16_t>(b.xmin);
        header.xmax = static_cast<int16_t>(b.xmax);
        header.ymin = -1;
        header.ymax = -1;
        // One row of height 1 (ymin = ymax = -1), 3 planes of 12 bytes, gives the 36 data bytes.
        const auto result = run_pcxconv(pcxtest::encode_pcx(header, Bytes(36, 9)));
        EXPECT_EQ(result.status, 0) << result.err;
        const auto ppm = pcxtest::parse_ppm(result.out);
        ASSERT_TRUE(ppm.valid);
        EXPECT_EQ(ppm.width, b.width);
        EXPECT_EQ(ppm.height, 1);
    }
}

TEST(HeaderReport, VerboseReportsTheHeaderBeforeAnythingElse) {
    // Bounds -2..2 give width 5, but 4 bytes per line hold only 4 of 8-bit pixels, hence the
    // truncation warning. The 24 data bytes are 4 bytes times 3 planes times 2 rows.
    pcxtest::Header header = pcxtest::make_header(5, 2, 8, 3, 4);  // width 5 truncates to 4
    header.xmin = -2;
    header.xmax = 2;
    header.version = 5;
    header.palette_info = 2;
    // The single-dash spelling `-verbose` is accepted as well.
    const auto result = run_pcxconv(pcxtest::encode_pcx(header, Bytes(24, 1)), {"-verbose"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.messages,
              (std::vector<std::string>{
                  message("Version: 5"),
                  message("BitsPerPixel: 8"),
                  message("Xmin: -2   Ymin: 0   Xmax: 2   Ymax: 1"),
                  message("Planes: 3    BytesPerLine: 4    PaletteInfo: 2"),
                  message("warning - BytesPerLine = 4, truncating image to 4 pixels"),
              }));
    const auto quiet = run_pcxconv(pcxtest::encode_pcx(header, Bytes(24, 1)));
    // The truncation warning is printed with or without `--verbose`; only the four report lines
    // depend on it.
    EXPECT_EQ(quiet.messages.size(), 1u) << "no report without --verbose";
}

// Bounds of -32768 to 32767 give 65536, which a 16-bit width would lose.
TEST(HeaderChecks, WidthAndHeightOf65536AreComputedInFullWidth) {
    // 8192 bytes per line of 1-bit pixels hold exactly the 65536 pixels of the bounds. Colour-map
    // bytes 3 to 5 are entry 1, and setting byte 3 to 255 makes that entry red.
    pcxtest::Header wide = pcxtest::make_header(1, 1, 1, 1, 8192);  // capacity 65536
    wide.xmin = -32768;
    wide.xmax = 32767;
    wide.color_map[3] = 255;  // entry 0 black, entry 1 red
    // Each data byte 0x55 is 01010101. Taken from the high bit down, pixels alternate 0, 1, so
    // even x is black and odd x is red, as the expected pixels are built.
    const auto result = run_pcxconv(pcxtest::encode_pcx(wide, Bytes(8192, 0x55)));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    Bytes pixels;
    for (int x = 0; x < 65536; ++x)
        pixels.insert(pixels.end(), {static_cast<uint8_t>(x % 2 ? 255 : 0), 0, 0});
    EXPECT_EQ(result.out, pcxtest::make_ppm(65536, 1, pixels));

    // With 0 bytes per line the width truncates to 0. No pixel data is needed, and only the height
    // of 65536 shows in the output header.
    pcxtest::Header tall = pcxtest::make_header(1, 1, 8, 3, 0);
    tall.ymin = -32768;
    tall.ymax = 32767;
    const auto tall_result = run_pcxconv(pcxtest::encode_header(tall));
    EXPECT_EQ(tall_result.status, 0) << tall_result.err;
    EXPECT_EQ(tall_result.out, "P6\n0 65536\n255\n");
}

TEST(Dispatch, CombinationsOutsideTheTableAreRejected) {
    const struct {
        int bits, planes;
    } rejected[] = {{8, 2}, {1, 0}, {1, 5}, {2, 2}, {24, 1}, {4, 4}, {8, 0}, {8, 5}, {0, 1}, {3, 1}};
    for (const auto& r : rejected) {
        SCOPED_TRACE(std::to_string(r.bits) + " bits, " + std::to_string(r.planes) + " planes");
        const auto result = run_pcxconv(with_header(pcxtest::make_header(4, 4, r.bits, r.planes, 4)));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.messages,
                  std::vector<std::string>{message("can't handle " + std::to_string(r.bits) +
                                                   " bits per pixel image with " +
                                                   std::to_string(r.planes) + " planes")});
    }
}

TEST(Dispatch, AcceptedCombinationsReachAConverter) {
    const struct {
        int bits, planes;
    } accepted[] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 1}, {4, 1}, {8, 1}, {8, 3}, {8, 4}};
    for (const auto& a : accepted) {
        SCOPED_TRACE(std::to_string(a.bits) + " bits, " + std::to_string(a.planes) + " planes");
        // Zero bytes per line: every layout converts with no data at all
        // except the 256-colour palette.
        pcxtest::Header header = pcxtest::make_header(3, 2, a.bits, a.planes, 0);
        // Only the 8-bit, 1-plane layout reads a 256-entry palette of 3 bytes each from the end of
        // the file.
        Bytes palette = a.bits == 8 && a.planes == 1 ? Bytes(768, 0) : Bytes{};
        const auto result = run_pcxconv(pcxtest::encode_pcx(header, {}, 0, palette));
        EXPECT_EQ(result.status, 0) << result.err;
        // Each accepted pair must reach a converter and give a PPM of width 0 (from 0 bytes per
        // line) and height 2.
        EXPECT_EQ(result.out, "P6\n0 2\n255\n");
    }
}

TEST(Dispatch, NegativeBytesPerLineIsRejectedAfterTheReport) {
    pcxtest::Header header = pcxtest::make_header(4, 4, 8, 3);
    header.bytes_per_line = -1;
    const auto result = run_pcxconv(with_header(header), {"--verbose"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The four report lines come first and the negative bytes-per-line error is the fifth message,
    // so that check follows the report.
    ASSERT_EQ(result.messages.size(), 5u);
    EXPECT_EQ(result.messages[3], message("Planes: 3    BytesPerLine: -1    PaletteInfo: 1"));
    EXPECT_EQ(result.messages[4], message("Invalid PCX input:  BytesPerLine (-1) is negative."));

    // Outside the table, the dispatch message comes first.
    header.planes = 2;
    header.bytes_per_line = -300;
    // For 8 bits with 2 planes the dispatch rejection comes before the bytes-per-line check, so
    // only the dispatch message appears.
    const auto outside = run_pcxconv(with_header(header));
    EXPECT_EQ(outside.messages, std::vector<std::string>{
                                    message("can't handle 8 bits per pixel image with 2 planes")});
}

TEST(Dispatch, NegativeBytesPerLineIsRejectedOnEveryPath) {
    const struct {
        int bits, planes;
    } accepted[] = {{1, 1}, {1, 4}, {2, 1}, {4, 1}, {8, 1}, {8, 4}};
    for (const auto& a : accepted) {
        SCOPED_TRACE(std::to_string(a.bits) + " bits, " + std::to_string(a.planes) + " planes");
        pcxtest::Header header = pcxtest::make_header(4, 4, a.bits, a.planes);
        // -32768 is the most negative 16-bit value; every accepted layout must still reject it.
        header.bytes_per_line = -32768;
        const auto result = run_pcxconv(with_header(header));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.messages, std::vector<std::string>{message(
                                       "Invalid PCX input:  BytesPerLine (-32768) is negative.")});
    }
}

TEST(CommandLine, StandardInputFromNoArgumentDashAndPipe) {
    const Bytes file = small_rgb_file();
    const std::string expected = pcxtest::make_ppm(2, 1, {10, 20, 30, 11, 21, 31});
    // Covers the input given as a file argument, redirected from a file, given as "-", and piped.
    // Each must give the same PPM and an empty standard error.
    for (Feed feed : {Feed::file_argument, Feed::stdin_file, Feed::dash_argument, Feed::stdin_pipe}) {
        SCOPED_TRACE(static_cast<int>(feed));
        const auto result = run_pcxconv(file, {}, feed);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.err, "");
    }
}

// The message of a single run, then how to convert many files.
TEST(CommandLine, TwoArgumentsFailBeforeReadingAnything) {
    // Neither path exists, yet the complaint is about the argument count, so the count is checked
    // before any file is opened. A second message then suggests `--output-directory`.
    const auto result = pcxtest::run_shell("\"$PCXCONV\" /nonexistent/a /nonexistent/b");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.messages,
              (std::vector<std::string>{
                  message("Program takes at most one argument (input file "
                          "specification).  You specified 2"),
                  message("to convert many files, name a folder for them: "
                          "--output-directory=DIR (see --help)")}));
}

TEST(CommandLine, OptionsMayFollowTheFileName) {
    // This run only provides the reference output for the run with the late option.
    const auto result = run_pcxconv(small_rgb_file(), {}, Feed::file_argument);
    ASSERT_EQ(result.status, 0);
    const std::string path = pcxtest::scratch_path("late-option.pcx");
    pcxtest::write_file(path, small_rgb_file());
    const auto late = pcxtest::run_shell("\"$PCXCONV\" '" + path + "' --verbose");
    EXPECT_EQ(late.status, 0);
    EXPECT_EQ(late.out, result.out);
    EXPECT_EQ(late.messages.size(), 4u);
}

TEST(CommandLine, UnknownOptionAndMissingFileFail) {
    // Standard input is /dev/null so that the run cannot wait on the terminal.
    const auto unknown = pcxtest::run_shell("\"$PCXCONV\" --colour </dev/null");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(
        unknown.messages,
        std::vector<std::string>{message("unrecognized option '--colour'.  Use --help for usage")});

    const auto missing = pcxtest::run_shell("\"$PCXCONV\" /nonexistent/file.pcx");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.messages,
              std::vector<std::string>{message(
                  "can't open input file '/nonexistent/file.pcx': No such file or directory")});
}

TEST(Output, AFullDiskIsAFailure) {
    const std::string path = pcxtest::scratch_path("full.pcx");
    pcxtest::write_file(path, small_rgb_file());
    // Writes to /dev/full fail with ENOSPC. The program must notice the failed write, report it
    // with the system's error text, and exit with status 1.
    const auto result = pcxtest::run_shell("\"$PCXCONV\" '" + path + "' >/dev/full");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.messages, std::vector<std::string>{message(
                                   "error writing standard output: No space left on device")});
}

}  // namespace
