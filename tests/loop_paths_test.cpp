// The decoder's loops, end to end: the program picks its AVX2 loops or
// those for any processor from what the C library says it may use, and
// GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2 masks AVX2 off. Both runs of the
// real binary on the same input must give the same pixels, the same
// messages in the same order, the same exit status and leave standard
// input at the same place, and all of them must be what decoding one
// byte at a time gives (worked out here from the reference decoder). The
// inputs put tokens where the loops change how they read: runs of zero
// at the ends of requests and behind the raster, runs of one to five,
// runs of high values, literal stretches around 16, 32 and 64 bytes,
// runs that cross requests, requests around the room a block needs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pcx_encoder.h"
#include "ppm_reader.h"
#include "reference_model.h"
#include "run_program.h"

using pcxtest::Bytes;

namespace {

struct Layout {
    const char* name;
    int bits_per_pixel;
    int planes;
    int bytes_per_line;
    int width;
    int height;
    int shift;           // leading one-byte runs, which move every later token
    int empties_behind;  // runs of zero behind the raster
};

void PrintTo(const Layout& layout, std::ostream* os) {
    *os << layout.name;
}

bool has_trailing_palette(const Layout& layout) {
    return layout.bits_per_pixel == 8 && layout.planes == 1;
}

// The requests of the layout: a plane line each for true colour, a whole
// scan line otherwise.
int requests_per_row(const Layout& layout) {
    return layout.bits_per_pixel == 8 && layout.planes > 1 ? layout.planes : 1;
}

int request_length(const Layout& layout) {
    return layout.bits_per_pixel == 8 && layout.planes > 1
               ? layout.bytes_per_line
               : layout.bytes_per_line * layout.planes;
}

const Layout layouts[] = {
    // 256 colours: the data is passed over, then read again.
    {"Colours256OnePixel", 8, 1, 1, 1, 250, 0, 0},
    {"Colours256Odd33", 8, 1, 33, 33, 250, 1, 0},
    {"Colours256Odd33Shifted", 8, 1, 33, 32, 250, 31, 0},
    {"Colours256Block64", 8, 1, 64, 64, 245, 63, 0},
    {"Colours256Block65", 8, 1, 65, 64, 3, 2, 0},
    {"Colours256ShortRoom", 8, 1, 273, 273, 30, 5, 0},
    {"Colours256BlockRoom", 8, 1, 2081, 2081, 4, 0, 0},
    {"Colours256BlockRoomOdd", 8, 1, 2083, 2000, 3, 33, 0},
    {"Colours256OneRow", 8, 1, 3001, 3001, 1, 64, 0},
    {"Colours256EmptiesBehind", 8, 1, 97, 97, 20, 3, 2},
    {"Colours256EmptiesBehindTraced", 8, 1, 31, 31, 242, 0, 1},
    // True colour: a request is a plane line.
    {"RgbOnePixel", 8, 3, 1, 1, 90, 0, 0},
    {"RgbOdd65", 8, 3, 65, 65, 82, 7, 1},
    {"RgbBlockRoom", 8, 3, 2081, 2081, 3, 0, 2},
    {"RgbIntensityOdd97", 8, 4, 97, 96, 62, 63, 1},
    {"RgbIntensityOneRow", 8, 4, 700, 700, 1, 1, 3},
    // Paletted: a request is a whole scan line of every plane.
    {"MonoOdd", 1, 1, 33, 264, 245, 3, 1},
    {"FourPlanes", 1, 4, 65, 520, 70, 60, 2},
    {"Packed4", 4, 1, 300, 600, 243, 0, 1},
};

// The image data of the layout's requests, token by token, chosen at
// random among the kinds above; every request ends with up to three runs
// of zero about a third of the time. The first `shift` bytes are one-byte
// runs. Behind the last request: `empties_behind` runs of zero.
Bytes edge_stream(const Layout& layout, unsigned seed) {
    std::mt19937 random(seed);
    const size_t length = static_cast<size_t>(request_length(layout));
    const size_t total = length * requests_per_row(layout) * layout.height;
    Bytes stream;
    size_t decoded = 0;
    auto run = [&](size_t count, uint8_t value) {
        stream.push_back(static_cast<uint8_t>(0xC0 | count));
        stream.push_back(value);
        decoded += count;
    };
    auto literal = [&]() {
        stream.push_back(static_cast<uint8_t>(random() % 0xC0));
        ++decoded;
    };
    for (int k = 0; k < layout.shift && decoded < total; ++k)
        run(1, static_cast<uint8_t>(random()));
    while (decoded < total) {
        const size_t to_request_end = length - decoded % length;
        switch (random() % 8) {
        case 0:
        case 1: literal(); break;
        case 2: run(1 + random() % 5, static_cast<uint8_t>(random())); break;
        case 3: run(1 + random() % 3, static_cast<uint8_t>(0xC0 | random())); break;
        case 4: run(0, static_cast<uint8_t>(random())); break;
        case 5: run(6 + random() % 58, static_cast<uint8_t>(random())); break;
        case 6: {
            const size_t sizes[] = {15, 16, 17, 31, 32, 33, 63, 64, 65};
            for (size_t n = sizes[random() % 9]; n > 0 && decoded < total; --n) literal();
            break;
        }
        default:
            run(to_request_end < 63 ? to_request_end : 63, static_cast<uint8_t>(random()));
            break;
        }
        if (decoded % length == 0 && decoded < total && random() % 3 == 0)
            for (unsigned n = 1 + random() % 3; n > 0; --n) run(0, static_cast<uint8_t>(random()));
    }
    for (int k = 0; k < layout.empties_behind; ++k) run(0, static_cast<uint8_t>(k));
    return stream;
}

Bytes palette256() {
    Bytes palette;
    for (int i = 0; i < 768; ++i) palette.push_back(static_cast<uint8_t>(i * 7 + 3));
    return palette;
}

const Bytes followed_by = {0x55, 0x66, 0x77};

struct Input {
    Bytes file;
    Bytes stream;     // the image data
    size_t data_end;  // where the image data ends in the file
};

// The header of the layout, with 16 palette entries that all differ.
pcxtest::Header header_for(const Layout& layout) {
    pcxtest::Header header = pcxtest::make_header(
        layout.width, layout.height, layout.bits_per_pixel, layout.planes, layout.bytes_per_line);
    for (size_t i = 0; i < header.color_map.size(); ++i)
        header.color_map[i] = static_cast<uint8_t>(i * 11 + 3);
    return header;
}

Input make_input(const Layout& layout, unsigned seed) {
    const pcxtest::Header header = header_for(layout);
    Input input;
    input.stream = edge_stream(layout, seed);
    input.file = pcxtest::encode_header(header);
    input.file.insert(input.file.end(), input.stream.begin(), input.stream.end());
    input.data_end = input.file.size();
    if (has_trailing_palette(layout)) {
        input.file.push_back(12);
        const Bytes palette = palette256();
        input.file.insert(input.file.end(), palette.begin(), palette.end());
    }
    input.file.insert(input.file.end(), followed_by.begin(), followed_by.end());
    return input;
}

std::string reading(size_t offset) {
    return pcxtest::message("Reading Byte " + std::to_string(offset));
}

// The messages of the 242nd request, one byte at a time from where the
// 241 before it stopped: every byte taken, and every run header with the
// offset of its value byte. A run still pending is delivered silently.
std::vector<std::string> expected_trace(const Bytes& stream, size_t length, size_t requests) {
    std::vector<std::string> trace;
    if (requests < 242) return trace;
    const pcxtest::ReferenceDecoding before = pcxtest::reference_decode(stream, 241 * length);
    size_t at = before.consumed;
    size_t left = length - (static_cast<size_t>(before.pending) < length ? before.pending : length);
    while (left > 0 && at < stream.size()) {
        trace.push_back(reading(pcxtest::header_size + at));
        const uint8_t byte = stream[at++];
        if ((byte & 0xC0) != 0xC0) {
            --left;
            continue;
        }
        const size_t count = byte & 0x3F;
        trace.push_back(pcxtest::message("doing run of " + std::to_string(count) + " of Byte " +
                                         std::to_string(pcxtest::header_size + at) +
                                         " in Row 241"));
        ++at;
        left -= count < left ? count : left;
    }
    return trace;
}

// What converting the layout gives, decoded one byte at a time.
struct Expected {
    bool succeeds;
    std::string ppm;
    std::vector<std::string> trace;
    size_t data_consumed;  // image data bytes the decoder takes
};

Expected expected_for(const Layout& layout, const Input& input) {
    const size_t length = static_cast<size_t>(request_length(layout));
    const size_t requests = static_cast<size_t>(requests_per_row(layout)) * layout.height;
    const pcxtest::ReferenceDecoding decoded =
        pcxtest::reference_decode(input.stream, length * requests);
    Expected expected;
    expected.data_consumed = decoded.consumed;
    expected.trace = expected_trace(input.stream, length, requests);
    // The palette's signature is the byte behind the raster: a run of zero
    // left there is taken for it.
    expected.succeeds = !has_trailing_palette(layout) || decoded.consumed == input.stream.size();
    if (layout.bits_per_pixel == 8 && layout.planes > 1) {
        expected.ppm = pcxtest::make_ppm(
            layout.width, layout.height,
            pcxtest::rgb_pixels(decoded.decoded, layout.width, layout.height,
                                layout.bytes_per_line, layout.planes));
    } else if (has_trailing_palette(layout)) {
        expected.ppm = pcxtest::make_ppm(
            layout.width, layout.height,
            pcxtest::palette_pixels(decoded.decoded, layout.width, layout.height,
                                    layout.bytes_per_line, palette256()));
    } else {
        const pcxtest::Header header = header_for(layout);
        const Bytes indices =
            pcxtest::paletted_indices(decoded.decoded, layout.width, layout.height,
                                      layout.bits_per_pixel, layout.planes, layout.bytes_per_line);
        const Bytes map(header.color_map.begin(), header.color_map.end());
        expected.ppm = pcxtest::make_ppm(layout.width, layout.height,
                                         pcxtest::palette_pixels(indices, layout.width,
                                                                 layout.height, layout.width, map));
    }
    return expected;
}

enum class Loops { chosen, masked };

const char* loops_name(Loops loops) {
    return loops == Loops::chosen ? "the loops the program picks" : "AVX2 masked off";
}

// Runs command with AVX2 masked off for the program, or with the
// environment as it is.
template <typename Run>
pcxtest::RunResult run_with(Loops loops, Run run) {
    const char* const own = std::getenv("GLIBC_TUNABLES");
    const std::string saved = own ? own : "";
    if (loops == Loops::masked) setenv("GLIBC_TUNABLES", "glibc.cpu.hwcaps=-AVX2", 1);
    pcxtest::RunResult result = run();
    if (own)
        setenv("GLIBC_TUNABLES", saved.c_str(), 1);
    else
        unsetenv("GLIBC_TUNABLES");
    return result;
}

// Standard input is the file: the program's output, then what it left of
// its standard input, written by od behind a line that marks the place.
pcxtest::RunResult run_leaving_the_rest(const Bytes& file, Loops loops) {
    const std::string path = pcxtest::scratch_path("loop_paths.pcx");
    const std::string ppm = pcxtest::scratch_path("loop_paths.ppm");
    pcxtest::write_file(path, file);
    pcxtest::RunResult result = run_with(loops, [&] {
        return pcxtest::run_shell("{ \"$PCXCONV\" >'" + ppm + "'; echo \"exit $?\"; cat '" + ppm +
                                  "'; echo; echo rest; od -An -tx1 -v; } < '" + path + "'");
    });
    unlink(path.c_str());
    unlink(ppm.c_str());
    return result;
}

std::string rest_as_od(const Bytes& file, size_t from) {
    std::string text;
    for (size_t i = from; i < file.size(); ++i) {
        static const char digits[] = "0123456789abcdef";
        text += ' ';
        text += digits[file[i] >> 4];
        text += digits[file[i] & 15];
        if ((i - from) % 16 == 15 || i + 1 == file.size()) text += '\n';
    }
    return text;
}

// Texts too long to print whole: where they differ, and how long they are.
testing::AssertionResult same_text(const std::string& got, const std::string& wanted) {
    if (got == wanted) return testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < wanted.size() && got[at] == wanted[at]) ++at;
    return testing::AssertionFailure()
           << "they differ from byte " << at << " on; got " << got.size() << " bytes, wanted "
           << wanted.size() << "; got there: " << testing::PrintToString(got.substr(at, 40))
           << ", wanted: " << testing::PrintToString(wanted.substr(at, 40));
}

class LoopPaths : public testing::TestWithParam<Layout> {};

TEST_P(LoopPaths, BothLoopsDecodeAsOneByteAtATimeAndLeaveTheSameRest) {
    const Layout& layout = GetParam();
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Input input = make_input(layout, seed);
        const Expected expected = expected_for(layout, input);
        ASSERT_NE(expected.data_consumed, std::string::npos) << "the stream is not made as meant";

        std::vector<pcxtest::RunResult> runs;
        for (Loops loops : {Loops::chosen, Loops::masked}) {
            SCOPED_TRACE(loops_name(loops));
            const pcxtest::RunResult result = run_leaving_the_rest(input.file, loops);
            ASSERT_EQ(result.status, 0) << result.err;
            std::vector<std::string> trace;
            for (const std::string& line : result.messages)
                if (line.rfind(pcxtest::message("Reading Byte"), 0) == 0 ||
                    line.rfind(pcxtest::message("doing run"), 0) == 0)
                    trace.push_back(line);
            EXPECT_EQ(trace, expected.trace);
            if (expected.succeeds) {
                EXPECT_EQ(result.messages, expected.trace);
                // Behind a 256-colour image's palette, or behind the image
                // data of any other (the runs of zero there are not taken).
                const size_t rest_from = has_trailing_palette(layout)
                                             ? input.file.size() - followed_by.size()
                                             : pcxtest::header_size + expected.data_consumed;
                EXPECT_TRUE(same_text(result.out, "exit 0\n" + expected.ppm + "\nrest\n" +
                                                      rest_as_od(input.file, rest_from)));
            } else {
                EXPECT_EQ(result.out.substr(0, 7), "exit 1\n");
                ASSERT_FALSE(result.messages.empty());
                EXPECT_NE(result.messages.back().find("Instead, this image has 192."),
                          std::string::npos)
                    << result.messages.back();
            }
            runs.push_back(result);
        }
        EXPECT_TRUE(same_text(runs[0].out, runs[1].out));
        EXPECT_EQ(runs[0].err, runs[1].err);

        // From a pipe whose first read ends inside the image data.
        for (size_t first : {pcxtest::header_size + 1, pcxtest::header_size + 95,
                             input.data_end - 1}) {
            if (first >= input.file.size() || first > 65536) continue;
            SCOPED_TRACE("from a pipe, first read " + std::to_string(first));
            const auto chosen = run_with(Loops::chosen, [&] {
                return pcxtest::run_pcxconv_split_pipe(input.file, first);
            });
            const auto masked = run_with(Loops::masked, [&] {
                return pcxtest::run_pcxconv_split_pipe(input.file, first);
            });
            EXPECT_EQ(chosen.status, expected.succeeds ? 0 : 1) << chosen.err;
            EXPECT_EQ(chosen.status, masked.status);
            EXPECT_TRUE(same_text(chosen.out, masked.out));
            EXPECT_EQ(chosen.err, masked.err);
            if (expected.succeeds) {
                EXPECT_TRUE(same_text(chosen.out, expected.ppm));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LoopPaths, testing::ValuesIn(layouts),
                         [](const auto& test) { return std::string(test.param.name); });

// A file cut at every offset of the first 128 bytes of its image data and
// at every ninth behind them (the window the decoder reads in place then
// ends at every distance from every token): both loops give the same
// rows, the same messages and the same status.
TEST(LoopPaths, CutFilesEndTheSameOnBothLoops) {
    const Layout layouts_cut[] = {{"Colours256", 8, 1, 500, 500, 2, 1, 0},
                                  {"Rgb", 8, 3, 200, 200, 3, 0, 0}};
    for (const Layout& layout : layouts_cut) {
        const Input input = make_input(layout, 7);
        ASSERT_GT(input.data_end, pcxtest::header_size + 3 * 95) << "too few bytes for blocks";
        for (size_t cut = pcxtest::header_size; cut < input.data_end;
             cut += cut < pcxtest::header_size + 128 ? 1 : 9) {
            SCOPED_TRACE(std::string(layout.name) + " cut at " + std::to_string(cut));
            const Bytes file(input.file.begin(), input.file.begin() + static_cast<long>(cut));
            const auto chosen = run_with(Loops::chosen, [&] { return pcxtest::run_pcxconv(file); });
            const auto masked = run_with(Loops::masked, [&] { return pcxtest::run_pcxconv(file); });
            ASSERT_EQ(chosen.status, 1);
            EXPECT_EQ(masked.status, 1);
            EXPECT_EQ(chosen.messages.back(), pcxtest::message("unexpected end of file"));
            EXPECT_TRUE(same_text(chosen.out, masked.out));
            EXPECT_EQ(chosen.err, masked.err);
        }
    }
}

}  // namespace

namespace {

// A 256-colour raster whose last bytes end a 64-byte block of the image
// data, or all but its last byte, with a run of zero right behind them
// that fills the block: the run is not the raster's, so it is taken for
// the palette's signature, on both loops. Without it the image converts.
TEST(LoopPaths, ARunOfZeroThatEndsABlockBehindTheRasterIsNoSignature) {
    for (int raster : {62, 63, 126, 127, 40 * 64 - 2, 40 * 64 - 1}) {
        for (bool run_of_zero : {true, false}) {
            SCOPED_TRACE(std::to_string(raster) + " bytes" + (run_of_zero ? ", then C0 00" : ""));
            const pcxtest::Header header = pcxtest::make_header(raster, 1, 8, 1, raster);
            Bytes file = pcxtest::encode_header(header);
            Bytes indices;
            for (int x = 0; x < raster; ++x) indices.push_back(static_cast<uint8_t>(x % 0xC0));
            file.insert(file.end(), indices.begin(), indices.end());
            if (run_of_zero) file.insert(file.end(), {0xC0, 0x00});
            file.push_back(12);
            const Bytes palette = palette256();
            file.insert(file.end(), palette.begin(), palette.end());
            for (Loops loops : {Loops::chosen, Loops::masked}) {
                SCOPED_TRACE(loops_name(loops));
                const auto result = run_with(loops, [&] { return pcxtest::run_pcxconv(file); });
                if (run_of_zero) {
                    EXPECT_EQ(result.status, 1);
                    ASSERT_EQ(result.messages.size(), 1u) << result.err;
                    EXPECT_NE(result.messages[0].find("Instead, this image has 192."),
                              std::string::npos)
                        << result.messages[0];
                } else {
                    EXPECT_EQ(result.status, 0) << result.err;
                    EXPECT_TRUE(same_text(result.out,
                                          pcxtest::make_ppm(raster, 1,
                                                            pcxtest::palette_pixels(
                                                                indices, raster, 1, raster,
                                                                palette))));
                }
            }
        }
    }
}

}  // namespace
