// Many files in one run (--output-directory, --check), through the binary:
// each file converted exactly as a run on it alone converts it, a failure
// kept to its own file, the list of names, clashing outputs, the output
// folder, signals, progress on a terminal, and descriptors and memory that
// don't grow with the list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_tree.h"
#include "pcx_encoder.h"
#include "process.h"
#include "reference_model.h"
#include "run_program.h"

using pcxtest::Bytes;
using pcxtest::message;

namespace {

using Lines = std::vector<std::string>;

// --- fixtures ---

struct Layout {
    const char* name;
    int bits_per_pixel;
    int planes;
};

const Layout layouts[] = {
    {"mono", 1, 1},        {"two-planes", 1, 2}, {"three-planes", 1, 3},
    {"four-planes", 1, 4}, {"packed2", 2, 1},    {"packed4", 4, 1},
    {"colours256", 8, 1},  {"rgb", 8, 3},        {"rgb-intensity", 8, 4},
};
const Layout& rgb = layouts[7];
const Layout& colours256 = layouts[6];

// An image of this layout from sample bytes, with a header palette whose
// neighbouring entries differ and, for 256 colours, the trailing palette.
Bytes image(const Layout& layout, int width, int height, uint32_t seed, int bytes_per_line = -1) {
    pcxtest::Header header =
        pcxtest::make_header(width, height, layout.bits_per_pixel, layout.planes, bytes_per_line);
    for (size_t i = 0; i < header.color_map.size(); ++i)
        header.color_map[i] = static_cast<uint8_t>(i * 7 + seed);
    const bool trailing = layout.bits_per_pixel == 8 && layout.planes == 1;
    return pcxtest::encode_pcx(header, pcxtest::sample_bytes(pcxtest::decoded_size(header), seed),
                               0, trailing ? pcxtest::sample_bytes(768, seed + 1) : Bytes{});
}

Bytes small_image(uint32_t seed) {
    return image(rgb, 6, 4, seed);
}

// 1000 x 400 true colour: 1.2 MB of output, more than every buffer holds.
Bytes large_image(uint32_t seed) {
    return image(rgb, 1000, 400, seed);
}

// As large, in too few scan lines for the trace.
Bytes wide_image(uint32_t seed) {
    return image(rgb, 4000, 80, seed);
}

// The names with a NUL between them, and after the last one unless told.
std::string nul_separated(const std::vector<std::string>& names, bool end_last = true) {
    std::string list;
    for (const std::string& name : names) list += name + std::string(1, '\0');
    return end_last ? list : list.substr(0, list.size() - 1);
}

Bytes cut(Bytes bytes, size_t length) {
    bytes.resize(length);
    return bytes;
}

Bytes text_file(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

void poke16(Bytes& file, size_t offset, int value) {
    file[offset] = static_cast<uint8_t>(value & 0xFF);
    file[offset + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

// A short file that claims the largest image there is.
Bytes bomb() {
    pcxtest::Header header = pcxtest::make_header(1, 1, 8, 3, 32767);
    header.xmin = header.ymin = -32768;
    header.xmax = header.ymax = 32767;
    Bytes file = pcxtest::encode_header(header);
    for (int k = 0; k < 64; ++k) file.insert(file.end(), {0xFF, 0x11});
    return file;
}

struct Fixture {
    std::string name;
    Bytes bytes;
};

// Every layout the program converts, small and tall enough for the traced
// decoder call; warnings; a trace longer than the messages a conversion
// collects; files cut short anywhere; bad headers; no PCX at all.
std::vector<Fixture> fixtures_of_every_kind() {
    std::vector<Fixture> fixtures;
    uint32_t seed = 1;
    for (const Layout& layout : layouts) {
        const std::string name = std::string("fx-") + layout.name;
        fixtures.push_back({name + ".pcx", image(layout, 13, 5, seed++)});
        fixtures.push_back(
            {name + "-tall.pcx", image(layout, 21, 250 / layout.planes + 3, seed++)});
    }
    {
        // The traced plane line (green of scan line 80) all literals: a
        // message for each of its 3000 bytes.
        const pcxtest::Header header = pcxtest::make_header(3000, 81, 8, 3, 3000);
        Bytes decoded(pcxtest::decoded_size(header));
        for (size_t i = 0; i < decoded.size(); ++i) decoded[i] = i % 2 ? 0x11 : 0x22;
        fixtures.push_back({"fx-long-trace.pcx", pcxtest::encode_pcx(header, decoded)});
    }
    {
        pcxtest::Header header = pcxtest::make_header(9, 4, 4, 1);  // all palette entries black
        fixtures.push_back({"fx-useless-palette.pcx",
                            pcxtest::encode_pcx(
                                header, pcxtest::sample_bytes(pcxtest::decoded_size(header), 31))});
    }
    fixtures.push_back({"fx-short-lines.pcx", image(layouts[0], 40, 3, 32, 2)});
    fixtures.push_back({"fx-no-bytes-per-line.pcx", image(rgb, 5, 3, 33, 0)});

    const Bytes small = image(rgb, 13, 5, 40);
    const Bytes paletted = image(colours256, 13, 5, 41);
    const Bytes tall = image(layouts[0], 21, 300, 42);
    fixtures.push_back({"fx-empty.pcx", {}});
    fixtures.push_back({"fx-cut-in-header.pcx", cut(small, 5)});
    fixtures.push_back({"fx-cut-in-data.pcx", cut(small, small.size() / 2)});
    fixtures.push_back({"fx-cut-in-palette.pcx", cut(paletted, paletted.size() - 100)});
    fixtures.push_back(
        {"fx-cut-after-trace.pcx", cut(tall, 128 + (tall.size() - 128) * 280 / 300)});

    Bytes bad = small;
    bad[0] = 0x0B;
    fixtures.push_back({"fx-bad-magic.pcx", bad});
    bad = small;
    bad[2] = 0;
    fixtures.push_back({"fx-unknown-encoding.pcx", bad});
    bad = small;
    poke16(bad, 4, 10);
    poke16(bad, 8, 9);
    fixtures.push_back({"fx-x-bounds-reversed.pcx", bad});
    fixtures.push_back({"fx-two-planes-of-8-bits.pcx", image({"", 8, 2}, 4, 4, 43)});
    pcxtest::Header negative = pcxtest::make_header(4, 4, 8, 3);
    negative.bytes_per_line = -2;
    fixtures.push_back(
        {"fx-negative-bytes-per-line.pcx", pcxtest::encode_pcx(negative, Bytes(64, 1))});
    bad = paletted;
    bad[bad.size() - 769] = 13;
    fixtures.push_back({"fx-bad-palette-signature.pcx", bad});
    fixtures.push_back({"fx-not-pcx.pcx", text_file("Just some text.\n")});
    fixtures.push_back({"fx-bomb.pcx", bomb()});
    return fixtures;
}

std::string regressions_dir() {
    return std::string(PCXCONV_SOURCE_DIR) + "/tests/regressions";
}

// The committed examples and the fuzzer's findings, by their full paths.
std::vector<std::string> committed_inputs() {
    std::vector<std::string> paths;
    for (const std::string& name : pcxtest::folder_entries(PCXCONV_EXAMPLES_DIR)) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pcx") == 0)
            paths.push_back(std::string(PCXCONV_EXAMPLES_DIR) + "/" + name);
    }
    for (const std::string& name : pcxtest::folder_entries(regressions_dir()))
        paths.push_back(regressions_dir() + "/" + name);
    return paths;
}

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The name of a file's output: without its folder and its last extension.
std::string output_name(const std::string& input) {
    const std::string base = input.substr(input.rfind('/') + 1);
    const size_t dot = base.rfind('.');
    return (dot == std::string::npos || dot == 0 ? base : base.substr(0, dot)) + ".ppm";
}

std::string temporary_prefix(const std::string& output) {
    return "." + output + ".pcxconv-";
}

// The names in a folder that are temporary outputs.
Lines temporaries_in(const std::string& folder) {
    Lines found;
    for (const std::string& name : pcxtest::folder_entries(folder)) {
        if (name.find(".pcxconv-") != std::string::npos) found.push_back(name);
    }
    return found;
}

// --- running ---

pcxtest::Launch pcxconv_in(const std::string& folder, const Lines& arguments) {
    pcxtest::Launch launch;
    launch.command = pcxtest::pcxconv_command(arguments);
    launch.directory = folder;
    return launch;
}

// What `pcxconv OPTIONS NAME` does with the file alone, run in folder.
struct Alone {
    int status = -1;
    std::string out;
    Lines messages;
};

Alone run_alone(const std::string& folder, const std::string& name, const Lines& options) {
    Lines arguments = options;
    arguments.push_back(name);
    pcxtest::Launch launch = pcxconv_in(folder, arguments);
    launch.stdout_path = pcxtest::scratch_path("alone.ppm");
    const pcxtest::Ended ended = pcxtest::run_process(launch);
    Alone alone{ended.status, pcxtest::read_file(launch.stdout_path), ended.messages};
    unlink(launch.stdout_path.c_str());
    return alone;
}

// The output of a file that converts alone.
std::string converted(const std::string& folder, const std::string& name) {
    const Alone alone = run_alone(folder, name, {});
    EXPECT_EQ(alone.status, 0) << name << " doesn't convert alone";
    return alone.out;
}

// A run's standard error taken apart: each file's lines as a run on that
// file alone would print them ("pcxconv: LABEL: " made "pcxconv: "), the
// lines that name no file, and the files whose lines came apart.
struct BatchMessages {
    std::map<std::string, Lines> of_file;
    Lines others;
    std::set<std::string> split;
    Lines order;  // the files, as their lines first came

    Lines of(const std::string& label) const {
        const auto found = of_file.find(label);
        return found == of_file.end() ? Lines{} : found->second;
    }
};

BatchMessages by_file(const Lines& lines, const Lines& labels) {
    const std::string program = "pcxconv: ";
    BatchMessages messages;
    std::set<std::string> seen;
    std::string previous;
    for (const std::string& line : lines) {
        const std::string* label = nullptr;
        if (line.compare(0, program.size(), program) == 0) {
            for (const std::string& candidate : labels) {
                if ((label == nullptr || candidate.size() > label->size()) &&
                    line.compare(program.size(), candidate.size() + 2, candidate + ": ") == 0)
                    label = &candidate;
            }
        }
        if (label == nullptr) {
            messages.others.push_back(line);
            previous.clear();
            continue;
        }
        if (*label != previous && seen.count(*label) > 0) messages.split.insert(*label);
        if (seen.insert(*label).second) messages.order.push_back(*label);
        previous = *label;
        messages.of_file[*label].push_back(program +
                                           line.substr(program.size() + label->size() + 2));
    }
    return messages;
}

// The decoder's trace of the 242nd request, which a run of many files
// shows only with --trace.
bool is_trace(const std::string& line) {
    return line.rfind(message("Reading Byte "), 0) == 0 ||
           line.rfind(message("doing run of "), 0) == 0;
}

Lines without_trace(const Lines& lines) {
    Lines kept;
    for (const std::string& line : lines) {
        if (!is_trace(line)) kept.push_back(line);
    }
    return kept;
}

std::string summary(int failed, int total) {
    return message(std::to_string(failed) + " of " + std::to_string(total) + " files failed");
}

// The last line of a run that a signal stopped.
std::string interrupted_message(int done, int total, int failed) {
    return message("interrupted: " + std::to_string(done) + " of " + std::to_string(total) +
                   " files done, " + std::to_string(failed) +
                   " failed; the same command with --update goes on from there");
}

// As root, permission bits don't stop reading: the program then runs
// without the capabilities that let root past them.
struct WithoutOverride {
    bool possible = true;
    Lines prefix;
};

WithoutOverride without_permission_override() {
    WithoutOverride result;
    if (geteuid() != 0) return result;
    result.prefix = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
    pcxtest::Launch probe;
    probe.command = result.prefix;
    probe.command.push_back("/bin/true");
    result.possible =
        access(result.prefix[0].c_str(), X_OK) == 0 && pcxtest::run_process(probe).status == 0;
    return result;
}

// The writing end of a FIFO the program reads an input from: opened once
// the program opens the other end. A program that stops reading fails the
// write after a while instead of hanging the test.
class FifoWriter {
public:
    explicit FifoWriter(const std::string& path) {
        signal(SIGPIPE, SIG_IGN);  // a program that ended early is seen in its status
        pcxtest::wait_until([&] {
            fd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd_ >= 0 || errno != ENXIO;
        });
    }
    ~FifoWriter() { close_now(); }
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

    bool opened() const { return fd_ >= 0; }

    bool write_all(const Bytes& bytes, size_t from = 0, size_t to = SIZE_MAX) {
        to = std::min(to, bytes.size());
        while (from < to) {
            const ssize_t wrote = write(fd_, bytes.data() + from, to - from);
            if (wrote < 0 && errno == EAGAIN) {
                pollfd room = {fd_, POLLOUT, 0};
                if (poll(&room, 1, 30 * 1000) != 1) return false;
                continue;
            }
            if (wrote <= 0) return false;
            from += static_cast<size_t>(wrote);
        }
        return true;
    }

    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

void make_fifo(const std::string& path) {
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
}

off_t size_of(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// The outputs under way in folder: the sizes of the process's unnamed
// files there and of the named temporaries in it.
std::vector<off_t> outputs_under_way(const pcxtest::Process& process, const std::string& folder) {
    std::vector<off_t> sizes = pcxtest::unnamed_files_of(process.pid, folder);
    for (const std::string& name : temporaries_in(folder))
        sizes.push_back(size_of(folder + "/" + name));
    return sizes;
}

// The size of the one output under way in folder, or -1.
off_t size_under_way(const pcxtest::Process& process, const std::string& folder) {
    const std::vector<off_t> sizes = outputs_under_way(process, folder);
    return sizes.size() == 1 ? sizes[0] : -1;
}

// The one output under way in folder is of the kind the program makes
// there: unnamed, with no name in the folder, or a named temporary.
void expect_one_under_way_of_its_kind(const pcxtest::Process& process, const std::string& folder) {
    const size_t unnamed = pcxtest::unnamed_files_of(process.pid, folder).size();
    const size_t named = temporaries_in(folder).size();
    if (pcxtest::program_makes_unnamed_files(folder)) {
        EXPECT_EQ(unnamed, 1u);
        EXPECT_EQ(named, 0u);
    } else {
        EXPECT_EQ(unnamed, 0u);
        EXPECT_EQ(named, 1u);
    }
}

// Test names from the cases' own names.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// --- each file as if it ran alone ---

struct OptionSet {
    const char* name;
    Lines options;
};

void PrintTo(const OptionSet& set, std::ostream* os) {
    *os << set.name;
}

class EachFileAsIfAlone : public testing::TestWithParam<OptionSet> {};

// The fixtures, the examples and the fuzzer's findings in one run,
// converted and checked, one after the other and several at once: every
// file's output, messages and success are those of a run on it alone,
// but for the decoder's trace, shown only with --trace.
TEST_P(EachFileAsIfAlone, OutputMessagesAndStatusAreThoseOfARunOnTheFileAlone) {
    pcxtest::ScratchFolder folder("alone");
    pcxtest::make_folders(folder / "in");
    Lines names;  // as the program is given them, from the folder
    for (const Fixture& fixture : fixtures_of_every_kind()) {
        pcxtest::write_file(folder / ("in/" + fixture.name), fixture.bytes);
        names.push_back("in/" + fixture.name);
    }
    for (const std::string& path : committed_inputs()) {
        names.push_back(path);
        // A finding as the fuzzer ran it: behind the byte that chose its options.
        if (path.compare(0, regressions_dir().size(), regressions_dir()) == 0) {
            const std::string bytes = pcxtest::read_file(path);
            const std::string name = "in/fx-finding-" + path.substr(path.rfind('/') + 1) + ".pcx";
            pcxtest::write_file(folder / name, bytes_of(bytes.empty() ? bytes : bytes.substr(1)));
            names.push_back(name);
        }
    }

    const Lines& options = GetParam().options;
    const bool traced = std::find(options.begin(), options.end(), "--trace") != options.end();
    std::map<std::string, Alone> alone;
    int failing = 0, trace_lines = 0;
    for (const std::string& name : names) {
        alone[name] = run_alone(folder.path(), name, options);
        failing += alone[name].status != 0;
        for (const std::string& line : alone[name].messages) trace_lines += is_trace(line);
    }
    ASSERT_GT(failing, 10);
    ASSERT_LT(failing, static_cast<int>(names.size()) - 20);
    if (std::find(options.begin(), options.end(), "--quiet") == options.end()) {
        ASSERT_GT(trace_lines, 3000) << "the traces are in the fixtures";
    }

    const struct {
        const char* name;
        Lines options;
        bool check;
    } runs[] = {
        {"default jobs", {}, false},
        {"--jobs=2", {"--jobs=2"}, false},
        {"--jobs=1", {"--jobs=1"}, false},
        {"--check", {"--check"}, true},
        {"--check --jobs=2", {"--check", "--jobs=2"}, true},
    };
    int number = 0;
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        const std::string out = "out-" + std::to_string(number++);
        Lines arguments = options;
        arguments.insert(arguments.end(), run.options.begin(), run.options.end());
        if (!run.check) arguments.push_back("--output-directory=" + out);
        arguments.insert(arguments.end(), names.begin(), names.end());
        const Lines before = pcxtest::folder_entries(folder.path());
        const pcxtest::Ended ended = pcxtest::run_process(pcxconv_in(folder.path(), arguments));

        EXPECT_EQ(ended.signal, 0);
        const BatchMessages messages = by_file(ended.messages, names);
        EXPECT_TRUE(messages.split.empty())
            << "lines of " << *messages.split.begin() << " came apart";
        Lines expected_outputs, expected_order;
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const Alone& single = alone[name];
            const Lines expected = traced ? single.messages : without_trace(single.messages);
            EXPECT_EQ(messages.of(name), expected);
            if (!expected.empty()) expected_order.push_back(name);
            if (run.check) continue;
            const std::string output = folder / (out + "/" + output_name(name));
            if (single.status == 0) {
                expected_outputs.push_back(output_name(name));
                EXPECT_TRUE(pcxtest::read_file(output) == single.out) << "the output differs";
            } else {
                EXPECT_FALSE(pcxtest::path_exists(output)) << "a failed file has an output";
            }
        }
        EXPECT_EQ(messages.order, expected_order) << "the files' messages came out of order";
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(messages.others, Lines{summary(failing, static_cast<int>(names.size()))});
        if (run.check) {
            EXPECT_EQ(pcxtest::folder_entries(folder.path()), before) << "--check wrote a file";
        } else {
            std::sort(expected_outputs.begin(), expected_outputs.end());
            EXPECT_EQ(pcxtest::folder_entries(folder / out), expected_outputs);
        }
    }
}

const OptionSet option_sets[] = {
    {"NoOption", {}},
    {"Verbose", {"--verbose"}},
    {"Trace", {"--trace"}},
    {"VerboseTrace", {"--verbose", "--trace"}},
    {"StdPalette", {"--stdpalette"}},
    {"Quiet", {"--quiet"}},
};

INSTANTIATE_TEST_SUITE_P(Options, EachFileAsIfAlone, testing::ValuesIn(option_sets),
                         case_name<OptionSet>);

// The outputs of a run of good files only, one after the other and several
// at once: status 0 and nothing on standard error.
TEST(GoodFilesOnly, EndWithStatus0AndNoMessage) {
    pcxtest::ScratchFolder folder("all-good");
    pcxtest::make_folders(folder / "in");
    Lines names;
    for (int k = 0; k < 9; ++k) {
        names.push_back("in/good-" + std::to_string(k) + ".pcx");
        pcxtest::write_file(folder / names.back(), image(layouts[k], 17, 9, 50 + k));
    }
    for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
        SCOPED_TRACE(jobs);
        pcxtest::remove_tree(folder / "out");
        Lines arguments = {"--output-directory=out", jobs};
        arguments.insert(arguments.end(), names.begin(), names.end());
        const pcxtest::Ended ended = pcxtest::run_process(pcxconv_in(folder.path(), arguments));
        EXPECT_EQ(ended.status, 0);
        EXPECT_EQ(ended.err, "");
        for (const std::string& name : names)
            EXPECT_TRUE(pcxtest::read_file(folder / ("out/" + output_name(name))) ==
                        converted(folder.path(), name))
                << name;
        EXPECT_EQ(pcxtest::folder_entries(folder / "out").size(), names.size());
    }
}

// --- every kind of failure, next to files that convert ---

TEST(FailuresStayWithTheirFile, EachKindOfFailureNextToFilesThatConvert) {
    pcxtest::ScratchFolder folder("failures");
    pcxtest::make_folders(folder / "in");
    pcxtest::make_folders(folder / "out");
    const WithoutOverride unprivileged = without_permission_override();

    // Converts, or fails with these messages.
    struct Entry {
        std::string name;
        Bytes bytes;
        Lines errors;
    };
    std::vector<Entry> entries = {
        {"in/good-first.pcx", small_image(1), {}},
        {"in/damaged.pcx",
         {},
         {"bad color map signature.  In a 1-plane PCX image such as this, we expect a magic "
          "number of 12 in the byte following the raster, to introduce the color map.  Instead, "
          "this image has 13."}},
        {"in/cut-short.pcx", cut(large_image(2), 5000), {"unexpected end of file"}},
        {"in/good-second.pcx", image(colours256, 30, 20, 3), {}},
        {"in/locked.pcx",
         small_image(4),
         {"can't open input file: Permission denied"}},
        {"in/folder.pcx", {}, {"can't open input file: Is a directory"}},
        {"in/notes.pcx",
         text_file("These are notes, not an image.\n"),
         {"bad magic number - not a PCX file"}},
        {"in/bomb.pcx",
         bomb(),
         {"warning - BytesPerLine = 32767, truncating image to 32767 pixels",
          "unexpected end of file"}},
        {"in/good-third.pcx", image(layouts[3], 30, 20, 5), {}},
        {"in/too-large.pcx", wide_image(6), {"error writing out/too-large.ppm: File too large"}},
        {"in/good-last.pcx", image(layouts[0], 30, 20, 7), {}},
    };
    Bytes damaged = image(colours256, 13, 5, 8);
    damaged[damaged.size() - 769] = 13;
    entries[1].bytes = damaged;
    if (!unprivileged.possible) {
        std::cout << "running as root without setpriv: no unreadable file in the run\n";
        entries.erase(entries.begin() + 4);
    }

    Lines arguments = {"--output-directory=out", "--jobs=2"};
    std::map<std::string, std::string> older;  // the outputs already there
    int failing = 0;
    for (const Entry& entry : entries) {
        arguments.push_back(entry.name);
        if (entry.name == "in/folder.pcx")
            pcxtest::make_folders(folder / entry.name);
        else
            pcxtest::write_file(folder / entry.name, entry.bytes);
        if (entry.name == "in/locked.pcx") chmod((folder / entry.name).c_str(), 0);
        failing += !entry.errors.empty();
        // Every failed file has an older output, and so has one good file.
        if (!entry.errors.empty() || entry.name == "in/good-second.pcx") {
            const std::string output = "out/" + output_name(entry.name);
            older[output] = "older " + output + "\n";
            pcxtest::write_file(folder / output, bytes_of(older[output]));
        }
    }

    pcxtest::Launch launch = pcxconv_in(folder.path(), arguments);
    launch.command.insert(launch.command.begin(), unprivileged.prefix.begin(),
                          unprivileged.prefix.end());
    // The too large output meets a full disk: writes past 512 KiB fail.
    launch.limits = {{RLIMIT_FSIZE, 512 << 10}, {RLIMIT_CPU, 60}};
    launch.ignored_signals = {SIGXFSZ};
    if (!pcxtest::built_with_sanitizer) launch.limits.push_back({RLIMIT_AS, 256 << 20});
    const pcxtest::Ended ended = pcxtest::run_process(launch);

    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.status, 1);
    Lines names;
    for (const Entry& entry : entries) names.push_back(entry.name);
    const BatchMessages messages = by_file(ended.messages, names);
    EXPECT_EQ(messages.others, Lines{summary(failing, static_cast<int>(entries.size()))});
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        const std::string output = "out/" + output_name(entry.name);
        if (entry.errors.empty()) {
            EXPECT_EQ(messages.of(entry.name), Lines{});
            EXPECT_TRUE(pcxtest::read_file(folder / output) ==
                        converted(folder.path(), entry.name));
        } else {
            Lines expected;
            for (const std::string& error : entry.errors) expected.push_back(message(error));
            EXPECT_EQ(messages.of(entry.name), expected);
            EXPECT_EQ(pcxtest::read_file(folder / output), older[output])
                << "the older output changed";
        }
    }
    EXPECT_EQ(temporaries_in(folder / "out"), Lines{});
    if (!pcxtest::built_with_sanitizer) {
        EXPECT_LT(ended.peak_kib, 32 * 1024) << "the bomb took memory for what it claims";
    }
}

// An output that can't be put in place (a folder has its name) fails
// alone, and leaves nothing behind.
TEST(FailuresStayWithTheirFile, AnOutputThatCantBeRenamedIntoPlaceFails) {
    pcxtest::ScratchFolder folder("blocked");
    pcxtest::make_folders(folder / "in");
    pcxtest::make_folders(folder / "out/blocked.ppm");
    pcxtest::write_file(folder / "in/blocked.pcx", small_image(1));
    pcxtest::write_file(folder / "in/free.pcx", small_image(2));
    const pcxtest::Ended ended = pcxtest::run_process(
        pcxconv_in(folder.path(), {"--output-directory=out", "in/blocked.pcx", "in/free.pcx"}));
    EXPECT_EQ(ended.status, 1);
    ASSERT_EQ(ended.messages.size(), 2u) << ended.err;
    const std::string& line = ended.messages[0];
    const std::string start = message("in/blocked.pcx: can't rename 'out/.blocked.ppm.pcxconv-");
    const std::string end = "' to 'out/blocked.ppm': Is a directory";
    EXPECT_EQ(line.compare(0, start.size(), start), 0) << line;
    EXPECT_TRUE(line.size() > end.size() &&
                line.compare(line.size() - end.size(), end.size(), end) == 0)
        << line;
    EXPECT_EQ(ended.messages[1], summary(1, 2));
    EXPECT_EQ(pcxtest::folder_entries(folder / "out"), (Lines{"blocked.ppm", "free.ppm"}));
    EXPECT_EQ(pcxtest::folder_entries(folder / "out/blocked.ppm"), Lines{});
}

// --- the list of names ---

TEST(ListOfNames, NamesFromAListAndTheCommandLine) {
    pcxtest::ScratchFolder folder("list");
    pcxtest::make_folders(folder / "in");
    const std::map<std::string, Bytes> files = {
        {"in/plain.pcx", small_image(1)},
        {"in/with space.pcx", small_image(2)},
        {"in/it's \"quoted\".pcx", small_image(3)},
        {"in/new\nline.pcx", small_image(4)},
        {"in/bad\tname.pcx", text_file("not an image")},
        {"in/bad\nline\\x.pcx", text_file("not an image")},
    };
    for (const auto& file : files) pcxtest::write_file(folder / file.first, file.second);
    const std::string bad_magic = ": bad magic number - not a PCX file";

    const struct {
        const char* name;
        std::string list;
        bool null_separated;
        bool from_stdin;
        Lines outputs;   // each from the input of the same name
        Lines messages;  // in order
    } cases[] = {
        {"LinesFromAFile",
         "\nin/with space.pcx\n\nin/it's \"quoted\".pcx\nin/bad\tname.pcx",
         false,
         false,
         {"it's \"quoted\".ppm", "plain.ppm", "with space.ppm"},
         {message("in/bad\\tname.pcx" + bad_magic), summary(1, 4)}},
        {"LinesFromStandardInput",
         "in/with space.pcx\n\n\nin/it's \"quoted\".pcx\nin/bad\tname.pcx\n",
         false,
         true,
         {"it's \"quoted\".ppm", "plain.ppm", "with space.ppm"},
         {message("in/bad\\tname.pcx" + bad_magic), summary(1, 4)}},
        {"NulSeparatedFromAFile",
         nul_separated({"in/new\nline.pcx", "", "in/with space.pcx", "in/bad\nline\\x.pcx"}, false),
         true,
         false,
         {"new\nline.ppm", "plain.ppm", "with space.ppm"},
         {message("in/bad\\nline\\\\x.pcx" + bad_magic), summary(1, 4)}},
        {"NulSeparatedFromStandardInput",
         nul_separated({"", "in/new\nline.pcx", "in/with space.pcx", "in/bad\nline\\x.pcx"}),
         true,
         true,
         {"new\nline.ppm", "plain.ppm", "with space.ppm"},
         {message("in/bad\\nline\\\\x.pcx" + bad_magic), summary(1, 4)}},
        // The names on the command line come first: a listed name with the
        // same output is the later one.
        {"CommandLineFirst",
         "other/plain.pcx\n",
         false,
         false,
         {"plain.ppm"},
         {message("other/plain.pcx: output file 'out/plain.ppm' is also the output of "
                  "'in/plain.pcx', earlier in the list: not converted"),
          summary(1, 2)}},
        {"EmptyList", "", false, false, {"plain.ppm"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcxtest::remove_tree(folder / "out");
        pcxtest::write_file(folder / "names.list", bytes_of(c.list));
        Lines arguments = {"--output-directory=out", "in/plain.pcx"};
        arguments.push_back(c.from_stdin ? "--files-from=-" : "--files-from=names.list");
        if (c.null_separated) arguments.push_back("--null");
        pcxtest::Launch launch = pcxconv_in(folder.path(), arguments);
        if (c.from_stdin) launch.stdin_path = folder / "names.list";
        const pcxtest::Ended ended = pcxtest::run_process(launch);
        EXPECT_EQ(ended.status, c.messages.empty() ? 0 : 1);
        EXPECT_EQ(ended.messages, c.messages);
        EXPECT_EQ(pcxtest::folder_entries(folder / "out"), c.outputs);
        for (const std::string& output : c.outputs) {
            const std::string input = "in/" + output.substr(0, output.size() - 4) + ".pcx";
            EXPECT_TRUE(pcxtest::read_file(folder / ("out/" + output)) ==
                        converted(folder.path(), input))
                << output;
        }
    }
}

// --- outputs that clash, or would replace an input ---

// Inputs A and B, and something in the way.
enum class Kind { image_a, image_b, damaged, hard_link_to, symbolic_link_to };

struct Made {
    std::string path;
    Kind kind;
    std::string target = "";  // for links
};

struct ClashCase {
    const char* name;
    std::vector<Made> made;
    std::string output_directory;
    Lines arguments;
    // Each output there must be at the end: the input it is the conversion
    // of, or "=" + the path of a file it is a copy of from before the run.
    std::map<std::string, std::string> outputs;
    Lines messages;  // sorted, the summary included
    Lines links = {};  // made links that must still be there, as made
};

std::string clash_message(const std::string& later, const std::string& output,
                          const std::string& first) {
    return message(later + ": output file '" + output + "' is also the output of '" + first +
                   "', earlier in the list: not converted");
}

std::string replaces_message(const std::string& input, const std::string& output,
                             const std::string& replaced) {
    return message(input + ": output file '" + output + "' would replace the input '" + replaced +
                   "': not converted");
}

std::vector<ClashCase> clash_cases() {
    return {
        {"SameNameInTwoFolders",
         {{"a/x.pcx", Kind::image_a}, {"b/x.PCX", Kind::image_b}},
         "out",
         {"a/x.pcx", "b/x.PCX"},
         {{"out/x.ppm", "a/x.pcx"}},
         {clash_message("b/x.PCX", "out/x.ppm", "a/x.pcx"), summary(1, 2)}},
        {"OtherExtension",
         {{"x.pcx", Kind::image_a}, {"x.pcc", Kind::image_b}},
         "out",
         {"x.pcx", "x.pcc"},
         {{"out/x.ppm", "x.pcx"}},
         {clash_message("x.pcc", "out/x.ppm", "x.pcx"), summary(1, 2)}},
        {"ThreeWays",
         {{"a/x.pcx", Kind::image_a}, {"b/x.pcx", Kind::image_b}, {"c/x", Kind::image_b}},
         "out",
         {"a/x.pcx", "b/x.pcx", "c/x"},
         {{"out/x.ppm", "a/x.pcx"}},
         {clash_message("b/x.pcx", "out/x.ppm", "a/x.pcx"),
          clash_message("c/x", "out/x.ppm", "a/x.pcx"), summary(2, 3)}},
        {"SameFileTwice",
         {{"a/x.pcx", Kind::image_a}},
         "out",
         {"a/x.pcx", "a/x.pcx"},
         {{"out/x.ppm", "a/x.pcx"}},
         {clash_message("a/x.pcx", "out/x.ppm", "a/x.pcx"), summary(1, 2)}},
        // The first keeps the name even when it fails.
        {"FirstOneFails",
         {{"a/x.pcx", Kind::damaged}, {"b/x.pcx", Kind::image_b}},
         "out",
         {"a/x.pcx", "b/x.pcx"},
         {},
         {clash_message("b/x.pcx", "out/x.ppm", "a/x.pcx"),
          message("a/x.pcx: bad magic number - not a PCX file"), summary(2, 2)}},
        {"OutputIsTheInputItself",
         {{"in/y.ppm", Kind::image_a}, {"in/z.pcx", Kind::image_b}},
         "in",
         {"in/y.ppm", "in/z.pcx"},
         {{"in/y.ppm", "=in/y.ppm"}, {"in/z.ppm", "in/z.pcx"}},
         {replaces_message("in/y.ppm", "in/y.ppm", "in/y.ppm"), summary(1, 2)}},
        {"OutputIsAnotherInput",
         {{"in/q.pcx", Kind::image_a}, {"out/q.ppm", Kind::image_b}},
         "out",
         {"in/q.pcx", "out/q.ppm"},
         {{"out/q.ppm", "=out/q.ppm"}},
         {replaces_message("in/q.pcx", "out/q.ppm", "out/q.ppm"),
          clash_message("out/q.ppm", "out/q.ppm", "in/q.pcx"), summary(2, 2)}},
        {"OutputIsAHardLinkOfAnInput",
         {{"in/h.pcx", Kind::image_a},
          {"out/h.ppm", Kind::image_b},
          {"in/link.pcx", Kind::hard_link_to, "out/h.ppm"}},
         "out",
         {"in/h.pcx", "in/link.pcx"},
         {{"out/h.ppm", "=out/h.ppm"}, {"out/link.ppm", "in/link.pcx"}},
         {replaces_message("in/h.pcx", "out/h.ppm", "in/link.pcx"), summary(1, 2)}},
        {"OutputIsWhereAnInputLinkPoints",
         {{"in/s.pcx", Kind::image_a},
          {"out/s.ppm", Kind::image_b},
          {"in/link.pcx", Kind::symbolic_link_to, "../out/s.ppm"}},
         "out",
         {"in/s.pcx", "in/link.pcx"},
         {{"out/s.ppm", "=out/s.ppm"}, {"out/link.ppm", "in/link.pcx"}},
         {replaces_message("in/s.pcx", "out/s.ppm", "in/link.pcx"), summary(1, 2)}},
        // The input is the link itself, where its output would go.
        {"OutputIsTheInputItselfALink",
         {{"src/y.pcx", Kind::image_a}, {"in/y.ppm", Kind::symbolic_link_to, "../src/y.pcx"}},
         "in",
         {"in/y.ppm"},
         {},
         {replaces_message("in/y.ppm", "in/y.ppm", "in/y.ppm"), summary(1, 1)},
         {"in/y.ppm"}},
        {"OutputIsADanglingLinkThatIsAnInput",
         {{"in/z.ppm", Kind::symbolic_link_to, "../nowhere.pcx"}},
         "in",
         {"in/z.ppm"},
         {},
         {replaces_message("in/z.ppm", "in/z.ppm", "in/z.ppm"), summary(1, 1)},
         {"in/z.ppm"}},
        // An output that is a link to an input replaces the link, not the input.
        {"OutputIsALinkToAnInput",
         {{"in/t.pcx", Kind::image_a},
          {"in/u.pcx", Kind::image_b},
          {"out/t.ppm", Kind::symbolic_link_to, "../in/u.pcx"}},
         "out",
         {"in/t.pcx", "in/u.pcx"},
         {{"out/t.ppm", "in/t.pcx"}, {"out/u.ppm", "in/u.pcx"}, {"in/u.pcx", "=in/u.pcx"}},
         {}},
    };
}

void PrintTo(const ClashCase& c, std::ostream* os) {
    *os << c.name;
}

class Clashes : public testing::TestWithParam<ClashCase> {};

TEST_P(Clashes, TheFirstKeepsTheNameAndNoInputIsReplaced) {
    const ClashCase& c = GetParam();
    for (const char* jobs : {"--jobs=1", "--jobs=3"}) {
        SCOPED_TRACE(jobs);
        pcxtest::ScratchFolder folder("clash");
        for (const Made& made : c.made) {
            const std::string path = folder / made.path;
            pcxtest::make_folders(path.substr(0, path.rfind('/')));
            switch (made.kind) {
                case Kind::image_a:
                    // Larger, so that a later small file would be done first;
                    // too few scan lines for the trace.
                    pcxtest::write_file(path, image(rgb, 400, 60, 1));
                    break;
                case Kind::image_b:
                    pcxtest::write_file(path, small_image(2));
                    break;
                case Kind::damaged:
                    pcxtest::write_file(path, text_file("damaged"));
                    break;
                case Kind::hard_link_to:
                    ASSERT_EQ(link((folder / made.target).c_str(), path.c_str()), 0);
                    break;
                case Kind::symbolic_link_to:
                    ASSERT_EQ(symlink(made.target.c_str(), path.c_str()), 0);
                    break;
            }
        }
        // What the outputs must be, worked out before the run.
        std::map<std::string, std::string> expected;
        for (const auto& output : c.outputs) {
            expected[output.first] = output.second[0] == '='
                                         ? pcxtest::read_file(folder / output.second.substr(1))
                                         : converted(folder.path(), output.second);
        }

        Lines arguments = {"--output-directory=" + c.output_directory, jobs};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const pcxtest::Ended ended = pcxtest::run_process(pcxconv_in(folder.path(), arguments));
        EXPECT_EQ(ended.signal, 0);
        EXPECT_EQ(ended.status, c.messages.empty() ? 0 : 1);
        Lines messages = ended.messages;
        std::sort(messages.begin(), messages.end());
        Lines wanted = c.messages;
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(messages, wanted);
        for (const auto& output : expected) {
            SCOPED_TRACE(output.first);
            struct stat info;
            ASSERT_EQ(lstat((folder / output.first).c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_TRUE(pcxtest::read_file(folder / output.first) == output.second);
        }
        for (const std::string& link : c.links) {
            const Made& made = *std::find_if(c.made.begin(), c.made.end(),
                                             [&](const Made& m) { return m.path == link; });
            char target[4096];
            const ssize_t length = readlink((folder / link).c_str(), target, sizeof target);
            EXPECT_EQ(length >= 0 ? std::string(target, static_cast<size_t>(length)) : "",
                      made.target)
                << link << " is no longer the link it was";
        }
        // Nothing else in the output folder.
        Lines outputs;
        for (const auto& output : c.outputs) {
            const std::string prefix = c.output_directory + "/";
            if (output.first.compare(0, prefix.size(), prefix) == 0)
                outputs.push_back(output.first.substr(prefix.size()));
        }
        std::sort(outputs.begin(), outputs.end());
        if (c.output_directory == "in") {
            for (const Made& made : c.made) {
                if (made.path.compare(0, 3, "in/") == 0) outputs.push_back(made.path.substr(3));
            }
            std::sort(outputs.begin(), outputs.end());
            outputs.erase(std::unique(outputs.begin(), outputs.end()), outputs.end());
        }
        EXPECT_EQ(pcxtest::folder_entries(folder / c.output_directory), outputs);
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, Clashes, testing::ValuesIn(clash_cases()), case_name<ClashCase>);

// --- --recursive ---

// Every file below a folder (folders themselves left out), sorted, as
// "a/b/x.ppm"; a symbolic link as "a/link -> target".
Lines files_below(const std::string& folder, const std::string& prefix = "") {
    Lines found;
    for (const std::string& name : pcxtest::folder_entries(folder)) {
        const std::string path = folder + "/" + name;
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            const Lines below = files_below(path, prefix + name + "/");
            found.insert(found.end(), below.begin(), below.end());
        } else if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t length = readlink(path.c_str(), target, sizeof target);
            found.push_back(prefix + name + " -> " +
                            std::string(target, length > 0 ? static_cast<size_t>(length) : 0));
        } else {
            found.push_back(prefix + name);
        }
    }
    return found;
}

// A tree of PCX files and others: what counts is the name (".pcx" in any
// case), not the first byte; links lead to files, never into folders; a
// FIFO named like a PCX file is no file to convert.
struct Tree {
    explicit Tree(const pcxtest::ScratchFolder& folder) : root(folder / "in") {
        for (const char* name : {"in/a/b", "in/c", "in/d/x.pcx", "in/e"})
            pcxtest::make_folders(folder / name);
        pcxtest::write_file(root + "/top.pcx", small_image(1));
        pcxtest::write_file(root + "/a/b/mono.pcx", image(layouts[0], 30, 7, 2));
        pcxtest::write_file(root + "/a/UPPER.PCX", image(colours256, 9, 4, 3));
        pcxtest::write_file(root + "/a/Mixed.Pcx", image(layouts[5], 5, 5, 4));
        pcxtest::write_file(root + "/a/notes.txt", text_file("notes\n"));
        pcxtest::write_file(root + "/a/no-extension", small_image(5));  // a PCX by its bytes
        pcxtest::write_file(root + "/a/blank.dat", text_file("\nstarts as a PCX file does\n"));
        pcxtest::write_file(root + "/d/x.pcx/inside.pcx", small_image(6));
        EXPECT_EQ(symlink("../top.pcx", (root + "/c/link.pcx").c_str()), 0);
        EXPECT_EQ(symlink("..", (root + "/c/loop").c_str()), 0);
        EXPECT_EQ(symlink("../a", (root + "/c/folder.pcx").c_str()), 0);
        EXPECT_EQ(symlink("nowhere.pcx", (root + "/c/dangling.pcx").c_str()), 0);
        EXPECT_EQ(mkfifo((root + "/e/fifo.pcx").c_str(), 0644), 0);
        EXPECT_EQ(symlink("../e/fifo.pcx", (root + "/c/fifo-link.pcx").c_str()), 0);
    }

    std::string root;
    // The files converted, below the root, and their outputs' names.
    const std::map<std::string, std::string> converted = {
        {"top.pcx", "top.ppm"},
        {"a/b/mono.pcx", "a/b/mono.ppm"},
        {"a/UPPER.PCX", "a/UPPER.ppm"},
        {"a/Mixed.Pcx", "a/Mixed.ppm"},
        {"c/link.pcx", "c/link.ppm"},
        {"d/x.pcx/inside.pcx", "d/x.pcx/inside.ppm"},
    };
};

// A folder among the FILEs is walked with --recursive: its PCX files are
// converted into DIR with the folders below it, whatever --jobs; without
// --recursive it stays a file that can't be opened.
TEST(Recursive, ConvertsThePcxFilesBelowAFolderMirroringItsFolders) {
    pcxtest::ScratchFolder folder("recursive");
    const Tree tree(folder);
    Lines expected;
    for (const auto& file : tree.converted) expected.push_back(file.second);
    std::sort(expected.begin(), expected.end());
    for (const char* named : {"in", "in/", "./in//"}) {
        for (const char* jobs : {"--jobs=1", "--jobs=3"}) {
            SCOPED_TRACE(std::string(named) + " " + jobs);
            pcxtest::remove_tree(folder / "out");
            const pcxtest::Ended ended = pcxtest::run_process(
                pcxconv_in(folder.path(), {"--recursive", "--output-directory=out", jobs, named}));
            EXPECT_EQ(ended.status, 0) << ended.err;
            EXPECT_EQ(ended.messages, Lines{});
            EXPECT_EQ(files_below(folder / "out"), expected);
            for (const auto& file : tree.converted)
                EXPECT_TRUE(pcxtest::read_file(folder / ("out/" + file.second)) ==
                            converted(folder.path(), "in/" + file.first))
                    << file.first;
        }
    }
    // Nothing in the tree changed.
    EXPECT_EQ(files_below(folder / "in"),
              (Lines{"a/Mixed.Pcx", "a/UPPER.PCX", "a/b/mono.pcx", "a/blank.dat", "a/no-extension",
                     "a/notes.txt", "c/dangling.pcx -> nowhere.pcx", "c/fifo-link.pcx -> ../e/fifo.pcx",
                     "c/folder.pcx -> ../a",
                     "c/link.pcx -> ../top.pcx", "c/loop -> ..", "d/x.pcx/inside.pcx",
                     "e/fifo.pcx", "top.pcx"}));

    pcxtest::remove_tree(folder / "out");
    const pcxtest::Ended alone =
        pcxtest::run_process(pcxconv_in(folder.path(), {"--output-directory=out", "in"}));
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.messages,
              (Lines{message("in: can't open input file: Is a directory"), summary(1, 1)}));
    EXPECT_EQ(files_below(folder / "out"), Lines{});
}

// The walk's order is the names' byte order in each folder, a folder's
// files where its name sorts, whatever order the folder holds them in:
// one job reports the files in that order on every run.
TEST(Recursive, WalksInTheOrderOfTheNames) {
    pcxtest::ScratchFolder folder("recursive-order");
    const Lines created = {"in/b.pcx", "in/sub/z.pcx", "in/a0.pcx", "in/B.pcx", "in/a.pcx",
                           "in/sub/y.pcx", "in/a-/m.pcx", "in/zz.pcx"};
    pcxtest::make_folders(folder / "in/sub");
    pcxtest::make_folders(folder / "in/a-");
    for (const std::string& name : created)
        pcxtest::write_file(folder / name, text_file("not an image\n"));
    Lines expected;
    for (const char* name : {"in/B.pcx", "in/a-/m.pcx", "in/a.pcx", "in/a0.pcx", "in/b.pcx",
                             "in/sub/y.pcx", "in/sub/z.pcx", "in/zz.pcx"})
        expected.push_back(message(std::string(name) + ": bad magic number - not a PCX file"));
    expected.push_back(summary(8, 8));
    const pcxtest::Ended ended = pcxtest::run_process(
        pcxconv_in(folder.path(), {"--check", "--recursive", "--jobs=1", "in"}));
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.messages, expected);
}

// An output folder inside the walked folder is not walked: a second run
// finds the same inputs as the first, whatever it wrote there.
TEST(Recursive, TheOutputFolderIsNotWalked) {
    pcxtest::ScratchFolder folder("recursive-output-inside");
    pcxtest::make_folders(folder / "in/sub");
    pcxtest::write_file(folder / "in/a.pcx", small_image(1));
    pcxtest::write_file(folder / "in/sub/b.pcx", small_image(2));
    for (const char* format : {"--format=pcx", "--format=ppm"}) {
        SCOPED_TRACE(format);
        for (int run = 0; run < 2; ++run) {
            const pcxtest::Ended ended = pcxtest::run_process(pcxconv_in(
                folder.path(), {format, "--recursive", "--output-directory=in/out", "in"}));
            EXPECT_EQ(ended.status, 0) << run;
            EXPECT_TRUE(ended.messages.empty()) << run << ": " << ended.messages.front();
        }
        EXPECT_FALSE(pcxtest::path_exists(folder / "in/out/out")) << "the outputs were walked";
        pcxtest::remove_tree(folder / "in/out");
    }
}

// Folders and files mixed, from the command line and from a list, with
// --check, --update and --parents beside: each walked file's output is
// named from its folder, each named file's as without --recursive, and
// outputs that clash are found as among named files.
TEST(Recursive, WorksWithTheListCheckUpdateAndParents) {
    pcxtest::ScratchFolder folder("recursive-mixed");
    pcxtest::make_folders(folder / "one/sub");
    pcxtest::make_folders(folder / "two/sub");
    pcxtest::make_folders(folder / "empty");
    pcxtest::write_file(folder / "one/sub/x.pcx", small_image(1));
    pcxtest::write_file(folder / "one/y.pcx", small_image(2));
    pcxtest::write_file(folder / "two/sub/x.pcx", small_image(3));  // out/sub/x.ppm again
    pcxtest::write_file(folder / "two/bad.pcx", text_file("not an image\n"));
    pcxtest::write_file(folder / "alone.pcx", small_image(4));
    EXPECT_EQ(symlink("one", (folder / "link-to-one").c_str()), 0);
    pcxtest::write_file(folder / "names.list", text_file("two\nempty\n"));

    const Lines walked_messages = {
        message("no PCX file (NAME.pcx) in the folder 'empty'"),
        message("two/bad.pcx: bad magic number - not a PCX file"),
        clash_message("two/sub/x.pcx", "out/sub/x.ppm", "one/sub/x.pcx"), summary(2, 5)};
    const pcxtest::Ended first = pcxtest::run_process(
        pcxconv_in(folder.path(), {"--recursive", "--output-directory=out", "--jobs=2", "one",
                                   "alone.pcx", "--files-from=names.list"}));
    EXPECT_EQ(first.status, 1);
    Lines messages = first.messages;
    std::sort(messages.begin(), messages.end() - 1);
    EXPECT_EQ(messages, walked_messages);
    EXPECT_EQ(files_below(folder / "out"), (Lines{"alone.ppm", "sub/x.ppm", "y.ppm"}));
    EXPECT_TRUE(pcxtest::read_file(folder / "out/sub/x.ppm") ==
                converted(folder.path(), "one/sub/x.pcx"));

    // The same folder again, named through a link, with --update: nothing
    // to do. With --parents, the named file keeps its folders; the walked
    // ones are named from their folder all the same.
    const pcxtest::Ended again = pcxtest::run_process(pcxconv_in(
        folder.path(), {"--recursive", "--output-directory=out", "--update", "link-to-one"}));
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.messages, Lines{message("2 of 2 files skipped as up to date")});
    pcxtest::make_folders(folder / "deep/er");
    pcxtest::write_file(folder / "deep/er/z.pcx", small_image(5));
    const pcxtest::Ended parents = pcxtest::run_process(
        pcxconv_in(folder.path(), {"--recursive", "--parents", "--output-directory=kept", "one",
                                   "deep/er/z.pcx"}));
    EXPECT_EQ(parents.status, 0) << parents.err;
    EXPECT_EQ(files_below(folder / "kept"), (Lines{"deep/er/z.ppm", "sub/x.ppm", "y.ppm"}));

    const pcxtest::Ended checked =
        pcxtest::run_process(pcxconv_in(folder.path(), {"--recursive", "--check", "one", "two"}));
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.messages,
              (Lines{message("two/bad.pcx: bad magic number - not a PCX file"), summary(1, 4)}));
}

// A folder below that can't be read fails the run before anything is
// written: a walk that passed over it would report success with files
// left out.
TEST(Recursive, AFolderThatCantBeReadFailsTheRunFirst) {
    const WithoutOverride unprivileged = without_permission_override();
    if (!unprivileged.possible) GTEST_SKIP() << "root without setpriv: every folder is readable";
    pcxtest::ScratchFolder folder("recursive-locked");
    pcxtest::make_folders(folder / "in/locked");
    pcxtest::write_file(folder / "in/a.pcx", small_image(1));
    pcxtest::write_file(folder / "in/locked/b.pcx", small_image(2));
    ASSERT_EQ(chmod((folder / "in/locked").c_str(), 0), 0);
    pcxtest::Launch launch =
        pcxconv_in(folder.path(), {"--recursive", "--output-directory=out", "in"});
    launch.command.insert(launch.command.begin(), unprivileged.prefix.begin(),
                          unprivileged.prefix.end());
    const pcxtest::Ended ended = pcxtest::run_process(launch);
    chmod((folder / "in/locked").c_str(), 0755);
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.messages,
              Lines{message("can't read the folder 'in/locked': Permission denied")});
    EXPECT_FALSE(pcxtest::path_exists(folder / "out"));
}

// --parents with an absolute name below the current folder, as find
// prints from $PWD: the output keeps the folders below the current one,
// also where $PWD reaches it through a symbolic link. A name elsewhere
// keeps all of its folders (see Parents.OutputsKeepTheFoldersOfTheirFiles).
TEST(Parents, AnAbsoluteNameBelowTheCurrentFolderKeepsTheFoldersBelowIt) {
    pcxtest::ScratchFolder folder("parents-absolute");
    char* resolved = realpath(folder.path().c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string absolute = resolved;
    free(resolved);
    pcxtest::make_folders(folder / "work/art/sub");
    pcxtest::write_file(folder / "work/art/sub/x.pcx", small_image(1));
    pcxtest::write_file(folder / "work/art/y.pcx", small_image(2));
    ASSERT_EQ(symlink("work", (folder / "alias").c_str()), 0);
    const std::string work = absolute + "/work", alias = absolute + "/alias";
    pcxtest::Launch launch =
        pcxconv_in(work, {"--parents", "--output-directory=out", work + "/art/sub/x.pcx",
                          alias + "/art/y.pcx"});
    launch.command.insert(launch.command.begin(), {"/usr/bin/env", "PWD=" + alias});
    const pcxtest::Ended ended = pcxtest::run_process(launch);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(files_below(work + "/out"), (Lines{"art/sub/x.ppm", "art/y.ppm"}));
    EXPECT_TRUE(pcxtest::read_file(work + "/out/art/sub/x.ppm") ==
                converted(work, "art/sub/x.pcx"));
}

// --- --no-clobber ---

// An output already there is kept, whatever it is (a file, a link that
// leads nowhere), and counted in the last line; the others are converted.
TEST(NoClobber, KeepsEveryOutputThatIsThereAndCountsIt) {
    pcxtest::ScratchFolder folder("no-clobber");
    pcxtest::make_folders(folder / "out");
    for (const char* name : {"a", "b", "c", "d"})
        pcxtest::write_file(folder / (std::string(name) + ".pcx"),
                            small_image(static_cast<uint32_t>(name[0])));
    pcxtest::write_file(folder / "bad.pcx", text_file("not an image\n"));
    pcxtest::write_file(folder / "out/a.ppm", text_file("older a\n"));
    ASSERT_EQ(symlink("nowhere", (folder / "out/c.ppm").c_str()), 0);
    const Lines inputs = {"a.pcx", "b.pcx", "c.pcx", "d.pcx"};

    Lines arguments = {"--output-directory=out", "--no-clobber", "--jobs=2"};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    const pcxtest::Ended ended = pcxtest::run_process(pcxconv_in(folder.path(), arguments));
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.messages, Lines{message("2 of 4 files skipped as their outputs exist")});
    EXPECT_EQ(pcxtest::read_file(folder / "out/a.ppm"), "older a\n");
    EXPECT_EQ(files_below(folder / "out"), (Lines{"a.ppm", "b.ppm", "c.ppm -> nowhere", "d.ppm"}));
    EXPECT_TRUE(pcxtest::read_file(folder / "out/b.ppm") == converted(folder.path(), "b.pcx"));

    // Again, with a file that fails: every output is there now.
    arguments.push_back("bad.pcx");
    const pcxtest::Ended again = pcxtest::run_process(pcxconv_in(folder.path(), arguments));
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.messages,
              (Lines{message("bad.pcx: bad magic number - not a PCX file"),
                     message("1 of 5 files failed (4 skipped as their outputs exist)")}));
    EXPECT_EQ(pcxtest::read_file(folder / "out/a.ppm"), "older a\n");
    EXPECT_EQ(temporaries_in(folder / "out"), Lines{});
}

// An output made by someone else while its file is converted is kept too:
// the finished output never takes a name that is taken.
TEST(NoClobber, AnOutputMadeWhileConvertingIsKept) {
    pcxtest::ScratchFolder folder("no-clobber-race");
    make_fifo(folder / "slow.pcx");
    const Bytes streamed = large_image(1);
    pcxtest::Process process = pcxtest::start_process(
        pcxconv_in(folder.path(), {"--output-directory=out", "--no-clobber", "slow.pcx"}));
    EXPECT_TRUE(pcxtest::wait_until([&] { return size_under_way(process, folder / "out") >= 0; }));
    pcxtest::write_file(folder / "out/slow.ppm", text_file("made meanwhile\n"));
    {
        FifoWriter writer(folder / "slow.pcx");
        ASSERT_TRUE(writer.opened());
        EXPECT_TRUE(writer.write_all(streamed));
    }
    const pcxtest::Ended ended = pcxtest::wait_for(process);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.messages, Lines{message("1 of 1 files skipped as their outputs exist")});
    EXPECT_EQ(pcxtest::read_file(folder / "out/slow.ppm"), "made meanwhile\n");
    EXPECT_EQ(pcxtest::folder_entries(folder / "out"), Lines{"slow.ppm"});
}

// --- hints ---

// A list with Windows line endings says so once, before the files fail;
// a name that really ends in a carriage return is no such list. A file
// that can't be opened is named once, by its label.
TEST(Hints, AListWithWindowsLineEndingsSaysSoOnce) {
    pcxtest::ScratchFolder folder("hints-crlf");
    for (const char* name : {"a.pcx", "b.pcx", "c.pcx"}) pcxtest::write_file(folder / name, small_image(1));
    pcxtest::write_file(folder / "r.pcx\r", small_image(2));
    pcxtest::write_file(folder / "windows.list", text_file("a.pcx\r\nb.pcx\r\nc.pcx\r\n"));
    pcxtest::write_file(folder / "real.list", text_file("r.pcx\r\nmissing.pcx\n"));
    const pcxtest::Ended windows = pcxtest::run_process(
        pcxconv_in(folder.path(), {"--check", "--jobs=1", "--files-from=windows.list"}));
    EXPECT_EQ(windows.status, 1);
    const std::string not_found = ": can't open input file: No such file or directory";
    EXPECT_EQ(windows.messages,
              (Lines{message("the names in the list of files 'windows.list' end in a carriage "
                             "return (Windows line endings), taken as part of each name: give the "
                             "list Unix line endings (dos2unix)"),
                     message("a.pcx\\r" + not_found), message("b.pcx\\r" + not_found),
                     message("c.pcx\\r" + not_found), summary(3, 3)}));
    const pcxtest::Ended real = pcxtest::run_process(
        pcxconv_in(folder.path(), {"--check", "--jobs=1", "--files-from=real.list"}));
    EXPECT_EQ(real.status, 1);
    EXPECT_EQ(real.messages, (Lines{message("missing.pcx" + not_found), summary(1, 2)}));
}

// A file whose name starts with a dash, named without "--", is taken for
// an unknown option: where such a file exists, the message says how to
// name it, in a single run as with many files.
TEST(Hints, ANameLikeAnOptionThatIsAFileSuggestsTheDoubleDash) {
    pcxtest::ScratchFolder folder("hints-dash");
    pcxtest::write_file(folder / "-x.pcx", small_image(1));
    const Lines hinted = {message("unrecognized option '-x.pcx'.  Use --help for usage"),
                          message("to name the file '-x.pcx', put -- before it (-- -x.pcx) or "
                                  "write ./-x.pcx")};
    for (const Lines& arguments : {Lines{"-x.pcx"}, Lines{"--check", "-x.pcx"}}) {
        SCOPED_TRACE(arguments.size());
        pcxtest::Launch launch = pcxconv_in(folder.path(), arguments);
        launch.stdout_path = folder / "image.ppm";
        const pcxtest::Ended ended = pcxtest::run_process(launch);
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.messages, hinted);
        EXPECT_EQ(pcxtest::read_file(folder / "image.ppm"), "");
    }
    const pcxtest::Ended dashed =
        pcxtest::run_process(pcxconv_in(folder.path(), {"--check", "--", "-x.pcx"}));
    EXPECT_EQ(dashed.status, 0) << dashed.err;
}

// --- --check and the format ---

// --check's verdict is the conversion's to the format asked: an image 0
// pixels wide (a BytesPerLine of 0) makes a PPM, and no PNG.
TEST(CheckVerdict, IsTheConversionsForTheFormatAsked) {
    pcxtest::ScratchFolder folder("check-format");
    pcxtest::write_file(folder / "zero-wide.pcx", image(rgb, 20, 3, 1, 0));
    pcxtest::write_file(folder / "good.pcx", image(colours256, 20, 3, 2));
    const std::string truncating = "warning - BytesPerLine = 0, truncating image to 0 pixels";
    const struct {
        const char* name;
        Lines options;
        int status;
        Lines messages;
    } cases[] = {
        {"Ppm", {}, 0, {message("zero-wide.pcx: " + truncating)}},
        {"PpmAsked", {"--format=ppm"}, 0, {message("zero-wide.pcx: " + truncating)}},
        {"Png",
         {"--format=png"},
         1,
         {message("zero-wide.pcx: " + truncating),
          message("zero-wide.pcx: a PNG image can't be 0 pixels wide"), summary(1, 2)}},
        {"PngSmall",
         {"--format=png", "--compression=small"},
         1,
         {message("zero-wide.pcx: " + truncating),
          message("zero-wide.pcx: a PNG image can't be 0 pixels wide"), summary(1, 2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lines arguments = c.options;
        arguments.insert(arguments.end(), {"--check", "--jobs=1", "zero-wide.pcx", "good.pcx"});
        const pcxtest::Ended checked = pcxtest::run_process(pcxconv_in(folder.path(), arguments));
        EXPECT_EQ(checked.status, c.status);
        EXPECT_EQ(checked.messages, c.messages);
        // The conversion itself agrees.
        const Alone alone = run_alone(folder.path(), "zero-wide.pcx", c.options);
        EXPECT_EQ(alone.status, c.status);
    }
}

// --- the output folder ---

TEST(OutputFolder, MadeWithItsParents) {
    pcxtest::ScratchFolder folder("made");
    pcxtest::write_file(folder / "a.pcx", small_image(1));
    for (const char* directory : {"new/deeper/out", "other/deeper/out/", "new/deeper/out"}) {
        SCOPED_TRACE(directory);
        const pcxtest::Ended ended = pcxtest::run_process(
            pcxconv_in(folder.path(), {std::string("--output-directory=") + directory, "a.pcx"}));
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_TRUE(pcxtest::read_file(folder / (std::string(directory) + "/a.ppm")) ==
                    converted(folder.path(), "a.pcx"));
    }
}

// A folder that can't be made or written into is named before any file
// is converted.
TEST(OutputFolder, OneThatCantBeMadeFailsBeforeAnythingIsConverted) {
    pcxtest::ScratchFolder folder("not-made");
    pcxtest::write_file(folder / "a.pcx", small_image(1));
    pcxtest::write_file(folder / "file", text_file("a file"));
    pcxtest::make_folders(folder / "read-only");
    chmod((folder / "read-only").c_str(), 0555);
    const WithoutOverride unprivileged = without_permission_override();

    const struct {
        const char* name;
        std::string directory;
        std::string error;
        bool needs_permissions;
    } cases[] = {
        {"AFile", "file", "can't make the output directory 'file': Not a directory", false},
        {"BelowAFile", "file/out", "can't make the output directory 'file/out': Not a directory",
         false},
        {"BelowAReadOnlyFolder", "read-only/out/more",
         "can't make the output directory 'read-only/out': Permission denied", true},
        {"AReadOnlyFolder", "read-only",
         "can't write into the output directory 'read-only': Permission denied", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_permissions && !unprivileged.possible) {
            std::cout << "running as root without setpriv: " << c.name << " left out\n";
            continue;
        }
        pcxtest::Launch launch =
            pcxconv_in(folder.path(), {"--output-directory=" + c.directory, "a.pcx"});
        launch.command.insert(launch.command.begin(), unprivileged.prefix.begin(),
                              unprivileged.prefix.end());
        const pcxtest::Ended ended = pcxtest::run_process(launch);
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.messages, Lines{message(c.error)});
        EXPECT_EQ(pcxtest::folder_entries(folder.path()), (Lines{"a.pcx", "file", "read-only"}));
        EXPECT_EQ(pcxtest::folder_entries(folder / "read-only"), Lines{});
    }
}

// --- the command line of the mode ---

TEST(ManyFilesCommandLine, ErrorsOfTheModeComeBeforeAnythingIsConverted) {
    pcxtest::ScratchFolder folder("errors");
    pcxtest::write_file(folder / "a.pcx", small_image(1));
    pcxtest::write_file(folder / "b.pcx", small_image(2));
    pcxtest::write_file(folder / "-b.pcx", small_image(3));
    pcxtest::write_file(folder / "dash.list", text_file("a.pcx\n-\nb.pcx\n"));
    pcxtest::write_file(folder / "nul.list", bytes_of(std::string("a.pcx\0b.pcx\n", 12)));
    pcxtest::make_folders(folder / "a-folder");
    const std::string without_folder = " works only with --output-directory or --check";
    const std::string only_outputs = " works only with --output-directory";
    const struct {
        const char* name;
        Lines arguments;
        Lines messages;
    } cases[] = {
        {"TwoFilesWithoutAFolder",
         {"a.pcx", "b.pcx"},
         {message(
              "Program takes at most one argument (input file specification).  You specified 2"),
          message("to convert many files, name a folder for them: --output-directory=DIR (see "
                  "--help)")}},
        {"StandardInputAsAFile",
         {"--output-directory=out", "a.pcx", "-"},
         {message("standard input ('-') can't be one of many files: convert it alone, without "
                  "--output-directory")}},
        {"StandardInputToCheck",
         {"--check", "-", "a.pcx"},
         {message("standard input ('-') can't be one of many files: convert it alone, without "
                  "--check")}},
        {"StandardInputInTheList",
         {"--output-directory=out", "--files-from=dash.list"},
         {message("standard input ('-') can't be one of many files: convert it alone, without "
                  "--output-directory")}},
        {"CheckWithAFolder",
         {"--check", "--output-directory=out", "a.pcx"},
         {message("--check writes nothing: give --check or --output-directory, not both")}},
        {"NoJobs",
         {"--output-directory=out", "--jobs=0", "a.pcx"},
         {message("--jobs needs 1 or more")}},
        {"JobsNotANumber",
         {"--output-directory=out", "--jobs=two", "a.pcx"},
         {message("option '--jobs' needs a whole number, not 'two'")}},
        {"JobsWithoutAFolder", {"--jobs=2", "a.pcx"}, {message("--jobs" + without_folder)}},
        {"ListWithoutAFolder",
         {"--files-from=dash.list"},
         {message("--files-from" + without_folder)}},
        {"NullWithoutAFolder", {"--null", "a.pcx"}, {message("--null" + without_folder)}},
        {"NullWithoutAList",
         {"--output-directory=out", "--null", "a.pcx"},
         {message("--null tells how --files-from separates its names: give both")}},
        {"ListThatCantBeOpened",
         {"--output-directory=out", "--files-from=missing.list"},
         {message("can't open the list of files 'missing.list': No such file or directory")}},
        {"ListThatIsAFolder",
         {"--output-directory=out", "--files-from=a-folder"},
         {message("can't read the list of files 'a-folder': Is a directory")}},
        {"NulInALineList",
         {"--output-directory=out", "--files-from=nul.list"},
         {message("the list of files 'nul.list' holds a NUL byte inside a name; with "
                  "NUL-separated names, give --null")}},
        {"NoFiles",
         {"--output-directory=out"},
         {message("--output-directory needs one or more FILEs, or --files-from=LIST")}},
        {"NoFilesToCheck",
         {"--check"},
         {message("--check needs one or more FILEs, or --files-from=LIST")}},
        {"EmptyFolderName",
         {"--output-directory=", "a.pcx"},
         {message("--output-directory needs the name of a folder")}},
        {"FolderNameMissing",
         {"a.pcx", "--output-directory"},
         {message("option '--output-directory' needs a value")}},
        {"UpdateWithoutAFolder", {"--update", "a.pcx"}, {message("--update" + only_outputs)}},
        {"UpdateWithCheck", {"--check", "--update", "a.pcx"}, {message("--update" + only_outputs)}},
        {"ParentsWithoutAFolder", {"a.pcx", "--parents"}, {message("--parents" + only_outputs)}},
        {"ParentsWithCheck",
         {"--check", "--parents", "a.pcx"},
         {message("--parents" + only_outputs)}},
        {"FsyncWithoutAFolder", {"--fsync", "a.pcx"}, {message("--fsync" + only_outputs)}},
        {"FsyncWithCheck", {"--fsync", "--check", "a.pcx"}, {message("--fsync" + only_outputs)}},
        {"RecursiveWithoutAFolder",
         {"--recursive", "a-folder"},
         {message("--recursive" + without_folder)}},
        {"NoClobberWithoutAFolder", {"--no-clobber", "a.pcx"}, {message("--no-clobber" + only_outputs)}},
        {"NoClobberWithCheck",
         {"--check", "--no-clobber", "a.pcx"},
         {message("--no-clobber" + only_outputs)}},
        {"NoClobberWithUpdate",
         {"--output-directory=out", "--no-clobber", "--update", "a.pcx"},
         {message("--no-clobber keeps every output already there, up to date or not: give "
                  "--update or --no-clobber, not both")}},
        {"DashNameThatIsAFile",
         {"--output-directory=out", "a.pcx", "-b.pcx"},
         {message("unrecognized option '-b.pcx'.  Use --help for usage"),
          message("to name the file '-b.pcx', put -- before it (-- -b.pcx) or write ./-b.pcx")}},
        {"DashNameThatIsNoFile",
         {"--output-directory=out", "a.pcx", "-c.pcx"},
         {message("unrecognized option '-c.pcx'.  Use --help for usage")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pcxtest::Ended ended = pcxtest::run_process(pcxconv_in(folder.path(), c.arguments));
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.messages, c.messages);
        EXPECT_FALSE(pcxtest::path_exists(folder / "out")) << "the output folder was made";
        pcxtest::remove_tree(folder / "out");
    }
}

// The options in the program's usual style: one or two dashes, the value
// after "=" or as the next argument; "--" before names that begin with one.
TEST(ManyFilesCommandLine, OptionsInTheUsualStyle) {
    pcxtest::ScratchFolder folder("style");
    pcxtest::write_file(folder / "a.pcx", small_image(1));
    pcxtest::write_file(folder / "-b.pcx", small_image(2));
    pcxtest::write_file(folder / "names.list", text_file("-b.pcx\n"));
    const Lines cases[] = {
        {"-output-directory", "out", "-jobs", "2", "a.pcx", "--", "-b.pcx"},
        {"--output-directory", "out", "--files-from", "names.list", "a.pcx"},
        {"a.pcx", "-files-from=names.list", "-output-directory=out", "-jobs=1"},
    };
    for (const Lines& arguments : cases) {
        SCOPED_TRACE(arguments[0] + " " + arguments[1]);
        pcxtest::remove_tree(folder / "out");
        const pcxtest::Ended ended = pcxtest::run_process(pcxconv_in(folder.path(), arguments));
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_TRUE(pcxtest::read_file(folder / "out/a.ppm") == converted(folder.path(), "a.pcx"));
        EXPECT_TRUE(pcxtest::read_file(folder / "out/-b.ppm") ==
                    converted(folder.path(), "./-b.pcx"));
    }
}

// Inputs that are FIFOs, each fed from a thread of its own as soon as the
// program opens it, so that every job holds its input open at once.
struct StreamedInputs {
    Lines names;
    std::vector<Bytes> contents;
    std::map<std::string, std::string> expected;  // what each converts to alone
};

StreamedInputs streamed_inputs(const pcxtest::ScratchFolder& folder, const std::string& prefix,
                               int count, const std::function<Bytes(int)>& content) {
    StreamedInputs inputs;
    for (int k = 0; k < count; ++k) {
        char name[64];
        snprintf(name, sizeof name, "in/%s-%02d.pcx", prefix.c_str(), k);
        inputs.names.push_back(name);
        inputs.contents.push_back(content(k));
        make_fifo(folder / name);
        pcxtest::write_file(folder / "copy.pcx", inputs.contents.back());
        inputs.expected[name] = converted(folder.path(), "copy.pcx");
    }
    return inputs;
}

// Runs the program and feeds its FIFOs, each from its own thread.
pcxtest::Ended run_fed(const pcxtest::Launch& launch, const pcxtest::ScratchFolder& folder,
                       const StreamedInputs& inputs) {
    pcxtest::Process process = pcxtest::start_process(launch);
    std::vector<std::thread> feeders;
    for (size_t k = 0; k < inputs.names.size(); ++k) {
        feeders.emplace_back([&, k] {
            FifoWriter writer(folder / inputs.names[k]);
            if (writer.opened()) writer.write_all(inputs.contents[k]);
        });
    }
    for (std::thread& feeder : feeders) feeder.join();
    return pcxtest::wait_for(process);
}

// --- how many at once ---

TEST(Jobs, UpToNFilesAtOnceInTheOrderOfTheList) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int processors = CPU_COUNT(&allowed);
    const struct {
        const char* name;
        Lines options;
        bool one_processor;
        int at_once;
    } cases[] = {
        {"One", {"--jobs=1"}, false, 1},
        {"Two", {"--jobs=2"}, false, 2},
        {"MoreThanFiles", {"--jobs=9"}, false, 3},
        {"DefaultOnOneProcessor", {}, true, 1},
        {"DefaultOnEveryProcessor", {}, false, std::min(processors, 3)},
    };
    const Bytes streamed[] = {image(colours256, 60, 40, 1), image(rgb, 50, 40, 2), small_image(3)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcxtest::ScratchFolder folder("jobs");
        Lines arguments = {"--output-directory=out"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        for (const char* name : {"f1.pcx", "f2.pcx", "f3.pcx"}) {
            make_fifo(folder / name);
            arguments.push_back(name);
        }
        pcxtest::Launch launch = pcxconv_in(folder.path(), arguments);
        launch.one_processor = c.one_processor;
        // Named temporaries tell which files started.
        launch.environment = {pcxtest::named_temporaries};
        pcxtest::Process process = pcxtest::start_process(launch);
        // A file is started when its temporary output is made; then it
        // waits for its input.
        const auto started = [&] {
            Lines names;
            for (const std::string& name : temporaries_in(folder / "out"))
                names.push_back(name.substr(1, 2));
            std::sort(names.begin(), names.end());
            return names;
        };
        const Lines first_ones = Lines{"f1", "f2", "f3"};
        const Lines expected(first_ones.begin(), first_ones.begin() + c.at_once);
        EXPECT_TRUE(pcxtest::wait_until([&] { return started().size() >= expected.size(); }));
        usleep(200 * 1000);
        EXPECT_EQ(started(), expected);
        // Fed in order, each input lets the next file start.
        for (int k = 0; k < 3; ++k) {
            FifoWriter writer(folder / ("f" + std::to_string(k + 1) + ".pcx"));
            ASSERT_TRUE(writer.opened());
            EXPECT_TRUE(writer.write_all(streamed[k]));
        }
        const pcxtest::Ended ended = pcxtest::wait_for(process);
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_EQ(pcxtest::folder_entries(folder / "out"), (Lines{"f1.ppm", "f2.ppm", "f3.ppm"}));
        for (int k = 0; k < 3; ++k) {
            const std::string name = "g" + std::to_string(k + 1) + ".pcx";
            pcxtest::write_file(folder / name, streamed[k]);
            EXPECT_TRUE(pcxtest::read_file(folder / ("out/f" + std::to_string(k + 1) + ".ppm")) ==
                        converted(folder.path(), name));
        }
    }
}

// Files whose inputs come last to first, all converted at once: their
// messages still come in the order of the list, each file's together,
// also where one has more to say than a conversion collects (the long
// trace, with --verbose) and while it waits for its turn.
TEST(Jobs, MessagesComeInTheOrderOfTheListWhateverEndsFirst) {
    pcxtest::ScratchFolder folder("order");
    pcxtest::make_folders(folder / "in");
    Bytes long_trace;
    for (const Fixture& fixture : fixtures_of_every_kind())
        if (fixture.name == "fx-long-trace.pcx") long_trace = fixture.bytes;
    ASSERT_FALSE(long_trace.empty());
    const struct {
        const char* name;
        Bytes bytes;
    } files[] = {
        {"in/bad.pcx", text_file("not an image\n")},
        {"in/long-trace.pcx", long_trace},
        {"in/cut.pcx", cut(small_image(1), 100)},
        {"in/good.pcx", image(colours256, 30, 20, 2)},
        {"in/also-bad.pcx", text_file("nor this\n")},
    };
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check ? "--check" : "--output-directory");
        pcxtest::remove_tree(folder / "out");
        Lines arguments = {"--verbose", "--trace", "--jobs=5",
                           check ? "--check" : "--output-directory=out"};
        Lines expected;
        for (const auto& file : files) {
            arguments.push_back(file.name);
            pcxtest::write_file(folder / "copy.pcx", file.bytes);
            const Alone single = run_alone(folder.path(), "copy.pcx", {"--verbose"});
            for (const std::string& line : single.messages) {
                std::string labelled = line;
                if (labelled.compare(0, 9, "pcxconv: ") == 0 &&
                    labelled.compare(9, 9, "copy.pcx:") == 0)
                    labelled.erase(9, 10);  // a single run names a file it can't open
                expected.push_back(message(std::string(file.name) + ": " +
                                           labelled.substr(9)));
            }
            unlink((folder / file.name).c_str());
            make_fifo(folder / file.name);
        }
        expected.push_back(summary(3, 5));
        ASSERT_GT(expected.size(), 1500u);
        pcxtest::Process process = pcxtest::start_process(pcxconv_in(folder.path(), arguments));
        for (size_t k = std::size(files); k-- > 0;) {
            FifoWriter writer(folder / files[k].name);
            ASSERT_TRUE(writer.opened()) << files[k].name;
            EXPECT_TRUE(writer.write_all(files[k].bytes));
            writer.close_now();
            usleep(50 * 1000);  // time for the file to end before the next is fed
        }
        const pcxtest::Ended ended = pcxtest::wait_for(process);
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.messages, expected);
    }
}

// --- signals ---

struct SignalCase {
    const char* name;
    int number;
    bool ignored;  // from the start, as nohup and a shell's background jobs have it
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class SignalInTheMiddle : public testing::TestWithParam<SignalCase> {};

// Three large files, the second streamed through a FIFO: the signal comes
// when the first is complete and the second half written.
TEST_P(SignalInTheMiddle, EndsByTheSignalKeepingCompleteOutputsOnly) {
    const SignalCase& c = GetParam();
    pcxtest::ScratchFolder folder("signal");
    const Bytes streamed = wide_image(2);
    pcxtest::write_file(folder / "first.pcx", wide_image(1));
    pcxtest::write_file(folder / "last.pcx", wide_image(3));
    make_fifo(folder / "streamed.pcx");
    pcxtest::Launch launch = pcxconv_in(folder.path(), {"--output-directory=out", "--jobs=1",
                                                        "first.pcx", "streamed.pcx", "last.pcx"});
    if (c.ignored) launch.ignored_signals = {c.number};
    pcxtest::Process process = pcxtest::start_process(launch);

    FifoWriter writer(folder / "streamed.pcx");
    ASSERT_TRUE(writer.opened());
    EXPECT_TRUE(writer.write_all(streamed, 0, streamed.size() / 2));
    EXPECT_TRUE(
        pcxtest::wait_until([&] { return size_under_way(process, folder / "out") > 0; }));
    expect_one_under_way_of_its_kind(process, folder / "out");
    EXPECT_TRUE(pcxtest::path_exists(folder / "out/first.ppm"));
    kill(process.pid, c.number);

    if (c.ignored) {
        EXPECT_TRUE(writer.write_all(streamed, streamed.size() / 2));
        writer.close_now();
        const pcxtest::Ended ended = pcxtest::wait_for(process);
        EXPECT_EQ(ended.signal, 0);
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_EQ(pcxtest::folder_entries(folder / "out"),
                  (Lines{"first.ppm", "last.ppm", "streamed.ppm"}));
        pcxtest::write_file(folder / "streamed-copy.pcx", streamed);
        EXPECT_TRUE(pcxtest::read_file(folder / "out/streamed.ppm") ==
                    converted(folder.path(), "streamed-copy.pcx"));
    } else {
        // Standard error a file, not a terminal: it still says how far the
        // run got, and how to go on.
        const pcxtest::Ended ended = pcxtest::wait_for(process);
        EXPECT_EQ(ended.signal, c.number);
        EXPECT_EQ(ended.messages, Lines{interrupted_message(1, 3, 0)});
        EXPECT_EQ(pcxtest::folder_entries(folder / "out"), Lines{"first.ppm"});
        writer.close_now();

        // The same command with --update goes on from there.
        pcxtest::Launch again = pcxconv_in(folder.path(), {"--output-directory=out", "--jobs=1",
                                                           "first.pcx", "streamed.pcx",
                                                           "last.pcx", "--update"});
        const pcxtest::Ended resumed = run_fed(again, folder, {{"streamed.pcx"}, {streamed}, {}});
        EXPECT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_EQ(resumed.messages, Lines{message("1 of 3 files skipped as up to date")});
        EXPECT_EQ(pcxtest::folder_entries(folder / "out"),
                  (Lines{"first.ppm", "last.ppm", "streamed.ppm"}));
        pcxtest::write_file(folder / "streamed-copy.pcx", streamed);
        EXPECT_TRUE(pcxtest::read_file(folder / "out/streamed.ppm") ==
                    converted(folder.path(), "streamed-copy.pcx"));
    }
    EXPECT_TRUE(pcxtest::read_file(folder / "out/first.ppm") ==
                converted(folder.path(), "first.pcx"));
}

const SignalCase signal_cases[] = {
    {"Interrupt", SIGINT, false},        {"Terminate", SIGTERM, false},
    {"HangUp", SIGHUP, false},           {"IgnoredInterrupt", SIGINT, true},
    {"IgnoredTerminate", SIGTERM, true}, {"IgnoredHangUp", SIGHUP, true},
};

INSTANTIATE_TEST_SUITE_P(Signals, SignalInTheMiddle, testing::ValuesIn(signal_cases),
                         case_name<SignalCase>);

// A check stopped by a signal names the files already done and says how
// many were checked.
TEST(SignalInTheMiddle, ACheckSaysHowManyFilesWereChecked) {
    pcxtest::ScratchFolder folder("signal-check");
    pcxtest::write_file(folder / "bad.pcx", text_file("not an image\n"));
    pcxtest::write_file(folder / "last.pcx", small_image(3));
    make_fifo(folder / "streamed.pcx");
    pcxtest::Process process = pcxtest::start_process(pcxconv_in(
        folder.path(), {"--check", "--jobs=1", "bad.pcx", "streamed.pcx", "last.pcx"}));
    const Bytes streamed = wide_image(2);
    FifoWriter writer(folder / "streamed.pcx");
    ASSERT_TRUE(writer.opened());
    EXPECT_TRUE(writer.write_all(streamed, 0, streamed.size() / 2));
    kill(process.pid, SIGTERM);
    const pcxtest::Ended ended = pcxtest::wait_for(process);
    EXPECT_EQ(ended.signal, SIGTERM);
    EXPECT_EQ(ended.messages,
              (Lines{message("bad.pcx: bad magic number - not a PCX file"),
                     message("interrupted: 1 of 3 files checked, 1 failed")}));
}

// Standard error a pipe nobody reads any more: the run ends as a filter
// whose reader went away, by SIGPIPE, but with no temporary file left; or,
// with SIGPIPE ignored, goes on without its messages.
TEST(BrokenStandardError, EndsBySigpipeLeavingNoTemporaryFile) {
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE as it comes");
        pcxtest::ScratchFolder folder("sigpipe");
        const Bytes streamed = large_image(1);
        make_fifo(folder / "streamed.pcx");
        pcxtest::write_file(folder / "bad.pcx", text_file("not an image"));
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        pcxtest::Launch launch = pcxconv_in(
            folder.path(), {"--output-directory=out", "--jobs=2", "bad.pcx", "streamed.pcx"});
        launch.stderr_fd = ends[1];
        if (ignored) launch.ignored_signals = {SIGPIPE};
        close(ends[0]);
        pcxtest::Process process = pcxtest::start_process(launch);
        close(ends[1]);
        if (ignored) {
            FifoWriter writer(folder / "streamed.pcx");
            EXPECT_TRUE(writer.write_all(streamed));
            writer.close_now();
            const pcxtest::Ended ended = pcxtest::wait_for(process);
            EXPECT_EQ(ended.status, 1);
            EXPECT_EQ(pcxtest::folder_entries(folder / "out"), Lines{"streamed.ppm"});
            pcxtest::write_file(folder / "copy.pcx", streamed);
            EXPECT_TRUE(pcxtest::read_file(folder / "out/streamed.ppm") ==
                        converted(folder.path(), "copy.pcx"));
        } else {
            // The temporary output of the streamed file is there to remove;
            // it never gets its input. (The failure comes first in the
            // list: a later file's message would wait for the streamed one.)
            const pcxtest::Ended ended = pcxtest::wait_for(process);
            EXPECT_EQ(ended.signal, SIGPIPE);
            EXPECT_EQ(pcxtest::folder_entries(folder / "out"), Lines{});
        }
    }
}

// The standard streams closed: no file of the run takes their place.
TEST(ClosedStandardStreams, NoFileOfTheRunTakesTheirPlace) {
    pcxtest::ScratchFolder folder("closed");
    Lines good, mixed = {"--output-directory=out"};
    for (int k = 0; k < 8; ++k) {
        good.push_back("good-" + std::to_string(k) + ".pcx");
        pcxtest::write_file(folder / good.back(), small_image(k + 1));
        mixed.push_back(good.back());
        mixed.push_back("bad.pcx");
    }
    pcxtest::write_file(folder / "bad.pcx", text_file("not an image"));
    Lines good_only = {"--output-directory=out", "--jobs=1"};
    good_only.insert(good_only.end(), good.begin(), good.end());
    Lines bad_lines;
    for (int k = 0; k < 8; ++k)
        bad_lines.push_back(message("bad.pcx: bad magic number - not a PCX file"));
    // Each later bad.pcx clashes with the first.
    for (int k = 1; k < 8; ++k) bad_lines[k] = clash_message("bad.pcx", "out/bad.ppm", "bad.pcx");
    bad_lines.push_back(summary(8, 16));
    std::sort(bad_lines.begin(), bad_lines.end());

    const struct {
        const char* name;
        int closed;
        Lines arguments;
        int status;
        Lines messages;  // sorted
        bool converts;
    } cases[] = {
        {"Input", STDIN_FILENO, mixed, 1, bad_lines, true},
        {"InputAsTheList",
         STDIN_FILENO,
         {"--output-directory=out", "--files-from=-"},
         1,
         {message("can't open the list of files '-': Bad file descriptor")},
         false},
        {"Output", STDOUT_FILENO, good_only, 0, {}, true},
        {"Error", STDERR_FILENO, mixed, 1, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcxtest::remove_tree(folder / "out");
        pcxtest::Launch launch = pcxconv_in(folder.path(), c.arguments);
        launch.closed = {c.closed};
        const pcxtest::Ended ended = pcxtest::run_process(launch);
        EXPECT_EQ(ended.signal, 0);
        EXPECT_EQ(ended.status, c.status);
        Lines messages = ended.messages;
        std::sort(messages.begin(), messages.end());
        EXPECT_EQ(messages, c.messages);
        Lines outputs;
        for (const std::string& name : good) {
            if (!c.converts) continue;
            outputs.push_back(output_name(name));
            EXPECT_TRUE(pcxtest::read_file(folder / ("out/" + outputs.back())) ==
                        converted(folder.path(), name));
        }
        EXPECT_EQ(pcxtest::folder_entries(folder / "out"), outputs);
    }
}

// --- progress on a terminal ---

// A pseudo-terminal in raw mode, so that the bytes the program writes
// arrive as written.
class Terminal {
public:
    Terminal() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        termios mode;
        tcgetattr(slave_, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave_, TCSANOW, &mode);
        fcntl(master_, F_SETFD, FD_CLOEXEC);
    }
    ~Terminal() {
        close_program_side();
        if (master_ >= 0) close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool opened() const { return master_ >= 0; }
    int program_side() const { return slave_; }
    // Once the program has its own copy.
    void close_program_side() {
        if (slave_ >= 0) close(slave_);
        slave_ = -1;
    }

    // Reads what comes until the text has been shown, or the program's
    // side is closed, or the seconds have passed.
    bool read_until(const std::string& text, double seconds = 20) {
        for (int waited = 0; waited < seconds * 100; ++waited) {
            if (!text.empty() && shown_.find(text) != std::string::npos) return true;
            pollfd ready = {master_, POLLIN, 0};
            if (poll(&ready, 1, 10) <= 0) continue;
            char bytes[4096];
            const ssize_t got = read(master_, bytes, sizeof bytes);
            if (got <= 0) return text.empty();  // EIO: the program's side is closed
            shown_.append(bytes, static_cast<size_t>(got));
        }
        return false;
    }

    const std::string& shown() const { return shown_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string shown_;
};

// What a terminal showed, taken apart: the progress line's draws, and the
// lines left once each draw was rubbed out (a carriage return, as many
// spaces, a carriage return), which must come before anything else is
// written and before the program ends.
struct Screen {
    Lines lines;
    Lines draws;
    std::string fault;
};

Screen take_apart(const std::string& shown) {
    Screen screen;
    std::string drawn;  // what the progress line shows now
    size_t at = 0;
    while (at < shown.size() && screen.fault.empty()) {
        if (shown[at] == '\r') {
            const std::string rub_out = "\r" + std::string(drawn.size(), ' ') + "\r";
            if (drawn.empty() || shown.compare(at, rub_out.size(), rub_out) != 0)
                screen.fault = "a carriage return that rubs out no progress line";
            at += rub_out.size();
            drawn.clear();
            continue;
        }
        const size_t end = shown.find_first_of("\r\n", at);
        if (end == std::string::npos) {
            screen.fault = "text left at the end: " + shown.substr(at);
            break;
        }
        if (!drawn.empty())
            screen.fault = "written over the progress line: " + shown.substr(at, end - at);
        if (shown[end] == '\n') {
            screen.lines.push_back(shown.substr(at, end - at));
            at = end + 1;
        } else {
            drawn = shown.substr(at, end - at);
            screen.draws.push_back(drawn);
            at = end;
        }
    }
    return screen;
}

TEST(Progress, ALineOnATerminalOnlyAndNotWithQuiet) {
    const struct {
        const char* name;
        bool terminal;
        Lines options;
        bool progress;
    } cases[] = {
        {"Terminal", true, {}, true},
        {"TerminalQuiet", true, {"--quiet"}, false},
        {"File", false, {}, false},
        {"FileVerbose", false, {"--verbose"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcxtest::ScratchFolder folder("progress");
        pcxtest::write_file(folder / "first.pcx", small_image(1));
        pcxtest::write_file(folder / "last.pcx", small_image(2));
        make_fifo(folder / "middle.pcx");
        Lines arguments = {"--output-directory=out", "--jobs=1", "first.pcx", "middle.pcx",
                           "last.pcx"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        Terminal terminal;
        ASSERT_TRUE(terminal.opened());
        pcxtest::Launch launch = pcxconv_in(folder.path(), arguments);
        if (c.terminal) launch.stderr_fd = terminal.program_side();
        pcxtest::Process process = pcxtest::start_process(launch);
        terminal.close_program_side();

        // While the middle file waits for its input, the first is done.
        EXPECT_TRUE(
            pcxtest::wait_until([&] { return size_under_way(process, folder / "out") >= 0; }));
        if (c.progress) {
            EXPECT_TRUE(terminal.read_until(message("1 of 3 files done, 0 failed")));
        }
        {
            FifoWriter writer(folder / "middle.pcx");
            EXPECT_TRUE(writer.write_all(text_file("not an image")));
        }
        if (c.terminal) terminal.read_until("");
        const pcxtest::Ended ended = pcxtest::wait_for(process);
        EXPECT_EQ(ended.status, 1);

        Lines expected = {message("middle.pcx: bad magic number - not a PCX file"), summary(1, 3)};
        if (c.options == Lines{"--verbose"}) {
            const Alone alone = run_alone(folder.path(), "first.pcx", {"--verbose"});
            expected.clear();
            for (const std::string& line : alone.messages)
                expected.push_back(message("first.pcx: " + line.substr(9)));
            expected.push_back(message("middle.pcx: bad magic number - not a PCX file"));
            for (const std::string& line :
                 run_alone(folder.path(), "last.pcx", {"--verbose"}).messages)
                expected.push_back(message("last.pcx: " + line.substr(9)));
            expected.push_back(summary(1, 3));
            ASSERT_GT(expected.size(), 6u);
        }
        if (!c.terminal) {
            EXPECT_EQ(ended.err.find('\r'), std::string::npos) << "a progress line on a file";
            EXPECT_EQ(ended.messages, expected);
            continue;
        }
        const Screen screen = take_apart(terminal.shown());
        EXPECT_EQ(screen.fault, "");
        EXPECT_EQ(screen.lines, expected);
        if (!c.progress) {
            EXPECT_EQ(terminal.shown().find('\r'), std::string::npos)
                << "a progress line with --quiet";
            continue;
        }
        ASSERT_FALSE(screen.draws.empty());
        EXPECT_NE(std::find(screen.draws.begin(), screen.draws.end(),
                            message("1 of 3 files done, 0 failed")),
                  screen.draws.end());
        unsigned long last_done = 0;
        for (const std::string& draw : screen.draws) {
            unsigned long done = 99, total = 0, failed = 99;
            char rest = 0;
            EXPECT_EQ(sscanf(draw.c_str(), "pcxconv: %lu of %lu files done, %lu failed%c", &done,
                             &total, &failed, &rest),
                      3)
                << draw;
            EXPECT_EQ(total, 3u);
            EXPECT_LE(failed, done);
            EXPECT_LE(last_done, done);
            EXPECT_LE(done, 3u);
            last_done = done;
        }
    }
}

// --- resources that don't grow with the list ---

// Twenty thousand small files under a limit of 32 open descriptors and,
// outside AddressSanitizer, of 64 MiB of address space; peak memory for
// them no more than for a thousand (natively).
TEST(LongLists, NoDescriptorOrMemoryGrowthOverTwentyThousandFiles) {
    constexpr int count = 20000, fewer = 1000;
    pcxtest::ScratchFolder folder("long");
    pcxtest::make_folders(folder / "in");
    const Bytes kinds[] = {image(layouts[0], 7, 3, 1), image(colours256, 5, 4, 2),
                           image(layouts[8], 3, 2, 3)};
    std::string all, first;
    for (int k = 0; k < count; ++k) {
        char name[32];
        snprintf(name, sizeof name, "in/f%05d.pcx", k);
        pcxtest::write_file(folder / name, kinds[k % 3]);
        all += std::string(name) + "\n";
        if (k == fewer - 1) first = all;
    }
    pcxtest::write_file(folder / "all.list", bytes_of(all));
    pcxtest::write_file(folder / "first.list", bytes_of(first));
    std::string expected[3];
    for (int k = 0; k < 3; ++k)
        expected[k] = converted(folder.path(), "in/f0000" + std::to_string(k) + ".pcx");

    const auto run = [&](const std::string& list, const Lines& options) {
        Lines arguments = {"--files-from=" + list};
        arguments.insert(arguments.end(), options.begin(), options.end());
        pcxtest::Launch launch = pcxconv_in(folder.path(), arguments);
        launch.limits = {{RLIMIT_NOFILE, 32}};
        if (!pcxtest::built_with_sanitizer) launch.limits.push_back({RLIMIT_AS, 64 << 20});
        return pcxtest::run_process(launch);
    };
    for (const Lines& options : {Lines{"--output-directory=out"}, Lines{"--check"}}) {
        SCOPED_TRACE(options[0]);
        pcxtest::remove_tree(folder / "out");
        const pcxtest::Ended few = run("first.list", options);
        EXPECT_EQ(few.status, 0) << few.err;
        pcxtest::remove_tree(folder / "out");
        const pcxtest::Ended many = run("all.list", options);
        EXPECT_EQ(many.status, 0);
        EXPECT_EQ(many.err.substr(0, 2000), "");
        // An emulator's own code cache grows with the instructions it has met,
        // and is counted in the peak; the native run checks the program's.
        if (!pcxtest::built_with_sanitizer && !pcxtest::program_emulated) {
            EXPECT_LT(many.peak_kib - few.peak_kib, 1024) << few.peak_kib << " KiB for " << fewer;
        }
        if (options[0] == "--check") continue;
        const Lines outputs = pcxtest::folder_entries(folder / "out");
        ASSERT_EQ(outputs.size(), static_cast<size_t>(count));
        int wrong = 0;
        for (int k = 0; k < count; ++k)
            wrong += pcxtest::read_file(folder / ("out/" + outputs[k])) != expected[k % 3];
        EXPECT_EQ(wrong, 0);
    }
}


// --- hostile limits ---

// A 256-colour image whose data begins with padding bytes of empty runs
// (C0 00), which deliver nothing: a small image of which a pipe has to
// keep that many bytes until its palette comes.
Bytes padded_256(size_t padding, uint32_t seed) {
    const pcxtest::Header header = pcxtest::make_header(16, 8, 8, 1);
    Bytes file = pcxtest::encode_header(header);
    for (size_t k = 0; k < padding / 2; ++k) file.insert(file.end(), {0xC0, 0x00});
    const Bytes data =
        pcxtest::encode_rle(pcxtest::sample_bytes(pcxtest::decoded_size(header), seed));
    file.insert(file.end(), data.begin(), data.end());
    file.push_back(12);
    const Bytes palette = pcxtest::sample_bytes(768, seed + 1);
    file.insert(file.end(), palette.begin(), palette.end());
    return file;
}

// The program under `ulimit -n LIMIT`, set by the shell.
void with_descriptor_limit(pcxtest::Launch& launch, int limit) {
    const Lines shell = {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$@\"",
                         "sh"};
    launch.command.insert(launch.command.begin(), shell.begin(), shell.end());
}

// 16 jobs asked for under a limit of 32 open descriptors: no file fails
// for want of one. The inputs are pipes, all held open at once, and every
// other one a 256-colour image that keeps its data in a temporary file.
TEST(HostileLimits, FewDescriptorsFailNoFile) {
    pcxtest::ScratchFolder folder("descriptors");
    pcxtest::make_folders(folder / "in");
    const StreamedInputs inputs = streamed_inputs(folder, "streamed", 20, [](int k) {
        return k % 2 == 0 ? padded_256((size_t{13} << 18) + 2 * k, k) : image(rgb, 30, 20, k);
    });
    Lines names = inputs.names;
    std::map<std::string, std::string> expected = inputs.expected;
    for (int k = 0; k < 10; ++k) {
        const std::string name = "in/file-" + std::to_string(k) + ".pcx";
        pcxtest::write_file(folder / name, image(colours256, 20, 10, 60 + k));
        names.push_back(name);
        expected[name] = converted(folder.path(), name);
    }

    const struct {
        const char* name;
        Lines options;
        std::string outputs;  // where the outputs go, below the folder
    } cases[] = {
        {"Outputs", {"--output-directory=out"}, "out/"},
        {"Check", {"--check"}, ""},
        {"OutputsInFolders", {"--output-directory=out", "--parents"}, "out/in/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcxtest::remove_tree(folder / "out");
        Lines arguments = c.options;
        arguments.push_back("--jobs=16");
        arguments.insert(arguments.end(), names.begin(), names.end());
        pcxtest::Launch launch = pcxconv_in(folder.path(), arguments);
        with_descriptor_limit(launch, 32);
        const pcxtest::Ended ended = run_fed(launch, folder, inputs);
        EXPECT_EQ(ended.status, 0);
        EXPECT_EQ(ended.messages, Lines{});
        if (c.outputs.empty()) continue;
        for (const std::string& name : names) {
            EXPECT_TRUE(pcxtest::read_file(folder / (c.outputs + output_name(name))) ==
                        expected[name])
                << name;
        }
        EXPECT_EQ(temporaries_in(folder / c.outputs), Lines{});
    }
}

// 16 jobs asked for under a limit on memory: no file fails for want of
// it. Each input keeps almost 3 MiB from its pipe in memory.
TEST(HostileLimits, LittleMemoryFailsNoFile) {
    if (pcxtest::built_with_sanitizer || pcxtest::program_emulated)
        GTEST_SKIP() << "the sanitizer's or the emulator's own memory counts in the limit";
    pcxtest::ScratchFolder folder("memory");
    pcxtest::make_folders(folder / "in");
    const StreamedInputs inputs = streamed_inputs(folder, "kept", 16, [](int k) {
        return padded_256((size_t{23} << 17) + 2 * k, k);
    });
    const struct {
        const char* name;
        int resource;
        rlim_t limit;
    } cases[] = {
        {"AddressSpace", RLIMIT_AS, rlim_t{64} << 20},
        {"Data", RLIMIT_DATA, rlim_t{48} << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcxtest::remove_tree(folder / "out");
        Lines arguments = {"--output-directory=out", "--jobs=16"};
        arguments.insert(arguments.end(), inputs.names.begin(), inputs.names.end());
        pcxtest::Launch launch = pcxconv_in(folder.path(), arguments);
        launch.limits = {{c.resource, c.limit}};
        const pcxtest::Ended ended = run_fed(launch, folder, inputs);
        EXPECT_EQ(ended.status, 0);
        EXPECT_EQ(ended.messages, Lines{});
        for (const std::string& name : inputs.names) {
            EXPECT_TRUE(pcxtest::read_file(folder / ("out/" + output_name(name))) ==
                        inputs.expected.at(name))
                << name;
        }
    }
}

long threads_of(pid_t pid) {
    const std::string status = pcxtest::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 9, nullptr, 10);
}

// --jobs far beyond reason over many files starts no thread for each.
TEST(HostileLimits, AHugeJobCountStartsAFewHundredWorkersAtMost) {
    constexpr int count = 300;
    pcxtest::ScratchFolder folder("huge-jobs");
    pcxtest::make_folders(folder / "in");
    Lines arguments = {"--output-directory=out", "--jobs=100000"};
    for (int k = 0; k < count; ++k) {
        char name[32];
        snprintf(name, sizeof name, "in/f%03d.pcx", k);
        make_fifo(folder / name);
        arguments.push_back(name);
    }
    pcxtest::Process process = pcxtest::start_process(pcxconv_in(folder.path(), arguments));
    // Each worker started holds an output under way and waits for its input.
    size_t started = 0;
    for (int unchanged = 0; unchanged < 5;) {
        usleep(100 * 1000);
        const size_t now = outputs_under_way(process, folder / "out").size();
        unchanged = now == started && now > 0 ? unchanged + 1 : 0;
        started = now;
    }
    EXPECT_LE(started, 256u);
    // Beside the workers: the main thread, the one that waits for signals,
    // and one a sanitizer may have started.
    EXPECT_LE(threads_of(process.pid), static_cast<long>(started) + 3);
    const Bytes small = small_image(1);
    for (int k = 0; k < count; ++k) {
        char name[32];
        snprintf(name, sizeof name, "in/f%03d.pcx", k);
        FifoWriter writer(folder / name);
        ASSERT_TRUE(writer.opened()) << name;
        EXPECT_TRUE(writer.write_all(small));
    }
    const pcxtest::Ended ended = pcxtest::wait_for(process);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(pcxtest::folder_entries(folder / "out").size(), static_cast<size_t>(count));
}

// A line of /proc/PID/status in KiB ("VmSize:"), or -1.
long status_kib(pid_t pid, const std::string& field) {
    const std::string status = pcxtest::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\n" + field);
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 1 + field.size(), nullptr, 10);
}

// A run over `count` FIFOs, as many jobs asked for: how many workers it
// started (its threads but the main one and the signals' one) and its
// address space once they all wait for their inputs; then they are fed.
struct JobsStarted {
    long workers = -1;
    long address_space_kib = -1;
    pcxtest::Ended ended;
};

JobsStarted jobs_started(const pcxtest::ScratchFolder& folder, const Lines& options, int count,
                         const std::function<void(pcxtest::Launch&)>& limit) {
    pcxtest::remove_tree(folder / "in");
    pcxtest::remove_tree(folder / "out");
    pcxtest::make_folders(folder / "in");
    Lines arguments = options;
    arguments.push_back("--jobs=" + std::to_string(count));
    Lines names;
    for (int k = 0; k < count; ++k) {
        names.push_back("in/j-" + std::to_string(100 + k) + ".pcx");
        make_fifo(folder / names.back());
        arguments.push_back(names.back());
    }
    pcxtest::Launch launch = pcxconv_in(folder.path(), arguments);
    limit(launch);
    pcxtest::Process process = pcxtest::start_process(launch);
    JobsStarted started;
    long threads = 0;
    // The main thread, the signals' one and a worker at least, then no
    // more for half a second.
    for (int unchanged = 0, tries = 0; unchanged < 5 && tries < 300; ++tries) {
        usleep(100 * 1000);
        const long now = threads_of(process.pid);
        unchanged = now == threads && now >= 3 ? unchanged + 1 : 0;
        threads = now;
    }
    started.workers = threads - 2;
    started.address_space_kib = status_kib(process.pid, "VmSize:");
    const Bytes small = small_image(1);
    for (const std::string& name : names) {
        FifoWriter writer(folder / name);
        EXPECT_TRUE(writer.opened()) << name;
        EXPECT_TRUE(writer.write_all(small));
    }
    started.ended = pcxtest::wait_for(process);
    EXPECT_EQ(started.ended.status, 0) << started.ended.err;
    return started;
}

// The jobs that fit under `ulimit -n`, as the manual counts them: what
// the limit leaves after the run's own descriptors (the three standard
// ones, two for the list of names, one for DIR unless --check) and two
// kept free, three for each job, four with --parents.
TEST(HostileLimits, JobsUnderADescriptorLimitAreThoseTheManualCounts) {
    if (pcxtest::built_with_sanitizer || pcxtest::program_emulated)
        GTEST_SKIP() << "the sanitizer's or the emulator's own descriptors count too";
    pcxtest::ScratchFolder folder("descriptor-jobs");
    const struct {
        const char* name;
        Lines options;
        int held;      // by the run itself
        int each;      // by each job
    } cases[] = {
        {"Outputs", {"--output-directory=out"}, 6, 3},
        {"Check", {"--check"}, 5, 3},
        {"Parents", {"--output-directory=out", "--parents"}, 6, 4},
    };
    for (const auto& c : cases) {
        for (const int limit : {30, 31, 32, 33}) {
            SCOPED_TRACE(std::string(c.name) + ", ulimit -n " + std::to_string(limit));
            const JobsStarted started = jobs_started(
                folder, c.options, 12,
                [&](pcxtest::Launch& launch) { with_descriptor_limit(launch, limit); });
            EXPECT_EQ(started.workers, (limit - c.held - 2) / c.each);
        }
    }
}

// The jobs that fit under `ulimit -v`, as the manual counts them: what the
// limit leaves beyond the address space the run has when it starts its
// jobs, 9 MiB and a little over 64 KiB for each. That address space is
// measured from runs of one and two jobs, each of which adds what a job
// really takes; the limits lie half a job's share past a whole number of
// jobs.
TEST(HostileLimits, JobsUnderAnAddressSpaceLimitAreThoseTheManualCounts) {
    if (pcxtest::built_with_sanitizer || pcxtest::program_emulated)
        GTEST_SKIP() << "the sanitizer's or the emulator's own memory counts in the limit";
    pcxtest::ScratchFolder folder("memory-jobs");
    const auto no_limit = [](pcxtest::Launch&) {};
    const Lines options = {"--output-directory=out"};
    const long one = jobs_started(folder, options, 1, no_limit).address_space_kib;
    const long two = jobs_started(folder, options, 2, no_limit).address_space_kib;
    ASSERT_GT(one, 0);
    ASSERT_GT(two, one);
    const long before_jobs = one - (two - one);
    const long each = 9 * 1024 + 65;
    for (const int jobs : {2, 3, 5}) {
        SCOPED_TRACE(std::to_string(jobs) + " jobs");
        const rlim_t limit = static_cast<rlim_t>(before_jobs + jobs * each + each / 2) << 10;
        const JobsStarted started = jobs_started(
            folder, options, 12,
            [&](pcxtest::Launch& launch) { launch.limits = {{RLIMIT_AS, limit}}; });
        EXPECT_EQ(started.workers, jobs);
    }
}

// Under `ulimit -f`, the output that reaches the limit fails alone, as on
// a full disk; a single run still ends by the signal, as it always has.
TEST(HostileLimits, AFileSizeLimitFailsOnlyTheFileThatReachesIt) {
    pcxtest::ScratchFolder folder("file-size");
    pcxtest::make_folders(folder / "in");
    const Lines names = {"in/first.pcx", "in/too-large.pcx", "in/last.pcx"};
    pcxtest::write_file(folder / names[0], small_image(1));
    pcxtest::write_file(folder / names[1], wide_image(2));
    pcxtest::write_file(folder / names[2], image(colours256, 30, 20, 3));
    // The smaller limit is below what the list of names takes on disk at
    // first, were it laid out for many names from the start.
    for (const rlim_t limit : {rlim_t{512} << 10, rlim_t{64} << 10}) {
        for (const char* jobs : {"--jobs=1", "--jobs=2"}) {
            SCOPED_TRACE(std::string(jobs) + ", limit " + std::to_string(limit));
            pcxtest::remove_tree(folder / "out");
            Lines arguments = {"--output-directory=out", jobs};
            arguments.insert(arguments.end(), names.begin(), names.end());
            pcxtest::Launch launch = pcxconv_in(folder.path(), arguments);
            launch.limits = {{RLIMIT_FSIZE, limit}};
            const pcxtest::Ended ended = pcxtest::run_process(launch);
            EXPECT_EQ(ended.signal, 0);
            EXPECT_EQ(ended.status, 1);
            EXPECT_EQ(ended.messages,
                      (Lines{message("in/too-large.pcx: error writing out/too-large.ppm: "
                                     "File too large"),
                             summary(1, 3)}));
            EXPECT_EQ(pcxtest::folder_entries(folder / "out"), (Lines{"first.ppm", "last.ppm"}));
            for (const std::string& name : {names[0], names[2]}) {
                EXPECT_TRUE(pcxtest::read_file(folder / ("out/" + output_name(name))) ==
                            converted(folder.path(), name));
            }
        }
    }
    pcxtest::Launch alone = pcxconv_in(folder.path(), {names[1]});
    alone.stdout_path = folder / "alone.ppm";
    alone.limits = {{RLIMIT_FSIZE, rlim_t{512} << 10}};
    EXPECT_EQ(pcxtest::run_process(alone).signal, SIGXFSZ);
}

// --- temporary outputs ---

// A link and a file planted under the names the next temporary outputs
// would have are neither followed, nor written, nor removed.
TEST(TemporaryOutputs, NamesPlantedWhereOnesAreAboutToBeMadeAreLeftAlone) {
    pcxtest::ScratchFolder folder("planted");
    const Bytes first = large_image(1);
    make_fifo(folder / "first.pcx");
    pcxtest::write_file(folder / "second.pcx", small_image(2));
    pcxtest::write_file(folder / "victim", text_file("the victim\n"));
    pcxtest::Launch launch = pcxconv_in(
        folder.path(), {"--output-directory=out", "--jobs=1", "first.pcx", "second.pcx"});
    launch.environment = {pcxtest::named_temporaries};
    pcxtest::Process process = pcxtest::start_process(launch);

    // .first.ppm.pcxconv-PID-0-0 tells the process's number; the second
    // file's output would be made next, as -1, then -2.
    Lines made;
    EXPECT_TRUE(pcxtest::wait_until([&] { return !(made = temporaries_in(folder / "out")).empty(); }));
    ASSERT_EQ(made.size(), 1u);
    const std::string own = made[0];
    ASSERT_EQ(own.compare(0, temporary_prefix("first.ppm").size(), temporary_prefix("first.ppm")),
              0);
    ASSERT_EQ(own.compare(own.size() - 4, 4, "-0-0"), 0) << own;
    const std::string process_part = own.substr(temporary_prefix("first.ppm").size(),
                                                own.size() - 4 - temporary_prefix("first.ppm").size());
    const std::string link = temporary_prefix("second.ppm") + process_part + "-0-1";
    const std::string file = temporary_prefix("second.ppm") + process_part + "-0-2";
    ASSERT_EQ(symlink("../victim", (folder / ("out/" + link)).c_str()), 0);
    pcxtest::write_file(folder / ("out/" + file), text_file("planted\n"));
    {
        FifoWriter writer(folder / "first.pcx");
        ASSERT_TRUE(writer.opened());
        EXPECT_TRUE(writer.write_all(first));
    }
    const pcxtest::Ended ended = pcxtest::wait_for(process);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(pcxtest::read_file(folder / "victim"), "the victim\n");
    EXPECT_EQ(pcxtest::read_file(folder / ("out/" + file)), "planted\n");
    char target[64];
    const ssize_t length = readlink((folder / ("out/" + link)).c_str(), target, sizeof target);
    EXPECT_EQ(length >= 0 ? std::string(target, static_cast<size_t>(length)) : "", "../victim");
    EXPECT_EQ(pcxtest::folder_entries(folder / "out"),
              (Lines{link, file, "first.ppm", "second.ppm"}));
    struct stat info;
    ASSERT_EQ(lstat((folder / "out/second.ppm").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_TRUE(pcxtest::read_file(folder / "out/second.ppm") ==
                converted(folder.path(), "second.pcx"));
    pcxtest::write_file(folder / "first-copy.pcx", first);
    EXPECT_TRUE(pcxtest::read_file(folder / "out/first.ppm") ==
                converted(folder.path(), "first-copy.pcx"));
}

// A run killed outright (SIGKILL) with two outputs half written, one new
// and one that would replace an older output: where the file system has
// unnamed files nothing of them is left, and the older output stays; the
// named way leaves its temporaries behind, as no signal that can be
// caught does.
TEST(TemporaryOutputs, AKilledRunLeavesNoTemporaryWhereUnnamedFilesAre) {
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "named way forced" : "as the file system allows");
        pcxtest::ScratchFolder folder("killed");
        pcxtest::make_folders(folder / "out");
        pcxtest::write_file(folder / "out/older.ppm", text_file("older\n"));
        const Bytes streamed = wide_image(1);
        make_fifo(folder / "new.pcx");
        make_fifo(folder / "older.pcx");
        pcxtest::Launch launch = pcxconv_in(
            folder.path(), {"--output-directory=out", "--jobs=2", "new.pcx", "older.pcx"});
        if (forced) launch.environment = {pcxtest::named_temporaries};
        pcxtest::Process process = pcxtest::start_process(launch);
        FifoWriter first(folder / "new.pcx"), second(folder / "older.pcx");
        ASSERT_TRUE(first.opened() && second.opened());
        EXPECT_TRUE(first.write_all(streamed, 0, streamed.size() / 2));
        EXPECT_TRUE(second.write_all(streamed, 0, streamed.size() / 2));
        EXPECT_TRUE(pcxtest::wait_until([&] {
            const std::vector<off_t> sizes = outputs_under_way(process, folder / "out");
            return sizes.size() == 2 && sizes[0] > 0 && sizes[1] > 0;
        }));
        ASSERT_EQ(kill(process.pid, SIGKILL), 0);
        const pcxtest::Ended ended = pcxtest::wait_for(process);
        EXPECT_EQ(ended.signal, SIGKILL);
        EXPECT_EQ(pcxtest::read_file(folder / "out/older.ppm"), "older\n");
        const Lines left = temporaries_in(folder / "out");
        if (!forced && pcxtest::program_makes_unnamed_files(folder / "out")) {
            EXPECT_EQ(pcxtest::folder_entries(folder / "out"), Lines{"older.ppm"});
        } else {
            ASSERT_EQ(left.size(), 2u);
            EXPECT_EQ(left[0].compare(0, temporary_prefix("new.ppm").size(),
                                      temporary_prefix("new.ppm")), 0) << left[0];
            EXPECT_EQ(left[1].compare(0, temporary_prefix("older.ppm").size(),
                                      temporary_prefix("older.ppm")), 0) << left[1];
        }
    }
}

// The list of names can't be read back while two files are converted (its
// temporary file is emptied from outside): the run starts no more files,
// the one under way is finished, and nothing temporary stays behind.
TEST(TemporaryOutputs, AListThatCantBeReadBackStopsTheRunCleanly) {
    pcxtest::ScratchFolder folder("list-lost");
    // Long names, so that the list passes its first read-ahead soon.
    const std::string deep = "in/" + std::string(200, 'd');
    pcxtest::make_folders(folder / deep);
    const Bytes held = large_image(1), small = small_image(2);
    make_fifo(folder / "first.pcx");
    make_fifo(folder / "held.pcx");
    std::string list = "first.pcx\nheld.pcx\n";
    constexpr int count = 2000;
    for (int k = 0; k < count; ++k) {
        const std::string name = deep + "/f" + std::to_string(k) + ".pcx";
        pcxtest::write_file(folder / name, small);
        list += name + "\n";
    }
    pcxtest::write_file(folder / "names.list", bytes_of(list));
    pcxtest::Process process = pcxtest::start_process(pcxconv_in(
        folder.path(), {"--output-directory=out", "--jobs=2", "--files-from=names.list"}));
    EXPECT_TRUE(pcxtest::wait_until(
        [&] { return outputs_under_way(process, folder / "out").size() == 2; }));

    // The list's log is the program's deleted temporary file that holds the names.
    const std::string descriptors = "/proc/" + std::to_string(process.pid) + "/fd";
    int emptied = 0;
    for (const std::string& fd : pcxtest::folder_entries(descriptors)) {
        char target[4096];
        const ssize_t length =
            readlink((descriptors + "/" + fd).c_str(), target, sizeof target - 1);
        if (length < 0 || std::string(target, static_cast<size_t>(length)).find("(deleted)") ==
                              std::string::npos)
            continue;
        const std::string content = pcxtest::read_file(descriptors + "/" + fd);
        if (content.find("held.pcx") == std::string::npos) continue;
        const int writable = open((descriptors + "/" + fd).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writable, 0);
        EXPECT_EQ(ftruncate(writable, 0), 0);
        close(writable);
        ++emptied;
    }
    ASSERT_EQ(emptied, 1);

    // The first file done, its worker goes on through the list and fails
    // past what it read ahead; the held file is still being converted.
    {
        FifoWriter writer(folder / "first.pcx");
        ASSERT_TRUE(writer.opened());
        EXPECT_TRUE(writer.write_all(small));
    }
    const std::string lost =
        message("can't keep the list of files in a temporary file (reading): Input/output error");
    EXPECT_TRUE(pcxtest::wait_until(
        [&] { return pcxtest::read_file(process.err_path).find(lost) != std::string::npos; }));
    {
        FifoWriter writer(folder / "held.pcx");
        EXPECT_TRUE(writer.opened()) << "the run ended before the held file was done";
        if (writer.opened()) {
            EXPECT_TRUE(writer.write_all(held));
        }
    }
    const pcxtest::Ended ended = pcxtest::wait_for(process);
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(temporaries_in(folder / "out"), Lines{});
    const size_t converted_count = pcxtest::folder_entries(folder / "out").size();
    EXPECT_GT(converted_count, 10u);
    EXPECT_LT(converted_count, static_cast<size_t>(count));
    const int not_started = count + 2 - static_cast<int>(converted_count);
    EXPECT_EQ(ended.messages,
              (Lines{lost, message(std::to_string(not_started) + " of " + std::to_string(count + 2) +
                                   " files failed (" + std::to_string(not_started) +
                                   " of them not started)")}));
    pcxtest::write_file(folder / "held-copy.pcx", held);
    EXPECT_TRUE(pcxtest::read_file(folder / "out/held.ppm") ==
                converted(folder.path(), "held-copy.pcx"));
}

// --- labels ---

bool holds_control_character(const std::string& text) {
    for (size_t k = 0; k < text.size(); ++k) {
        const auto byte = static_cast<unsigned char>(text[k]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return true;
        if (byte == 0xC2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[k + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// Each label names one file only, and no line holds a control character,
// in the label or in the message behind it.
TEST(Labels, NameExactlyOneFileAndHoldNoControlCharacter) {
    pcxtest::ScratchFolder folder("labels");
    pcxtest::make_folders(folder / "in");
    for (const char* name : {"in/new\nline.pcx", "in/new\\nline.pcx", "in/\x1b[31mred.pcx",
                             "in/\xc2\x9b" "2Jclear.pcx", "in/back\\slash.pcx"})
        pcxtest::write_file(folder / name, text_file("not an image"));
    pcxtest::write_file(folder / "in/good\tone.pcx", small_image(1));
    // A list written with CRLF line ends.
    pcxtest::write_file(folder / "crlf.list", text_file("in/good\tone.pcx\r\n"));
    const std::string bad_magic = ": bad magic number - not a PCX file";
    const struct {
        const char* name;
        Lines arguments;
        Lines messages;
    } cases[] = {
        {"Files",
         {"--output-directory=out", "in/new\nline.pcx", "in/new\\nline.pcx", "in/\x1b[31mred.pcx",
          "in/\xc2\x9b" "2Jclear.pcx", "in/back\\slash.pcx", "--files-from=crlf.list"},
         {message("in/\\x1b[31mred.pcx" + bad_magic),
          message("in/\\xc2\\x9b2Jclear.pcx" + bad_magic),
          message("in/back\\\\slash.pcx" + bad_magic),
          message("in/good\\tone.pcx\\r: can't open input file: No such file or directory"),
          message("the names in the list of files 'crlf.list' end in a carriage return (Windows "
                  "line endings), taken as part of each name: give the list Unix line endings "
                  "(dos2unix)"),
          message("in/new\\\\nline.pcx" + bad_magic), message("in/new\\nline.pcx" + bad_magic),
          summary(6, 6)}},
        {"TheRunsOwnMessages",
         {"--output-directory=out", "--files-from=missing\r\x1b.list"},
         {message("can't open the list of files 'missing\\r\\x1b.list': No such file or "
                  "directory")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pcxtest::Ended ended = pcxtest::run_process(pcxconv_in(folder.path(), c.arguments));
        EXPECT_EQ(ended.status, 1);
        EXPECT_FALSE(holds_control_character(ended.err)) << ended.err;
        Lines messages = ended.messages, expected = c.messages;
        std::sort(messages.begin(), messages.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(messages, expected);
    }
}


// --- --update ---

void set_modified(const std::string& path, const timespec& time) {
    const timespec times[2] = {time, time};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

timespec later_by(timespec time, long nanoseconds) {
    time.tv_nsec += nanoseconds;
    while (time.tv_nsec < 0) {
        time.tv_nsec += 1000 * 1000 * 1000;
        --time.tv_sec;
    }
    while (time.tv_nsec >= 1000 * 1000 * 1000) {
        time.tv_nsec -= 1000 * 1000 * 1000;
        ++time.tv_sec;
    }
    return time;
}

// A file whose output is there and not older than it is skipped, to the
// nanosecond; the others are converted, and the last line counts both.
TEST(Update, SkipsAFileWhoseOutputIsNotOlderThanIt) {
    pcxtest::ScratchFolder folder("update");
    pcxtest::make_folders(folder / "in");
    pcxtest::make_folders(folder / "out");
    const timespec input_time = {1700000000, 500000000};
    const struct {
        const char* name;
        bool output_there;
        long output_later_by;  // nanoseconds
        bool skipped;
    } files[] = {
        {"newer", true, 1000 * 1000 * 1000, true},
        {"same-time", true, 0, true},
        {"a-nanosecond-newer", true, 1, true},
        {"a-nanosecond-older", true, -1, false},
        {"older", true, -60L * 1000 * 1000 * 1000, false},
        {"no-output", false, 0, false},
    };
    Lines names;
    uint32_t seed = 1;
    for (const auto& file : files) {
        names.push_back(std::string("in/") + file.name + ".pcx");
        pcxtest::write_file(folder / names.back(), small_image(seed++));
        set_modified(folder / names.back(), input_time);
        if (!file.output_there) continue;
        const std::string output = folder / ("out/" + output_name(names.back()));
        pcxtest::write_file(output, text_file("older output\n"));
        set_modified(output, later_by(input_time, file.output_later_by));
    }
    pcxtest::write_file(folder / "in/bad.pcx", text_file("not an image"));

    const struct {
        const char* name;
        Lines options;
        bool with_bad;
        Lines messages;
    } runs[] = {
        {"AllGood", {}, false, {message("3 of 6 files skipped as up to date")}},
        {"Quiet", {"--quiet"}, false, {}},
        {"WithAFailure",
         {},
         true,
         {message("in/bad.pcx: bad magic number - not a PCX file"),
          message("2 of 8 files failed (3 skipped as up to date)")}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        // The outputs as they were before each run.
        for (size_t k = 0; k < names.size(); ++k) {
            const std::string output = folder / ("out/" + output_name(names[k]));
            if (!files[k].output_there) {
                unlink(output.c_str());
                continue;
            }
            pcxtest::write_file(output, text_file("older output\n"));
            set_modified(output, later_by(input_time, files[k].output_later_by));
        }
        Lines arguments = {"--output-directory=out", "--update", "--jobs=2"};
        arguments.insert(arguments.end(), run.options.begin(), run.options.end());
        arguments.insert(arguments.end(), names.begin(), names.end());
        if (run.with_bad) arguments.push_back("in/bad.pcx");
        if (run.with_bad) {
            // The same file again: its clash fails it whatever --update finds.
            arguments.push_back("in/newer.pcx");
        }
        const pcxtest::Ended ended = pcxtest::run_process(pcxconv_in(folder.path(), arguments));
        Lines expected = run.messages;
        if (run.with_bad)
            expected.insert(expected.begin() + 1,
                            clash_message("in/newer.pcx", "out/newer.ppm", "in/newer.pcx"));
        Lines messages = ended.messages;
        std::sort(messages.begin(), messages.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(messages, expected);
        EXPECT_EQ(ended.status, run.with_bad ? 1 : 0);
        for (size_t k = 0; k < names.size(); ++k) {
            SCOPED_TRACE(names[k]);
            const std::string output = folder / ("out/" + output_name(names[k]));
            if (files[k].skipped)
                EXPECT_EQ(pcxtest::read_file(output), "older output\n");
            else
                EXPECT_TRUE(pcxtest::read_file(output) == converted(folder.path(), names[k]));
        }
    }
}

// A symbolic link at the output's name is not an output, however new the
// file it leads to: the file is converted, the link replaced by the
// output, and the file it led to left alone.
TEST(Update, ALinkAtTheOutputsNameIsNoOutput) {
    pcxtest::ScratchFolder folder("update-link");
    pcxtest::make_folders(folder / "in");
    pcxtest::make_folders(folder / "out");
    const timespec input_time = {1700000000, 0};
    pcxtest::write_file(folder / "in/x.pcx", small_image(1));
    set_modified(folder / "in/x.pcx", input_time);
    pcxtest::write_file(folder / "elsewhere.txt", text_file("not an image\n"));
    set_modified(folder / "elsewhere.txt", later_by(input_time, 60L * 1000 * 1000 * 1000));
    ASSERT_EQ(symlink("../elsewhere.txt", (folder / "out/x.ppm").c_str()), 0);

    const pcxtest::Ended ended = pcxtest::run_process(
        pcxconv_in(folder.path(), {"--output-directory=out", "--update", "in/x.pcx"}));
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.messages, Lines{});
    struct stat info;
    ASSERT_EQ(lstat((folder / "out/x.ppm").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_TRUE(pcxtest::read_file(folder / "out/x.ppm") == converted(folder.path(), "in/x.pcx"));
    EXPECT_EQ(pcxtest::read_file(folder / "elsewhere.txt"), "not an image\n");
}

// An input that is a symbolic link goes by the time of the file it leads
// to, as make has it, not by the link's own.
TEST(Update, AnInputThatIsALinkGoesByItsTargetsTime) {
    pcxtest::ScratchFolder folder("update-input-link");
    pcxtest::make_folders(folder / "in");
    pcxtest::make_folders(folder / "out");
    const timespec output_time = {1700000000, 0};
    const long minute = 60L * 1000 * 1000 * 1000;
    const struct {
        const char* name;
        long target_later_by;  // than the output, in nanoseconds
        long link_later_by;
        bool skipped;
    } files[] = {
        {"target-newer-link-older", minute, -minute, false},
        {"target-older-link-newer", -minute, minute, true},
        {"both-older", -minute, -minute, true},
    };
    Lines arguments = {"--output-directory=out", "--update"};
    uint32_t seed = 1;
    for (const auto& file : files) {
        const std::string target = folder / (std::string("in/") + file.name + ".data");
        const std::string link = std::string("in/") + file.name + ".pcx";
        pcxtest::write_file(target, small_image(seed++));
        set_modified(target, later_by(output_time, file.target_later_by));
        ASSERT_EQ(symlink((std::string(file.name) + ".data").c_str(), (folder / link).c_str()), 0);
        set_modified(folder / link, later_by(output_time, file.link_later_by));
        const std::string output = folder / ("out/" + output_name(link));
        pcxtest::write_file(output, text_file("older output\n"));
        set_modified(output, output_time);
        arguments.push_back(link);
    }
    const pcxtest::Ended ended = pcxtest::run_process(pcxconv_in(folder.path(), arguments));
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.messages, Lines{message("2 of 3 files skipped as up to date")});
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const std::string link = std::string("in/") + file.name + ".pcx";
        const std::string output = folder / ("out/" + output_name(link));
        if (file.skipped)
            EXPECT_EQ(pcxtest::read_file(output), "older output\n");
        else
            EXPECT_TRUE(pcxtest::read_file(output) == converted(folder.path(), link));
    }
}

// --- --parents ---

// The outputs keep their files' folders below DIR, whatever the names
// hold: no output lands outside it, and clashes are found on whole names.
TEST(Parents, OutputsKeepTheFoldersOfTheirFiles) {
    pcxtest::ScratchFolder folder("parents");
    char* resolved = realpath(folder.path().c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string absolute = resolved;
    free(resolved);
    for (const char* name : {"work/a/b/x.pcx", "work/c/x.pcx", "work/x.pcx", "work/c/w.pcx",
                             "abs/y.pcx", "outside/z.pcx"}) {
        pcxtest::make_folders((folder / name).substr(0, (folder / name).rfind('/')));
        pcxtest::write_file(folder / name, small_image(static_cast<uint32_t>(strlen(name))));
    }
    const struct {
        std::string input;   // as named, from work/
        std::string output;  // below work/out/, or empty: fails
    } files[] = {
        {"a/b/x.pcx", "a/b/x.ppm"},
        {"c/x.pcx", "c/x.ppm"},
        {"x.pcx", "x.ppm"},
        {"./a/./b/x.pcx", ""},
        {absolute + "/abs/y.pcx", absolute.substr(1) + "/abs/y.ppm"},
        {"../outside/z.pcx", "outside/z.ppm"},
        {"a/../c/w.pcx", "c/w.ppm"},
    };
    Lines arguments = {"--output-directory=out", "--parents", "--jobs=2"};
    for (const auto& file : files) arguments.push_back(file.input);
    const pcxtest::Ended ended = pcxtest::run_process(pcxconv_in(folder / "work", arguments));
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.messages,
              (Lines{clash_message("./a/./b/x.pcx", "out/a/b/x.ppm", "a/b/x.pcx"), summary(1, 7)}));
    for (const auto& file : files) {
        if (file.output.empty()) continue;
        SCOPED_TRACE(file.input);
        EXPECT_TRUE(pcxtest::read_file(folder / ("work/out/" + file.output)) ==
                    converted(folder / "work", file.input));
    }
    // Nothing beside the inputs outside the output folder.
    EXPECT_EQ(pcxtest::folder_entries(folder.path()), (Lines{"abs", "outside", "work"}));
    EXPECT_EQ(pcxtest::folder_entries(folder / "outside"), Lines{"z.pcx"});
    EXPECT_EQ(pcxtest::folder_entries(folder / "abs"), Lines{"y.pcx"});
    EXPECT_EQ(pcxtest::folder_entries(folder / "work"), (Lines{"a", "c", "out", "x.pcx"}));
    EXPECT_EQ(pcxtest::folder_entries(folder / "work/out"),
              (Lines{"a", "c", "outside", absolute.substr(1, absolute.find('/', 1) - 1), "x.ppm"}));
}

// A symbolic link or a file in the way of an output's folder inside DIR is
// never followed or replaced: that file fails, and the others convert.
// One planted while the file is converted changes nothing either.
TEST(Parents, AFolderInTheWayIsNeitherFollowedNorReplaced) {
    pcxtest::ScratchFolder folder("parents-planted");
    pcxtest::make_folders(folder / "victim");
    pcxtest::make_folders(folder / "out/d");
    ASSERT_EQ(symlink("../victim", (folder / "out/a").c_str()), 0);
    ASSERT_EQ(symlink("../../victim", (folder / "out/d/e").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (folder / "out/dangling").c_str()), 0);
    pcxtest::write_file(folder / "out/f", text_file("a file\n"));
    for (const char* name : {"a/x.pcx", "d/e/x.pcx", "dangling/x.pcx", "f/x.pcx", "g/h/x.pcx"}) {
        pcxtest::make_folders((folder / name).substr(0, (folder / name).rfind('/')));
        pcxtest::write_file(folder / name, small_image(1));
    }
    pcxtest::make_folders(folder / "s");
    make_fifo(folder / "s/x.pcx");
    const Bytes streamed = large_image(2);

    pcxtest::Process process = pcxtest::start_process(pcxconv_in(
        folder.path(), {"--output-directory=out", "--parents", "--jobs=1", "a/x.pcx", "d/e/x.pcx",
                        "dangling/x.pcx", "f/x.pcx", "g/h/x.pcx", "s/x.pcx"}));
    // The streamed file's output is under way in out/s: someone moves the
    // folder away and plants a link in its place.
    EXPECT_TRUE(
        pcxtest::wait_until([&] { return size_under_way(process, folder / "out/s") >= 0; }));
    ASSERT_EQ(rename((folder / "out/s").c_str(), (folder / "out/s-moved").c_str()), 0);
    ASSERT_EQ(symlink("../victim", (folder / "out/s").c_str()), 0);
    {
        FifoWriter writer(folder / "s/x.pcx");
        ASSERT_TRUE(writer.opened());
        EXPECT_TRUE(writer.write_all(streamed));
    }
    const pcxtest::Ended ended = pcxtest::wait_for(process);
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.messages,
              (Lines{message("a/x.pcx: output folder 'out/a' is a symbolic link: not converted"),
                     message("d/e/x.pcx: output folder 'out/d/e' is a symbolic link: not converted"),
                     message("dangling/x.pcx: output folder 'out/dangling' is a symbolic link: "
                             "not converted"),
                     message("f/x.pcx: can't make the output folder 'out/f': Not a directory"),
                     summary(4, 6)}));
    EXPECT_EQ(pcxtest::folder_entries(folder / "victim"), Lines{});
    EXPECT_EQ(pcxtest::read_file(folder / "out/f"), "a file\n");
    EXPECT_TRUE(pcxtest::read_file(folder / "out/g/h/x.ppm") == converted(folder.path(), "g/h/x.pcx"));
    pcxtest::write_file(folder / "copy.pcx", streamed);
    EXPECT_TRUE(pcxtest::read_file(folder / "out/s-moved/x.ppm") ==
                converted(folder.path(), "copy.pcx"));
    EXPECT_EQ(pcxtest::folder_entries(folder / "out/s-moved"), Lines{"x.ppm"});
}

// Under --parents the temporary output is in the file's own folder below
// DIR: a file that fails, and a run that a signal stops, remove it there.
TEST(Parents, TemporaryOutputsGoFromTheFoldersTheyAreIn) {
    pcxtest::ScratchFolder folder("parents-temporary");
    pcxtest::make_folders(folder / "in/sub");
    const Bytes whole = large_image(1);
    pcxtest::write_file(folder / "in/sub/cut.pcx", cut(whole, whole.size() / 2));
    pcxtest::write_file(folder / "in/good.pcx", small_image(2));
    {
        SCOPED_TRACE("a file that fails");
        const pcxtest::Ended ended = pcxtest::run_process(pcxconv_in(
            folder.path(),
            {"--output-directory=out", "--parents", "--jobs=1", "in/sub/cut.pcx", "in/good.pcx"}));
        EXPECT_EQ(ended.status, 1);
        ASSERT_EQ(ended.messages.size(), 2u);
        EXPECT_EQ(pcxtest::folder_entries(folder / "out/in"), (Lines{"good.ppm", "sub"}));
        EXPECT_EQ(pcxtest::folder_entries(folder / "out/in/sub"), Lines{});
    }
    {
        SCOPED_TRACE("a signal");
        pcxtest::remove_tree(folder / "out");
        make_fifo(folder / "in/sub/streamed.pcx");
        pcxtest::Process process = pcxtest::start_process(pcxconv_in(
            folder.path(), {"--output-directory=out", "--parents", "--jobs=1", "in/good.pcx",
                            "in/sub/streamed.pcx"}));
        FifoWriter writer(folder / "in/sub/streamed.pcx");
        ASSERT_TRUE(writer.opened());
        EXPECT_TRUE(writer.write_all(whole, 0, whole.size() / 2));
        EXPECT_TRUE(pcxtest::wait_until(
            [&] { return size_under_way(process, folder / "out/in/sub") > 0; }));
        expect_one_under_way_of_its_kind(process, folder / "out/in/sub");
        kill(process.pid, SIGTERM);
        const pcxtest::Ended ended = pcxtest::wait_for(process);
        EXPECT_EQ(ended.signal, SIGTERM);
        EXPECT_EQ(pcxtest::folder_entries(folder / "out/in"), (Lines{"good.ppm", "sub"}));
        EXPECT_EQ(pcxtest::folder_entries(folder / "out/in/sub"), Lines{});
    }
}

// --- --fsync ---

const char strace_program[] = "/usr/bin/strace";

// The system calls of a run, as strace saw them, one entry per line.
struct Traced {
    bool possible = false;
    Lines calls;
};

// With descriptor_paths, each descriptor is shown with its path:
// "fsync(5</folder>)".
Traced traced_run(const pcxtest::ScratchFolder& folder, const Lines& arguments,
                  const std::string& calls = "openat,fsync,fdatasync,rename,renameat,renameat2",
                  bool descriptor_paths = false) {
    Traced traced;
    const std::string log = folder / "calls.log";
    pcxtest::Launch launch = pcxconv_in(folder.path(), arguments);
    Lines strace = {strace_program, "-f", "-qq", "-e", "trace=" + calls, "-o", log};
    if (descriptor_paths) strace.push_back("-y");
    launch.command.insert(launch.command.begin(), strace.begin(), strace.end());
    if (pcxtest::built_with_sanitizer) {
        // The leak checker refuses to run under a tracer.
        const char* given = getenv("ASAN_OPTIONS");
        const std::string options = std::string(given ? given : "") + ":detect_leaks=0";
        launch.command.insert(launch.command.begin(), {"/usr/bin/env", "ASAN_OPTIONS=" + options});
    }
    const pcxtest::Ended ended = pcxtest::run_process(launch);
    traced.possible = ended.status == 0 && pcxtest::path_exists(log);
    std::istringstream lines(pcxtest::read_file(log));
    for (std::string line; std::getline(lines, line);) {
        // "PID call(arguments)   = result": the call and its result, one
        // space before the "=".
        const size_t start = line.find_first_not_of(' ', line.find(' '));
        std::string call = start == std::string::npos ? line : line.substr(start);
        const size_t result = call.rfind(" = ");
        const size_t end = result == std::string::npos ? result : call.find_last_not_of(' ', result);
        if (end != std::string::npos) call.erase(end + 1, result - end - 1);
        traced.calls.push_back(call);
    }
    return traced;
}

// Where an output's data went and where it took its name, in a traced
// run: the descriptor it was written through, the folder it was put in,
// and the places of those calls; SIZE_MAX where there was none.
struct Placed {
    std::string file_fd, folder_fd;
    size_t opened = SIZE_MAX, placed = SIZE_MAX;
};

// The argument at index (from 0) of a traced call.
std::string argument_of(const std::string& call, int index) {
    size_t from = call.find('(') + 1;
    for (int k = 0; k < index; ++k) from = call.find(", ", from) + 2;
    return call.substr(from, call.find_first_of(",)", from) - from);
}

// A named temporary renamed to output, or an unnamed file (O_TMPFILE)
// linked to it.
Placed placed_in(const Lines& calls, const std::string& output) {
    Placed found;
    const std::string temporary = "\"" + temporary_prefix(output);
    const std::string name = ", \"" + output + "\"";
    const std::string self = "\"/proc/self/fd/";
    for (size_t k = 0; k < calls.size(); ++k) {
        const std::string& call = calls[k];
        if (call.compare(0, 7, "openat(") == 0 && call.find(temporary) != std::string::npos) {
            found.file_fd = call.substr(call.rfind(" = ") + 3);
            found.opened = k;
        }
        if (call.compare(0, 6, "rename") == 0 && call.find(temporary) != std::string::npos &&
            call.find(name) != std::string::npos) {
            found.folder_fd = argument_of(call, 0);
            found.placed = k;
        }
        if (call.compare(0, 7, "linkat(") == 0 && call.find(self) != std::string::npos &&
            call.find(name) != std::string::npos && call.find(" = 0") != std::string::npos) {
            const size_t at = call.find(self) + self.size();
            found.file_fd = call.substr(at, call.find('"', at) - at);
            found.folder_fd = argument_of(call, 2);
            found.placed = k;
            // The unnamed file it was: the last one made as that descriptor.
            for (size_t j = k; j-- > 0;) {
                if (calls[j].compare(0, 7, "openat(") == 0 &&
                    calls[j].find("O_TMPFILE") != std::string::npos &&
                    calls[j].substr(calls[j].rfind(" = ") + 3) == found.file_fd) {
                    found.opened = j;
                    break;
                }
            }
        }
        if (found.placed != SIZE_MAX) break;
    }
    return found;
}

// With --fsync each output is flushed to disk before it takes its name,
// and its folder after; without, nothing is. Unnamed outputs take no
// other name on the way.
TEST(Fsync, EachOutputIsOnDiskBeforeItsNameAndItsFolderAfter) {
    if (pcxtest::program_emulated) GTEST_SKIP() << "strace would trace the emulator";
    pcxtest::ScratchFolder folder("fsync");
    pcxtest::Launch probe;
    probe.command = {strace_program, "-o", "/dev/null", "/bin/true"};
    if (pcxtest::run_process(probe).status != 0) GTEST_SKIP() << "strace can't trace here";
    pcxtest::make_folders(folder / "in/sub");
    pcxtest::write_file(folder / "in/a.pcx", small_image(1));
    pcxtest::write_file(folder / "in/sub/b.pcx", image(colours256, 20, 10, 2));
    for (const bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "--fsync" : "without --fsync");
        pcxtest::remove_tree(folder / "out");
        Lines arguments = {"--output-directory=out", "--parents", "--jobs=1", "in/a.pcx",
                           "in/sub/b.pcx"};
        if (sync) arguments.push_back("--fsync");
        const Traced traced = traced_run(
            folder, arguments, "openat,fsync,fdatasync,rename,renameat,renameat2,linkat");
        ASSERT_TRUE(traced.possible);
        int syncs = 0;
        bool named = false;
        for (const std::string& call : traced.calls) {
            syncs += call.compare(0, 6, "fsync(") == 0 || call.compare(0, 10, "fdatasync(") == 0;
            named = named || call.find(".pcxconv-") != std::string::npos;
        }
        EXPECT_EQ(named, !pcxtest::program_makes_unnamed_files(folder.path()));
        if (!sync) {
            EXPECT_EQ(syncs, 0);
            continue;
        }
        for (const char* output : {"a.ppm", "b.ppm"}) {
            SCOPED_TRACE(output);
            const Placed placed = placed_in(traced.calls, output);
            ASSERT_NE(placed.opened, SIZE_MAX);
            ASSERT_NE(placed.placed, SIZE_MAX);
            size_t file_synced = SIZE_MAX, folder_synced = SIZE_MAX;
            for (size_t k = placed.opened; k < traced.calls.size(); ++k) {
                const std::string& call = traced.calls[k];
                if (call == "fsync(" + placed.file_fd + ") = 0" && file_synced == SIZE_MAX)
                    file_synced = k;
                if (k > placed.placed && call == "fsync(" + placed.folder_fd + ") = 0" &&
                    folder_synced == SIZE_MAX)
                    folder_synced = k;
            }
            EXPECT_LT(placed.opened, file_synced);
            EXPECT_LT(file_synced, placed.placed);
            EXPECT_NE(folder_synced, SIZE_MAX);
        }
        EXPECT_TRUE(pcxtest::read_file(folder / "out/in/sub/b.ppm") ==
                    converted(folder.path(), "in/sub/b.pcx"));
    }
}

// With --fsync every folder the run makes is put on disk in the folder
// above it, the output folder and the folders above it among them.
TEST(Fsync, EveryFolderMadeIsFlushedIntoTheOneAboveIt) {
    if (pcxtest::program_emulated) GTEST_SKIP() << "strace would trace the emulator";
    pcxtest::ScratchFolder folder("fsync-folders");
    pcxtest::Launch probe;
    probe.command = {strace_program, "-o", "/dev/null", "/bin/true"};
    if (pcxtest::run_process(probe).status != 0) GTEST_SKIP() << "strace can't trace here";
    char* resolved = realpath(folder.path().c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string absolute = resolved;
    free(resolved);
    pcxtest::make_folders(folder / "in/sub");
    pcxtest::write_file(folder / "in/a.pcx", small_image(1));
    pcxtest::write_file(folder / "in/sub/b.pcx", small_image(2));
    const Traced traced = traced_run(folder,
                                     {"--output-directory=made/out", "--parents", "--fsync",
                                      "--jobs=1", "in/a.pcx", "in/sub/b.pcx"},
                                     "mkdir,mkdirat,fsync", true);
    ASSERT_TRUE(traced.possible);
    // Each folder made, and where the folder above it was flushed after.
    std::map<std::string, bool> made;
    for (size_t k = 0; k < traced.calls.size(); ++k) {
        const std::string& call = traced.calls[k];
        if (call.size() < 4 || call.compare(call.size() - 4, 4, " = 0") != 0) continue;
        std::string path;
        if (call.compare(0, 7, "mkdir(\"") == 0) {
            path = absolute + "/" + call.substr(7, call.find('"', 7) - 7);
        } else if (call.compare(0, 8, "mkdirat(") == 0) {
            const size_t open = call.find('<'), close = call.find('>');
            const size_t quote = call.find('"');
            path = call.substr(open + 1, close - open - 1) + "/" +
                   call.substr(quote + 1, call.find('"', quote + 1) - quote - 1);
        } else {
            continue;
        }
        const std::string parent = path.substr(0, path.rfind('/'));
        bool flushed = false;
        for (size_t later = k + 1; later < traced.calls.size() && !flushed; ++later)
            flushed = traced.calls[later].compare(0, 6, "fsync(") == 0 &&
                      traced.calls[later].find("<" + parent + ">") != std::string::npos;
        made[path.substr(absolute.size() + 1)] = flushed;
    }
    EXPECT_EQ(made, (std::map<std::string, bool>{{"made", true},
                                                 {"made/out", true},
                                                 {"made/out/in", true},
                                                 {"made/out/in/sub", true}}));
    EXPECT_TRUE(pcxtest::read_file(folder / "made/out/in/sub/b.ppm") ==
                converted(folder.path(), "in/sub/b.pcx"));
}

// The threads a traced run started.
int threads_started(const Traced& traced) {
    int started = 0;
    for (const std::string& call : traced.calls) {
        if (call.compare(0, 5, "clone") != 0) continue;
        const size_t result = call.rfind(" = ");
        started += result != std::string::npos && atol(call.c_str() + result + 3) > 0;
    }
    return started;
}

// A PNG large enough that a single run compresses it on a second thread
// is compressed on its job's thread alone in a run of many files: the
// threads are the jobs and the one that waits for signals.
TEST(ManyPngs, EachIsCompressedOnItsJobsThreadAlone) {
    if (pcxtest::program_emulated) GTEST_SKIP() << "strace would trace the emulator";
    pcxtest::ScratchFolder folder("png-threads");
    pcxtest::Launch probe;
    probe.command = {strace_program, "-o", "/dev/null", "/bin/true"};
    if (pcxtest::run_process(probe).status != 0) GTEST_SKIP() << "strace can't trace here";
    for (int k = 0; k < 3; ++k)
        pcxtest::write_file(folder / ("large-" + std::to_string(k) + ".pcx"), large_image(k + 1));
    const Traced single = traced_run(folder, {"--format=png", "large-0.pcx"}, "clone,clone3");
    ASSERT_TRUE(single.possible);
    if (threads_started(single) == 0) GTEST_SKIP() << "a single run has one processor here";
    for (const int jobs : {1, 3}) {
        SCOPED_TRACE(std::to_string(jobs) + " jobs");
        pcxtest::remove_tree(folder / "out");
        const Traced many = traced_run(folder,
                                       {"--format=png", "--output-directory=out",
                                        "--jobs=" + std::to_string(jobs), "large-0.pcx",
                                        "large-1.pcx", "large-2.pcx"},
                                       "clone,clone3");
        ASSERT_TRUE(many.possible);
        EXPECT_EQ(threads_started(many), jobs + 1);
        EXPECT_EQ(pcxtest::folder_entries(folder / "out"),
                  (Lines{"large-0.png", "large-1.png", "large-2.png"}));
    }
}

}  // namespace
