// The decoder trace of the 242nd decoder call, through the binary: which
// call prints it on each path, which bytes get which message, offsets
// that count the header and are the same from a file and from a pipe, and
// the runs that show it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file_tree.h"
#include "pcx_encoder.h"
#include "ppm_reader.h"
#include "reference_model.h"
#include "run_program.h"

using pcxtest::Bytes;
using pcxtest::Feed;
using pcxtest::message;
using pcxtest::run_pcxconv;

namespace {

using Messages = std::vector<std::string>;

std::string reading(long offset) {
    return message("Reading Byte " + std::to_string(offset));
}

std::string run_of(int count, long offset) {
    return message("doing run of " + std::to_string(count) + " of Byte " + std::to_string(offset) +
                   " in Row 241");
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes slice(const Bytes& bytes, size_t from, size_t to) {
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

// Every way of feeding the input gives the same messages and output.
void expect_same_from_every_feed(const Bytes& file, const Messages& messages,
                                 const std::string& out) {
    for (Feed feed : {Feed::file_argument, Feed::stdin_pipe, Feed::stdin_file}) {
        SCOPED_TRACE("feed " + std::to_string(static_cast<int>(feed)));
        const auto result = run_pcxconv(file, {}, feed);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.messages, messages);
        EXPECT_EQ(result.out, out);
    }
}

// Three planes: the 242nd call reads the green plane of scan line 80.
TEST(Trace, ThreePlanesTraceTheGreenPlaneOfScanLine80) {
    const int bpl = 4;
    const pcxtest::Header header = pcxtest::make_header(4, 82, 8, 3, bpl);
    Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), 11);
    const size_t green80 = 241 * bpl;  // 80 scan lines of 3 planes, then red
    // The traced call: literal 05, a run of two 77, a run of one C9.
    const Bytes traced = {0x05, 0xC2, 0x77, 0xC1, 0xC9};
    const Bytes traced_decoded = {0x05, 0x77, 0x77, 0xC9};
    std::copy(traced_decoded.begin(), traced_decoded.end(), decoded.begin() + green80);

    // No run of the earlier calls reaches into the traced one.
    const Bytes before = pcxtest::encode_rle(slice(decoded, 0, green80), bpl);
    const Bytes after = pcxtest::encode_rle(slice(decoded, green80 + bpl, decoded.size()), 0);
    const Bytes file = concat({pcxtest::encode_header(header), before, traced, after});
    const long at = 128 + static_cast<long>(before.size());

    expect_same_from_every_feed(
        file, {reading(at), reading(at + 1), run_of(2, at + 2), reading(at + 3), run_of(1, at + 4)},
        pcxtest::make_ppm(4, 82, pcxtest::rgb_pixels(decoded, 4, 82, bpl, 3)));
}

// A run begun in red carries into the traced green call: its bytes come
// without a message; a run begun in the traced call carries on into blue.
TEST(Trace, PendingBytesGetNoMessage) {
    const int bpl = 4;
    const pcxtest::Header header = pcxtest::make_header(4, 81, 8, 3, bpl);
    Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), 12, 0xC0);
    const size_t red80 = 240 * bpl;
    // red: .. .. .. AA | green: AA AA 10 BB | blue: BB BB BB ..
    const Bytes hand = {0xC3, 0xAA, 0x10, 0xC4, 0xBB};
    const Bytes hand_decoded = {0xAA, 0xAA, 0xAA, 0x10, 0xBB, 0xBB, 0xBB, 0xBB};
    const size_t from = red80 + bpl - 1;
    std::copy(hand_decoded.begin(), hand_decoded.end(), decoded.begin() + static_cast<long>(from));
    const size_t to = from + hand_decoded.size();

    const Bytes before = pcxtest::encode_rle(slice(decoded, 0, from), bpl);
    const Bytes after = pcxtest::encode_rle(slice(decoded, to, decoded.size()), 0);
    const Bytes file = concat({pcxtest::encode_header(header), before, hand, after});
    const long at = 128 + static_cast<long>(before.size());

    expect_same_from_every_feed(
        file, {reading(at + 2), reading(at + 3), run_of(4, at + 4)},
        pcxtest::make_ppm(4, 81, pcxtest::rgb_pixels(decoded, 4, 81, bpl, 3)));
}

// Four planes: 241 = 60 * 4 + 1, the green plane of scan line 60.
TEST(Trace, FourPlanesTraceTheGreenPlaneOfScanLine60) {
    const int bpl = 2;
    const pcxtest::Header header = pcxtest::make_header(2, 64, 8, 4, bpl);
    Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), 13);
    const size_t green60 = 241 * bpl;
    decoded[green60] = 0x21;
    decoded[green60 + 1] = 0x22;

    const Bytes before = pcxtest::encode_rle(slice(decoded, 0, green60), bpl);
    const Bytes after = pcxtest::encode_rle(slice(decoded, green60 + bpl, decoded.size()), bpl);
    const Bytes file = concat({pcxtest::encode_header(header), before, {0x21, 0x22}, after});
    const long at = 128 + static_cast<long>(before.size());

    expect_same_from_every_feed(
        file, {reading(at), reading(at + 1)},
        pcxtest::make_ppm(2, 64, pcxtest::rgb_pixels(decoded, 2, 64, bpl, 4)));
}

// Offsets are counted, not asked of the stream: a pipe gives the same
// numbers as a file also far beyond the first buffer of input.
TEST(Trace, OffsetsBeyondTheFirst64KiBMatchBetweenFileAndPipe) {
    const int bpl = 400;
    const pcxtest::Header header = pcxtest::make_header(bpl, 81, 8, 3, bpl);
    Bytes decoded(pcxtest::decoded_size(header));
    // Neighbours always differ and stay below C0: every byte is a literal.
    for (size_t i = 0; i < decoded.size(); ++i) decoded[i] = static_cast<uint8_t>(i % 191);
    const Bytes file = pcxtest::encode_pcx(header, decoded);
    ASSERT_EQ(file.size(), 128 + decoded.size());

    Messages expected;
    const long green80 = 128 + 241L * bpl;
    ASSERT_GT(green80, 65536);
    for (long k = 0; k < bpl; ++k) expected.push_back(reading(green80 + k));
    expect_same_from_every_feed(file, expected,
                                pcxtest::make_ppm(bpl, 81, pcxtest::rgb_pixels(decoded, bpl, 81, bpl, 3)));
}

TEST(Trace, FewerThan242CallsPrintNothing) {
    struct Image {
        const char* name;
        pcxtest::Header header;
    };
    const Image images[] = {
        {"3 planes x 80 lines = 240 calls", pcxtest::make_header(4, 80, 8, 3, 4)},
        {"4 planes x 60 lines = 240 calls", pcxtest::make_header(4, 60, 8, 4, 4)},
        {"1 bit x 4 planes, 241 lines", pcxtest::make_header(16, 241, 1, 4, 2)},
    };
    for (const Image& image : images) {
        SCOPED_TRACE(image.name);
        pcxtest::Header header = image.header;
        header.color_map[0] = 1;  // a palette that passes the palette check
        const Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), 14);
        const Bytes file = pcxtest::encode_pcx(header, decoded);
        const auto result = run_pcxconv(file);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
    }
}

// Paletted images take one call per scan line, all planes at once: the
// traced call is scan line 241, and it covers all four planes.
TEST(Trace, PalettedImagesTraceScanLine241AcrossAllPlanes) {
    const int bpl = 2, width = 16, height = 250, planes = 4;
    const size_t line = planes * bpl;
    pcxtest::Header header = pcxtest::make_header(width, height, 1, planes, bpl);
    for (int i = 0; i < 48; ++i) header.color_map[i] = static_cast<uint8_t>(i * 5 + 1);
    const Bytes palette(header.color_map.begin(), header.color_map.end());

    Bytes indices = pcxtest::sample_bytes(static_cast<size_t>(width) * height, 15, 16);
    // Scan line 241, planes 0 to 3: 01 02 | 03 03 | 03 04 | 05 C0, encoded
    // as 01 02, a run of three 03, 04 05, a run of one C0.
    const Bytes planes241 = {0x01, 0x02, 0x03, 0x03, 0x03, 0x04, 0x05, 0xC0};
    const Bytes traced = {0x01, 0x02, 0xC3, 0x03, 0x04, 0x05, 0xC1, 0xC0};
    for (int x = 0; x < width; ++x) {
        uint8_t index = 0;
        for (int p = 0; p < planes; ++p)
            if (planes241[p * bpl + x / 8] & (0x80 >> (x % 8))) index |= static_cast<uint8_t>(1 << p);
        indices[241 * width + x] = index;
    }
    const Bytes decoded = pcxtest::paletted_scan_lines(indices, height, width, 1, planes, bpl);
    ASSERT_EQ(slice(decoded, 241 * line, 242 * line), planes241);

    const Bytes before = pcxtest::encode_rle(slice(decoded, 0, 241 * line), line);
    const Bytes after = pcxtest::encode_rle(slice(decoded, 242 * line, decoded.size()), 0);
    const Bytes file = concat({pcxtest::encode_header(header), before, traced, after});
    const long at = 128 + static_cast<long>(before.size());

    expect_same_from_every_feed(
        file,
        {reading(at), reading(at + 1), reading(at + 2), run_of(3, at + 3), reading(at + 4),
         reading(at + 5), reading(at + 6), run_of(1, at + 7)},
        pcxtest::make_ppm(width, height,
                          pcxtest::palette_pixels(indices, width, height, width, palette)));
}

// 256 colours: scan line 241 is traced; the palette behind the image is
// read straight from the stream and never traced.
TEST(Trace, TwoHundredFiftySixColoursTraceScanLine241ButNotThePalette) {
    const int bpl = 3, height = 242;
    const pcxtest::Header header = pcxtest::make_header(3, height, 8, 1, bpl);
    Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), 16);
    const size_t last = 241 * bpl;
    decoded[last] = 0xD0;
    decoded[last + 1] = 0xD0;
    decoded[last + 2] = 0x07;
    const Bytes palette = pcxtest::sample_bytes(768, 17);

    const Bytes before = pcxtest::encode_rle(slice(decoded, 0, last), bpl);
    const Bytes file = concat({pcxtest::encode_header(header), before, {0xC2, 0xD0, 0x07, 12}, palette});
    const long at = 128 + static_cast<long>(before.size());

    expect_same_from_every_feed(
        file, {reading(at), run_of(2, at + 1), reading(at + 2)},
        pcxtest::make_ppm(3, height, pcxtest::palette_pixels(decoded, 3, height, bpl, palette)));
}

// Runs of zero behind a scan line's last byte are taken by the next scan
// line: the traced one announces the two that scan line 240 left before
// its own 60 literals, and leaves its own two behind it. Passed over on
// the first pass of a 256-colour image, from a file and from a pipe.
TEST(Trace, TheTracedScanLineTakesTheRunsOfZeroBeforeIt) {
    const int width = 60, height = 250;
    const pcxtest::Header header = pcxtest::make_header(width, height, 8, 1, width);
    Bytes data;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) data.push_back(static_cast<uint8_t>((x + y) % 0xC0));
        data.insert(data.end(), {0xC0, 0x00, 0xC0, 0x00});
    }
    const Bytes file = concat({pcxtest::encode_header(header), data, {12}, Bytes(768, 9)});
    const long at = 128 + 241L * (width + 4) - 4;
    Messages expected = {reading(at), run_of(0, at + 1), reading(at + 2), run_of(0, at + 3)};
    for (long x = 0; x < width; ++x) expected.push_back(reading(at + 4 + x));
    // The runs of zero behind the last scan line come before the signature.
    expected.push_back(message(
        "bad color map signature.  In a 1-plane PCX image such as this, we expect a magic "
        "number of 12 in the byte following the raster, to introduce the color map.  Instead, "
        "this image has 192."));
    for (Feed feed : {Feed::file_argument, Feed::stdin_pipe}) {
        SCOPED_TRACE("feed " + std::to_string(static_cast<int>(feed)));
        const auto result = run_pcxconv(file, {}, feed);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.messages, expected);
    }
}

// --- which runs show it ---

bool is_trace(const std::string& line) {
    return line.find(": Reading Byte ") != std::string::npos ||
           line.find(": doing run of ") != std::string::npos;
}

// The lines of a run, a many-files run's label ("pcxconv: tall.pcx: ")
// taken out.
Messages unlabelled(const Messages& lines) {
    const std::string label = message("tall.pcx: ");
    Messages out;
    for (const std::string& line : lines)
        out.push_back(line.rfind(label, 0) == 0 ? message(line.substr(label.size())) : line);
    return out;
}

Messages trace_of(const Messages& lines) {
    Messages trace;
    for (const std::string& line : lines)
        if (is_trace(line)) trace.push_back(line);
    return trace;
}

// By default only a run that converts one image to PPM shows the trace, as
// it always has, whatever the PPM's destination; every other run shows it
// only with --trace. --verbose adds the header report alone.
TEST(TraceShown, ByDefaultInASinglePpmRunElsewhereOnlyWithTrace) {
    pcxtest::ScratchFolder folder("trace-shown");
    const pcxtest::Header header = pcxtest::make_header(8, 82, 8, 3, 8);
    Bytes decoded(pcxtest::decoded_size(header));
    for (size_t i = 0; i < decoded.size(); ++i) decoded[i] = static_cast<uint8_t>(i % 191);
    pcxtest::write_file(folder / "tall.pcx", pcxtest::encode_pcx(header, decoded));
    const auto run = [&](const Messages& options) {
        std::string command = "cd '" + folder.path() + "' && \"$PCXCONV\"";
        for (const std::string& option : options) command += " '" + option + "'";
        return pcxtest::run_shell(command + " tall.pcx >/dev/null");
    };
    const auto single_ppm = run({});
    ASSERT_EQ(single_ppm.status, 0) << single_ppm.err;
    const Messages trace = single_ppm.messages;
    ASSERT_EQ(trace.size(), 8u) << single_ppm.err;
    ASSERT_EQ(trace_of(trace), trace) << "the default run prints the trace and nothing else";
    const auto verbose_ppm = run({"--verbose"});
    Messages report;
    for (const std::string& line : verbose_ppm.messages)
        if (!is_trace(line)) report.push_back(line);
    ASSERT_EQ(report.size(), 4u) << verbose_ppm.err;
    Messages report_and_trace = report;
    report_and_trace.insert(report_and_trace.end(), trace.begin(), trace.end());
    EXPECT_EQ(verbose_ppm.messages, report_and_trace);

    const struct {
        const char* name;
        Messages options;
        bool traced;  // without --trace
    } modes[] = {
        {"Ppm", {}, true},
        {"PpmNamed", {"--format=ppm"}, true},
        {"PpmToStandardOutputByDash", {"-o", "-"}, true},
        {"PpmFile", {"-o", "out.ppm"}, true},
        {"PpmFileByFormat", {"--format=ppm", "-o", "out.png"}, true},
        {"Png", {"--format=png"}, false},
        {"PngFile", {"-o", "out.png"}, false},
        {"PngFileByFormat", {"--format=png", "-o", "out.ppm"}, false},
        {"ManyFiles", {"--output-directory=many"}, false},
        {"ManyFilesPng", {"--format=png", "--output-directory=many"}, false},
        {"Check", {"--check"}, false},
        {"CheckPng", {"--check", "--format=png"}, false},
    };
    for (const auto& mode : modes) {
        for (const char* messages : {"", "--trace", "--verbose", "--verbose --trace"}) {
            SCOPED_TRACE(std::string(mode.name) + " " + messages);
            Messages options = mode.options;
            const std::string asked = messages;
            const bool trace_asked = asked.find("--trace") != std::string::npos;
            const bool verbose = asked.find("--verbose") != std::string::npos;
            if (trace_asked) options.push_back("--trace");
            if (verbose) options.push_back("--verbose");
            const auto result = run(options);
            EXPECT_EQ(result.status, 0) << result.err;
            Messages expected = verbose ? report : Messages{};
            if (mode.traced || trace_asked)
                expected.insert(expected.end(), trace.begin(), trace.end());
            EXPECT_EQ(unlabelled(result.messages), expected);
            // The single PPM run's standard error, byte for byte, with --trace too.
            if (mode.traced && !verbose) {
                EXPECT_EQ(result.err, single_ppm.err);
            }
        }
    }
    EXPECT_EQ(run({"--quiet", "--trace", "--format=png"}).err, "") << "--quiet hides it";
}

}  // namespace
