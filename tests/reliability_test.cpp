// Bad input, bad output and hostile sizes, through the binary. Whatever the
// input, the program ends with status 0 and a whole image, or with status 1
// and its own message; never a signal, a hang or a sanitizer report.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "pcx_encoder.h"
#include "pcx_layouts.h"
#include "ppm_reader.h"
#include "run_program.h"

using pcxtest::Bytes;
using pcxtest::message;

namespace {

using pcxtest::Layout;
const auto& all_layouts = pcxtest::every_layout;

// Runs and literals of every kind, runs crossing plane and line ends.
Bytes picture(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (size_t i = 0; i < size;) {
        const size_t run = 1 + random() % 9;
        const auto value = static_cast<uint8_t>(random());
        for (size_t k = 0; k < run && i < size; ++k) bytes[i++] = value;
    }
    return bytes;
}

Bytes fixture(const Layout& layout, int width, int height, int bytes_per_line = -1) {
    pcxtest::Header header =
        pcxtest::make_header(width, height, layout.bits_per_pixel, layout.planes, bytes_per_line);
    for (size_t i = 0; i < header.color_map.size(); ++i)
        header.color_map[i] = static_cast<uint8_t>(i * 5 + 1);
    const Bytes palette = pcxtest::has_trailing_palette(layout) ? picture(768, 99) : Bytes{};
    return pcxtest::encode_pcx(header, picture(pcxtest::decoded_size(header), 7), 0, palette);
}

// The binary under a time limit: a hang ends as a signal, which every test
// here rejects. The input is a file named on the command line, or comes
// through a pipe on standard input.
pcxtest::RunResult run_guarded(const Bytes& input, const std::vector<std::string>& options = {},
                               const std::string& redirection = "", bool through_pipe = false) {
    const std::string path = pcxtest::scratch_path("input.pcx");
    pcxtest::write_file(path, input);
    std::string command = "timeout -s KILL 60 \"$PCXCONV\"";
    for (const std::string& option : options) command += " " + option;
    command = through_pipe ? "cat '" + path + "' | " + command + " " + redirection
                           : command + " '" + path + "' " + redirection;
    const auto result = pcxtest::run_shell(command);
    unlink(path.c_str());
    return result;
}

// Faster than a shell for the thousands of runs below: the binary on a
// file, standard output to /dev/null, under a CPU limit so that a hang ends
// as a signal. Reports the peak resident size as the kernel counted it.
struct DirectRun {
    int status = -1;
    int signal = 0;
    std::vector<std::string> messages;  // standard error, one entry per line
    std::string err;
    long peak_kib = 0;
};

DirectRun run_direct(const Bytes& input) {
    const std::string path = pcxtest::scratch_path("direct.pcx");
    const std::string err_path = pcxtest::scratch_path("direct.err");
    pcxtest::write_file(path, input);
    DirectRun run;
    const pid_t child = fork();
    if (child == 0) {
        const int out = open("/dev/null", O_WRONLY);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        const rlimit cpu = {20, 20};
        setrlimit(RLIMIT_CPU, &cpu);
        execl(PCXCONV_BINARY, "pcxconv", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    if (child > 0 && wait4(child, &status, 0, &usage) == child) {
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
        run.peak_kib = usage.ru_maxrss;
    }
    std::ifstream err(err_path, std::ios::binary);
    run.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) run.messages.push_back(line);
    unlink(path.c_str());
    unlink(err_path.c_str());
    return run;
}

// Status 0 with a whole image, or status 1 with a message; every line on
// standard error is one of the program's own.
void expect_clean_end(const pcxtest::RunResult& result) {
    EXPECT_EQ(result.signal, 0);
    EXPECT_TRUE(result.status == 0 || result.status == 1) << "status " << result.status;
    for (const std::string& line : result.messages)
        EXPECT_EQ(line.rfind("pcxconv: ", 0), 0u) << "not a message of the program: " << line;
    if (result.status == 0) {
        EXPECT_TRUE(pcxtest::parse_ppm(result.out).valid);
    } else {
        EXPECT_FALSE(result.messages.empty());
    }
}

// What a file cut to `length` bytes must fail with: in the header, the
// 16-bit fields (offsets 4 to 15 and 66 to 69) have their own message.
std::string cut_message(size_t length) {
    const bool in_short_field = (length >= 4 && length < 16) || (length >= 66 && length < 70);
    return in_short_field ? "EOF/error reading integer from input file."
                          : "unexpected end of file";
}

class EveryLayout : public testing::TestWithParam<Layout> {};

std::string layout_name(const testing::TestParamInfo<Layout>& info) {
    return info.param.name;
}

TEST_P(EveryLayout, FileCutAtEveryByteFailsWithItsMessage) {
    // Wide enough for several bytes per plane line, tall enough for runs to
    // cross line ends.
    const Bytes file = fixture(GetParam(), 13, 4);
    ASSERT_EQ(run_direct(file).status, 0) << "the whole fixture converts";
    for (size_t length = 0; length < file.size(); ++length) {
        SCOPED_TRACE("cut to " + std::to_string(length) + " of " + std::to_string(file.size()));
        const auto result = run_direct(Bytes(file.begin(), file.begin() + length));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.messages, std::vector<std::string>{message(cut_message(length))});
    }
}

TEST_P(EveryLayout, LargeFileCutAtDenseOffsetsFailsWithItsMessage) {
    // 256 scan lines: the cuts reach into the decoder's traced call too.
    const Bytes file = fixture(GetParam(), 150, 256);
    ASSERT_EQ(run_direct(file).status, 0);
    std::vector<size_t> lengths;
    const size_t step = file.size() / 150 + 1;
    for (size_t length = 128; length < file.size(); length += step) lengths.push_back(length);
    for (size_t back = 1; back <= 40 && back < file.size(); ++back)
        lengths.push_back(file.size() - back);
    for (size_t length : lengths) {
        SCOPED_TRACE("cut to " + std::to_string(length) + " of " + std::to_string(file.size()));
        const auto result = run_direct(Bytes(file.begin(), file.begin() + length));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.signal, 0);
        ASSERT_FALSE(result.messages.empty());
        EXPECT_EQ(result.messages.back(), message("unexpected end of file"));
    }
}

// The program takes only the bytes it needs from standard input: what
// follows the image (behind the palette of a 256-colour one) is left for
// the next reader, for a small file and for a large one.
TEST_P(EveryLayout, WhatFollowsTheImageIsLeftForTheNextReader) {
    for (int height : {3, 5000000 / (GetParam().planes * 2000) + 1}) {
        SCOPED_TRACE("height " + std::to_string(height));
        Bytes file = fixture(GetParam(), 40, height, 2000);
        file.insert(file.end(), {0x55, 0x66, 0x77});
        const std::string path = pcxtest::scratch_path("followed.pcx");
        pcxtest::write_file(path, file);
        const auto rest = pcxtest::run_shell(
            "{ \"$PCXCONV\" --quiet >/dev/null; od -An -tx1; } < '" + path + "'");
        EXPECT_EQ(rest.status, 0) << rest.err;
        EXPECT_EQ(rest.out, " 55 66 77\n");
        unlink(path.c_str());
    }
}

TEST_P(EveryLayout, RandomHeaderBytesNeverCrash) {
    const Bytes file = fixture(GetParam(), 9, 5);
    std::mt19937 random(20240601u + static_cast<unsigned>(GetParam().bits_per_pixel * 8 +
                                                            GetParam().planes));
    for (int round = 0; round < 60; ++round) {
        Bytes mutated = file;
        const int changes = 1 + static_cast<int>(random() % 6);
        for (int k = 0; k < changes; ++k)
            mutated[random() % 128] = static_cast<uint8_t>(random());
        // Keep the identifier now and then, so that the later checks are reached.
        if (round % 2 == 0) {
            mutated[0] = 0x0A;
            mutated[2] = 1;
        }
        const uint8_t selector = static_cast<uint8_t>(random());
        std::vector<std::string> options;
        for (const char* option : fuzz_options(selector)) options.push_back(option);
        SCOPED_TRACE("round " + std::to_string(round));
        expect_clean_end(run_guarded(mutated, options));
    }
}

// The largest bounds, width 65536 and height 65536, with no bytes per line:
// every row is empty and the image converts.
TEST_P(EveryLayout, LargestBoundsWithNoBytesPerLineConvert) {
    pcxtest::Header header =
        pcxtest::make_header(1, 1, GetParam().bits_per_pixel, GetParam().planes, 0);
    header.xmin = -32768;
    header.xmax = 32767;
    header.ymin = -32768;
    header.ymax = 32767;
    header.color_map[3] = 1;  // a palette, not all alike
    const Bytes palette = pcxtest::has_trailing_palette(GetParam()) ? Bytes(768, 5) : Bytes{};
    const auto result = run_guarded(pcxtest::encode_pcx(header, {}, 0, palette));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "P6\n0 65536\n255\n");
    EXPECT_EQ(result.messages, std::vector<std::string>{message(
                                   "warning - BytesPerLine = 0, truncating image to 0 pixels")});
}

// The widest lines there are: BytesPerLine 32767 from Xmin -32768 to Xmax
// 32767, two scan lines of runs.
TEST_P(EveryLayout, WidestLinesConvertWithoutOverflow) {
    const Layout layout = GetParam();
    pcxtest::Header header =
        pcxtest::make_header(1, 2, layout.bits_per_pixel, layout.planes, 32767);
    header.xmin = -32768;
    header.xmax = 32767;
    header.color_map[3] = 1;
    const Bytes decoded(pcxtest::decoded_size(header), 0x55);
    const Bytes palette = pcxtest::has_trailing_palette(layout) ? Bytes(768, 5) : Bytes{};
    const auto result = run_guarded(pcxtest::encode_pcx(header, decoded, 0, palette));
    EXPECT_EQ(result.status, 0) << result.err;
    const auto ppm = pcxtest::parse_ppm(result.out);
    ASSERT_TRUE(ppm.valid);
    const int capacity = 32767 * 8 / layout.bits_per_pixel;
    EXPECT_EQ(ppm.width, capacity < 65536 ? capacity : 65536);
    EXPECT_EQ(ppm.height, 2);
}

INSTANTIATE_TEST_SUITE_P(Layouts, EveryLayout, testing::ValuesIn(all_layouts), layout_name);

// A short file claiming the largest image fails at the end of its data,
// with memory that follows what was decoded, not what the header claims.
TEST(HostileSizes, ShortFileClaimingTheLargestImageFailsInBoundedMemory) {
    for (const Layout& layout : all_layouts) {
        SCOPED_TRACE(layout.name);
        pcxtest::Header header =
            pcxtest::make_header(1, 1, layout.bits_per_pixel, layout.planes, 32767);
        header.xmin = -32768;
        header.xmax = 32767;
        header.ymin = -32768;
        header.ymax = 32767;
        header.color_map[3] = 1;
        Bytes file = pcxtest::encode_header(header);
        for (int k = 0; k < 64; ++k) file.insert(file.end(), {0xFF, 0x11});  // 64 runs of 63
        const DirectRun result = run_direct(file);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("pcxconv: unexpected end of file\n"), std::string::npos)
            << result.err;
        if (pcxtest::built_with_sanitizer)
            continue;  // the sanitizers' own memory would swamp the bound
        if (pcxtest::program_emulated) continue;
        // Every path holds a few scan lines.
        EXPECT_LT(result.peak_kib, 16 * 1024);
    }
    if (pcxtest::program_emulated)
        GTEST_SKIP() << "the bound on the peak size is not checked: under the emulator it counts "
                        "the emulator's own memory";
}

TEST(UnreadableInput, ADirectoryIsNamedWithTheReason) {
    const std::string directory = pcxtest::scratch_path("a-directory");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const auto named = pcxtest::run_shell("\"$PCXCONV\" '" + directory + "'");
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out, "");
    EXPECT_EQ(named.messages, std::vector<std::string>{message(
                                  "can't open input file '" + directory + "': Is a directory")});

    const auto redirected = pcxtest::run_shell("\"$PCXCONV\" <'" + directory + "'");
    EXPECT_EQ(redirected.status, 1);
    EXPECT_EQ(redirected.messages,
              std::vector<std::string>{message("can't open input file '-': Is a directory")});
    rmdir(directory.c_str());
}

TEST(UnreadableInput, AClosedStandardInputIsNotTakenForAnEmptyFile) {
    for (const char* arguments : {"", " -"}) {
        SCOPED_TRACE(arguments);
        const auto result = pcxtest::run_shell("\"$PCXCONV\"" + std::string(arguments) + " <&-");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.messages, std::vector<std::string>{message(
                                       "can't open input file '-': Bad file descriptor")});
    }
}

// Permission bits don't stop root from reading, so as root the program is
// run as the unprivileged user 65534 through setpriv; without setpriv the
// test is skipped.
TEST(UnreadableInput, AFileWithoutReadPermissionIsNamedWithTheReason) {
    if (pcxtest::program_emulated)
        GTEST_SKIP() << "under the emulator the program is a script, which the other user's shell "
                        "can't read from the private scratch folder";
    std::string prefix;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    // A directory anyone may search, holding a file nobody may read.
    const std::string directory = pcxtest::scratch_path("open-directory");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
    const std::string path = directory + "/locked.pcx";
    pcxtest::write_file(path, fixture(all_layouts[0], 4, 4));
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // The scratch directory itself is private; the binary must be reachable.
    const std::string binary = directory + "/pcxconv";
    ASSERT_EQ(pcxtest::run_shell("cp \"$PCXCONV\" '" + binary + "'").status, 0);

    const auto result = pcxtest::run_shell(prefix + "'" + binary + "' '" + path + "'");
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.messages, std::vector<std::string>{message(
                                   "can't open input file '" + path + "': Permission denied")});
    unlink(binary.c_str());
    unlink(path.c_str());
    rmdir(directory.c_str());
}

// Large enough to outlast every buffer between the program and a reader.
Bytes big_image() {
    const pcxtest::Header header = pcxtest::make_header(1000, 400, 8, 3, 1000);
    return pcxtest::encode_pcx(header, picture(pcxtest::decoded_size(header), 3));
}

// Each output format: a PNG of the big image fails while the encoder's
// second thread compresses a part of it, and must end the same way.
const char* const output_formats[] = {"--format=ppm", "--format=png"};

TEST(BadOutput, AFullDiskEndsWithAMessageAndStatus1) {
    // A small image fails only at the last flush, a big one while it writes.
    for (const char* format : output_formats) {
        for (const Bytes& file : {fixture(all_layouts[7], 4, 2), big_image()}) {
            SCOPED_TRACE(std::string(format) + " " + std::to_string(file.size()));
            const auto result = run_guarded(file, {format}, ">/dev/full");
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.messages,
                      std::vector<std::string>{
                          message("error writing standard output: No space left on device")});
        }
    }
}

TEST(BadOutput, AClosedStandardOutputEndsWithAMessageAndStatus1) {
    for (const char* format : output_formats) {
        for (const Bytes& file : {fixture(all_layouts[7], 4, 2), big_image()}) {
            SCOPED_TRACE(std::string(format) + " " + std::to_string(file.size()));
            const auto named = run_guarded(file, {format}, ">&-");
            EXPECT_EQ(named.status, 1);
            EXPECT_EQ(named.messages, std::vector<std::string>{message(
                                          "error writing standard output: Bad file descriptor")});

            const std::string path = pcxtest::scratch_path("closed.pcx");
            pcxtest::write_file(path, file);
            const auto piped = pcxtest::run_shell("timeout -s KILL 60 \"$PCXCONV\" " +
                                                  std::string(format) + " <'" + path + "' >&-");
            EXPECT_EQ(piped.status, 1);
            EXPECT_EQ(piped.messages, std::vector<std::string>{message(
                                          "error writing standard output: Bad file descriptor")});
            unlink(path.c_str());
        }
    }
}

// The stderr text without the decoder's trace lines.
std::string without_trace(const std::string& err) {
    std::istringstream lines(err);
    std::string kept, line;
    while (std::getline(lines, line))
        if (line.rfind("pcxconv: Reading Byte ", 0) != 0 &&
            line.rfind("pcxconv: doing run of ", 0) != 0)
            kept += line + "\n";
    return kept;
}

// A reader that takes the first part of a PNG and closes the pipe, with
// SIGPIPE ignored: the write fails after the encoder's second thread has
// compressed parts and may be compressing one. The run ends as a PPM's
// does, at once, quietly and with status 1.
TEST(BadOutput, AReaderClosingThePipeInsideAPngEndsItAsAPpm) {
    const std::string path = pcxtest::scratch_path("big.pcx");
    pcxtest::write_file(path, big_image());
    const std::string status_path = pcxtest::scratch_path("status");
    for (const char* format : output_formats) {
        SCOPED_TRACE(format);
        const auto result = pcxtest::run_shell(
            "(trap '' PIPE; timeout -s KILL 60 \"$PCXCONV\" " + std::string(format) + " '" +
            path + "'; echo $? >'" + status_path + "') | head -c 70000 >/dev/null");
        EXPECT_EQ(without_trace(result.err), "");
        EXPECT_EQ(pcxtest::run_shell("cat '" + status_path + "'").out, "1\n");
    }
    unlink(path.c_str());
    unlink(status_path.c_str());
}

// A reader that stops early: the program ends quietly, killed by SIGPIPE
// or, where SIGPIPE is ignored, with status 1; never a hang, never a message.
TEST(BadOutput, AReaderClosingThePipeEndsTheProgramQuietly) {
    const std::string path = pcxtest::scratch_path("big.pcx");
    pcxtest::write_file(path, big_image());
    const std::string status_path = pcxtest::scratch_path("status");
    const struct {
        const char* name;
        const char* setup;
        int expected_status;  // as the shell reports it
    } cases[] = {
        {"default SIGPIPE", "", 128 + SIGPIPE},
        {"SIGPIPE ignored", "trap '' PIPE; ", 1},
    };
    for (const char* format : output_formats) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(format) + " " + c.name);
            const auto result = pcxtest::run_shell(
                "(" + std::string(c.setup) + "timeout -s KILL 60 \"$PCXCONV\" " + format + " '" +
                path + "'; echo $? >'" + status_path + "') | head -c 10");
            EXPECT_EQ(result.out.size(), 10u);
            // A PNG's image data leaves in parts of hundreds of rows: the
            // decoder's trace may come before the write that ends the
            // program, nothing else.
            EXPECT_EQ(format == std::string("--format=png") ? without_trace(result.err)
                                                            : result.err,
                      "");
            const auto status = pcxtest::run_shell("cat '" + status_path + "'");
            EXPECT_EQ(status.out, std::to_string(c.expected_status) + "\n");
        }
    }
    unlink(path.c_str());
    unlink(status_path.c_str());
}

// Every input the fuzzer ever found trouble with, replayed with the options
// and the feed its first byte chose.
TEST(FuzzRegressions, EveryRecordedInputEndsCleanly) {
    DIR* directory = opendir(PCXCONV_REGRESSIONS);
    ASSERT_NE(directory, nullptr) << PCXCONV_REGRESSIONS;
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(directory);
    if (names.empty()) GTEST_SKIP() << "no fuzz findings recorded";

    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = std::string(PCXCONV_REGRESSIONS) + "/" + name;
        FILE* file = fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        Bytes input;
        for (int byte; (byte = getc(file)) != EOF;) input.push_back(static_cast<uint8_t>(byte));
        fclose(file);
        if (input.empty()) continue;  // the fuzzer runs nothing for an empty input
        std::vector<std::string> options;
        for (const char* option : fuzz_options(input[0])) options.push_back(option);
        expect_clean_end(run_guarded(Bytes(input.begin() + 1, input.end()), options, "",
                                     (input[0] & fuzz_feeds_a_pipe) != 0));
    }
}

}  // namespace
