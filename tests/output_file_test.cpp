// -o FILE through the binary: the format from FILE's extension or from
// --format, the output renamed into place only once complete, what a
// failure, a signal or an unwritable folder leaves, and the refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "file_tree.h"
#include "pcx_encoder.h"
#include "ppm_reader.h"
#include "process.h"
#include "reference_model.h"
#include "run_program.h"

using pcxtest::Bytes;
using pcxtest::message;
using pcxtest::RunResult;
using Lines = std::vector<std::string>;

namespace {

constexpr int picture_width = 20, picture_height = 250;  // tall enough for the trace

// A 256-colour picture and the pixels it shows.
const Bytes picture_palette = pcxtest::sample_bytes(768, 31);
// One index byte per pixel, so 20 × 250 gives 5000 bytes; the width is widened to size_t before
// the multiply.
const Bytes picture_indices =
    pcxtest::sample_bytes(static_cast<size_t>(picture_width) * picture_height, 32);

// Built fresh on each call from the same constant indices and palette, so the test that writes it
// and the expectations in picture_pixels describe the same image.
Bytes picture() {
    const pcxtest::Header header =
        pcxtest::make_header(picture_width, picture_height, 8, 1, picture_width);
    return pcxtest::encode_pcx(header, picture_indices, picture_width, picture_palette);
}

// The pixels every conversion of picture() must yield, computed from the same indices and palette;
// both the PPM parse and the Pillow reading are compared against these bytes.
Bytes picture_pixels() {
    return pcxtest::palette_pixels(picture_indices, picture_width, picture_height, picture_width,
                                   picture_palette);
}

// True colour, cut off half way: rows are written before it fails.
Bytes cut_picture() {
    // Three planes instead of one, with sample data sized by decoded_size so that the complete
    // file would be valid.
    const pcxtest::Header header = pcxtest::make_header(picture_width, 100, 8, 3, picture_width);
    const Bytes file = pcxtest::encode_pcx(
        header, pcxtest::sample_bytes(pcxtest::decoded_size(header), 33), picture_width);
    // Keeps the first half, rounded down: a file of 2001 bytes keeps 1000. The cast to long makes
    // the iterator offset signed.
    return Bytes(file.begin(), file.begin() + static_cast<long>(file.size() / 2));
}

using pcxtest::shell_quote;

// pcxconv with these arguments, run in folder.
RunResult run_in(const pcxtest::ScratchFolder& folder, const Lines& arguments) {
    // The program is found through the PCXCONV environment variable and runs inside the scratch
    // folder, so relative names like out.png land there.
    std::string command = "cd " + shell_quote(folder.path()) + " && \"$PCXCONV\"";
    // Each argument is quoted on its own, so an empty string, a leading dash or a space reaches
    // the program as one word.
    for (const std::string& argument : arguments) command += " " + shell_quote(argument);
    return pcxtest::run_shell(command);
}

// Takes a copy and sorts it by byte value, so that "OUT.PNG" sorts before "picture.pcx". Expected
// name lists go through it before they are compared with folder_entries.
Lines sorted(Lines names) {
    std::sort(names.begin(), names.end());
    return names;
}

std::string png_signature() {
    // The standard eight-byte PNG signature; it holds no NUL byte, so building the string from the
    // literal keeps all eight bytes.
    return "\x89PNG\r\n\x1a\n";
}

// The pixels of a PNG as Pillow reads them, red, green, blue per pixel;
// empty when it can't.
std::string pillow_rgb(const std::string& png) {
    // The helper script leaves its findings in files beside the PNG, each named after it with a
    // suffix; only .rgb is read here.
    const RunResult read = pcxtest::run_shell(
        "/usr/bin/python3 " + shell_quote(PCXCONV_SOURCE_DIR "/tests/support/read_png.py") + " " +
        shell_quote(png));
    // EXPECT rather than ASSERT, so a failed read still removes the side files and returns
    // whatever .rgb held, possibly nothing.
    EXPECT_EQ(read.status, 0) << read.err;
    const std::string rgb = pcxtest::read_file(png + ".rgb");
    // Every side file is removed so that later folder_entries checks see only the names the test
    // expects.
    for (const char* part : {".mode", ".rgb", ".palette", ".indices", ".rgba", ".padding",
                             ".filters", ".chunks"})
        unlink((png + part).c_str());
    return rgb;
}

// What a conversion of the picture to standard output writes.
std::string converted(const pcxtest::ScratchFolder& folder, const std::string& format) {
    // Standard output with an explicit --format gives the reference bytes that the -o runs must
    // match exactly.
    const RunResult result = run_in(folder, {"--format=" + format, "picture.pcx"});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

TEST(OutputFile, TheFormatComesFromTheExtensionWhateverItsCase) {
    pcxtest::ScratchFolder folder("output-extension");
    pcxtest::write_file(folder / "picture.pcx", picture());
    // Both references are checked first, so a mismatch below points at -o and not at the
    // conversion itself.
    const std::string ppm = converted(folder, "ppm");
    const std::string png = converted(folder, "png");
    ASSERT_EQ(pcxtest::parse_ppm(ppm).pixels, picture_pixels());
    ASSERT_EQ(png.substr(0, 8), png_signature());
    // Case does not matter, and only the last extension counts: "a.b.Png" is PNG, and
    // "picture.pcx.ppm" is PPM despite the .pcx inside it.
    const struct {
        const char* name;
        bool png;
    } cases[] = {
        {"out.png", true}, {"OUT.PNG", true}, {"a.b.Png", true},
        {"out.ppm", false}, {"OUT.PPM", false}, {"picture.pcx.ppm", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The short option, the long one and the single-dash long spelling must all behave the
        // same.
        for (const char* form : {"-o", "--output", "-output"}) {
            SCOPED_TRACE(form);
            const RunResult result = run_in(folder, {form, c.name, "picture.pcx"});
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, "") << "nothing on standard output";
            // The trace of a PPM run, nothing from a PNG one.
            EXPECT_EQ(result.messages.empty(), c.png) << result.err;
            EXPECT_TRUE(pcxtest::read_file(folder / c.name) == (c.png ? png : ppm));
            // Exactly the output and the input are present: no temporary is left behind and
            // nothing is written to standard output.
            EXPECT_EQ(pcxtest::folder_entries(folder.path()), sorted({c.name, "picture.pcx"}));
            if (c.png && std::string(form) == "-o") {
                const std::string rgb = pillow_rgb(folder / c.name);
                EXPECT_TRUE(Bytes(rgb.begin(), rgb.end()) == picture_pixels())
                    << "Pillow reads other pixels";
            }
            // Removed so that the next spelling's folder listing holds only its own output.
            unlink((folder / c.name).c_str());
        }
    }
    // The --output=NAME form, with the value joined to the option by an equals sign.
    const RunResult equals = run_in(folder, {"--output=out.png", "picture.pcx"});
    EXPECT_EQ(equals.status, 0) << equals.err;
    EXPECT_TRUE(pcxtest::read_file(folder / "out.png") == png);
}

TEST(OutputFile, FormatWinsOverTheExtension) {
    pcxtest::ScratchFolder folder("output-format");
    pcxtest::write_file(folder / "picture.pcx", picture());
    const std::string ppm = converted(folder, "ppm");
    const std::string png = converted(folder, "png");
    const struct {
        Lines arguments;
        const char* name;
        bool png;
    } cases[] = {
        {{"--format=png", "-o", "out.ppm"}, "out.ppm", true},
        {{"-o", "out.png", "--format=ppm"}, "out.png", false},
        {{"--format=png", "-o", "out.jpg"}, "out.jpg", true},
        {{"--format=ppm", "-o", "no-extension"}, "no-extension", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lines arguments = c.arguments;
        // The input always comes last, after the options being tested.
        arguments.push_back("picture.pcx");
        const RunResult result = run_in(folder, arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(pcxtest::read_file(folder / c.name) == (c.png ? png : ppm));
        unlink((folder / c.name).c_str());
    }
}

TEST(OutputFile, AnUnknownExtensionFailsAndWritesNothing) {
    pcxtest::ScratchFolder folder("output-unknown");
    pcxtest::write_file(folder / "picture.pcx", picture());
    // Only the final extension of the file's own name counts: "out.png.part" ends in .part,
    // "folder.png/out" has none, and "out." has an empty one.
    for (const char* name : {"out.jpg", "out", "out.png.part", "folder.png/out", "out."}) {
        SCOPED_TRACE(name);
        const RunResult result = run_in(folder, {"-o", name, "picture.pcx"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.messages,
                  Lines{message(std::string("no output format for the name '") + name +
                                "': end it in .ppm, .png or .pcx, or give --format")});
        // A refused name creates nothing at all, neither the file nor any folder.
        EXPECT_EQ(pcxtest::folder_entries(folder.path()), Lines{"picture.pcx"});
    }
}

// Whatever fails, FILE is the older one or is not there, and no temporary
// is left beside it; a complete conversion replaces it.
TEST(OutputFile, AFailedConversionLeavesNoFileAndKeepsTheOlderOne) {
    // Each case runs twice, with and without an older out.png, and the folder must afterwards hold
    // only the inputs, plus out.png when there was an older one or the run completed.
    pcxtest::ScratchFolder folder("output-failure");
    pcxtest::write_file(folder / "picture.pcx", picture());
    pcxtest::write_file(folder / "cut.pcx", cut_picture());
    pcxtest::write_file(folder / "text.pcx", Bytes{'h', 'e', 'l', 'l', 'o'});
    const std::string png = converted(folder, "png");
    const struct {
        const char* name;
        Lines arguments;
        std::string message;  // the last line; empty: it succeeds
    } cases[] = {
        {"NotPcx", {"text.pcx"}, message("bad magic number - not a PCX file")},
        {"CutShort", {"cut.pcx"}, message("unexpected end of file")},
        {"NoInput", {"missing.pcx"}, ""},
        {"BadOption", {"--compression=tiny", "picture.pcx"}, ""},
        {"Complete", {"picture.pcx"}, ""},
    };
    const Lines inputs = {"cut.pcx", "picture.pcx", "text.pcx"};
    for (const auto& c : cases) {
        for (const bool older : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (older ? ", an older file" : ", no older file"));
            const bool completes = std::string(c.name) == "Complete";
            if (older) pcxtest::write_file(folder / "out.png", Bytes{'o', 'l', 'd'});
            Lines arguments = {"-o", "out.png"};
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            const RunResult result = run_in(folder, arguments);
            EXPECT_EQ(result.status, completes ? 0 : 1);
            // A failure must end in a normal exit with status 1, not a crash.
            EXPECT_EQ(result.signal, 0);
            if (!c.message.empty()) {
                ASSERT_FALSE(result.messages.empty());
                EXPECT_EQ(result.messages.back(), c.message);
            }
            if (!completes) {
                EXPECT_FALSE(result.messages.empty()) << "a failure without a word";
            }
            Lines expected = inputs;
            if (older || completes) expected.push_back("out.png");
            EXPECT_EQ(pcxtest::folder_entries(folder.path()), sorted(expected));
            if (older || completes) {
                // A completed run replaces "old" with the PNG; a failed one leaves "old"
                // untouched.
                EXPECT_EQ(pcxtest::read_file(folder / "out.png"), completes ? png : "old");
            }
            unlink((folder / "out.png").c_str());
        }
    }
}

TEST(OutputFile, AFolderThatCantBeWrittenFailsWithAClearMessage) {
    pcxtest::ScratchFolder folder("output-unwritable");
    pcxtest::write_file(folder / "picture.pcx", picture());
    pcxtest::make_folders(folder / "locked");
    // 0555 removes write permission for everyone, so creating out.png inside should fail with
    // EACCES.
    ASSERT_EQ(chmod((folder / "locked").c_str(), 0555), 0);
    // Permissions don't stop the superuser; a folder of the kernel's does.
    std::string locked = folder / "locked";
    // If the folder is still writable, the tests run with privileges that ignore permissions, and
    // /sys takes its place. When /sys is missing too, the test is skipped.
    if (access(locked.c_str(), W_OK) == 0) locked = "/sys";
    struct stat info;
    if (stat(locked.c_str(), &info) != 0) GTEST_SKIP() << "no folder here refuses new files";
    const struct {
        std::string output;
        std::string reason;
    } cases[] = {
        {locked + "/out.png", "Permission denied"},
        {folder / "missing/out.png", "No such file or directory"},
        {folder / "picture.pcx/out.png", "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const RunResult result = run_in(folder, {"-o", c.output, "picture.pcx"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.messages,
                  Lines{message("can't create '" + c.output + "': " + c.reason)});
        // The target itself must not exist afterwards, whichever way the creation failed.
        EXPECT_FALSE(pcxtest::path_exists(c.output));
    }
    EXPECT_EQ(pcxtest::folder_entries(folder / "locked"), Lines{});
    chmod((folder / "locked").c_str(), 0755);
}

// The outputs under way in folder: the process's unnamed files there and
// the named temporaries of out.png.
size_t under_way(const pcxtest::Process& process, const std::string& folder) {
    // A temporary can be either an unnamed file held open by the process or a named one starting
    // ".out.png.pcxconv-". rfind with position 0 is a starts-with test, and the bool adds 0 or 1.
    size_t count = pcxtest::unnamed_files_of(process.pid, folder).size();
    for (const std::string& name : pcxtest::folder_entries(folder))
        count += name.rfind(".out.png.pcxconv-", 0) == 0;
    return count;
}

// The conversion waits for its input from a FIFO, its output under way:
// the signal takes a named temporary with it, and the older file stays.
// One that was ignored when the program started stays ignored. SIGKILL,
// which no program can catch, leaves nothing either where the file system
// has unnamed files; the named way leaves its temporary then.
TEST(OutputFile, ASignalRemovesTheTemporaryAndKeepsTheOlderFile) {
    // Four signals, ignored or not, named temporaries forced or not: 16 runs, less the 2 with
    // SIGKILL ignored, since SIGKILL cannot be ignored.
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        for (const bool ignored : {false, true}) {
            for (const bool forced : {false, true}) {
                if (number == SIGKILL && ignored) continue;
                // Under the emulator an ignored signal still interrupts the
                // program's open of its input, a FIFO that blocks (EINTR): the
                // emulator's own failing, which a real kernel never shows.
                if (ignored && pcxtest::program_emulated) continue;
                SCOPED_TRACE(std::string(strsignal(number)) + (ignored ? ", ignored" : "") +
                             (forced ? ", named way forced" : ""));
                pcxtest::ScratchFolder folder("output-signal");
                // The output goes into sub, so counting its temporaries is not disturbed by the
                // input FIFO in the folder above.
                pcxtest::make_folders(folder / "sub");
                pcxtest::write_file(folder / "sub/out.png", Bytes{'o', 'l', 'd'});
                // Reading from a FIFO blocks until a writer opens it, which holds the program at
                // the point where its output is already under way.
                ASSERT_EQ(mkfifo((folder / "input.pcx").c_str(), 0644), 0);
                pcxtest::Launch launch;
                launch.command = pcxtest::pcxconv_command({"-o", "sub/out.png", "input.pcx"});
                launch.directory = folder.path();
                if (ignored) launch.ignored_signals = {number};
                if (forced) launch.environment = {pcxtest::named_temporaries};
                // Unless the named way is forced, the kind of temporary depends on whether sub's
                // file system supports unnamed files.
                const bool unnamed =
                    !forced && pcxtest::program_makes_unnamed_files(folder / "sub");
                pcxtest::Process process = pcxtest::start_process(launch);
                ASSERT_TRUE(
                    pcxtest::wait_until([&] { return under_way(process, folder / "sub") == 1; }));
                EXPECT_EQ(pcxtest::unnamed_files_of(process.pid, folder / "sub").size(),
                          unnamed ? 1u : 0u);
                ASSERT_EQ(kill(process.pid, number), 0);
                if (ignored) {
                    // Still running: it converts once its input comes.
                    usleep(100 * 1000);
                    const int fifo = open((folder / "input.pcx").c_str(), O_WRONLY);
                    ASSERT_GE(fifo, 0);
                    const Bytes file = picture();
                    EXPECT_EQ(write(fifo, file.data(), file.size()),
                              static_cast<ssize_t>(file.size()));
                    // Closing the write end gives the program end of file after the whole picture.
                    close(fifo);
                }
                const pcxtest::Ended ended = pcxtest::wait_for(process);
                EXPECT_EQ(ended.signal, ignored ? 0 : number);
                // An ignored signal leaves a normal exit with status 0; a caught one must still
                // end by that signal, reported as status -1, without writing anything to standard
                // error.
                EXPECT_EQ(ended.status, ignored ? 0 : -1) << ended.err;
                EXPECT_EQ(ended.err, "");
                const Lines entries = pcxtest::folder_entries(folder / "sub");
                if (number == SIGKILL && !unnamed) {
                    // Only SIGKILL with a named temporary leaves that temporary. It sorts first
                    // because '.' comes before 'o'.
                    ASSERT_EQ(entries.size(), 2u);
                    EXPECT_EQ(entries[0].rfind(".out.png.pcxconv-", 0), 0u) << entries[0];
                } else {
                    EXPECT_EQ(entries, Lines{"out.png"});
                }
                const std::string out = pcxtest::read_file(folder / "sub/out.png");
                if (ignored) {
                    // When the signal is ignored, the finished PNG replaces "old"; otherwise "old"
                    // survives.
                    EXPECT_EQ(out.substr(0, 8), png_signature());
                } else {
                    EXPECT_EQ(out, "old");
                }
            }
        }
    }
}

// Standard output and standard error closed: the image's file must not
// take their place, or messages would land in it.
TEST(OutputFile, ClosedStandardStreamsNeverBecomeTheOutput) {
    pcxtest::ScratchFolder folder("output-closed");
    pcxtest::write_file(folder / "picture.pcx", picture());
    pcxtest::Launch launch;
    launch.command = pcxtest::pcxconv_command({"-o", "out.ppm", "picture.pcx"});
    launch.directory = folder.path();
    // Descriptors 1 and 2 start closed. Since open returns the lowest free descriptor, the output
    // file would otherwise become descriptor 1, and messages would be written into it.
    launch.closed = {1, 2};
    const pcxtest::Ended ended = pcxtest::run_process(launch);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(pcxtest::parse_ppm(pcxtest::read_file(folder / "out.ppm")).pixels,
              picture_pixels());
    // No temporary is left, and no stray files either.
    EXPECT_EQ(pcxtest::folder_entries(folder.path()), (Lines{"out.ppm", "picture.pcx"}));
}

TEST(OutputFile, DashIsStandardOutput) {
    pcxtest::ScratchFolder folder("output-dash");
    pcxtest::write_file(folder / "picture.pcx", picture());
    for (const char* format : {"ppm", "png"}) {
        SCOPED_TRACE(format);
        const RunResult result =
            run_in(folder, {"-o", "-", std::string("--format=") + format, "picture.pcx"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.out == converted(folder, format));
        EXPECT_EQ(pcxtest::folder_entries(folder.path()), Lines{"picture.pcx"});
    }
}

// A named pipe (as a device would be) at the name is written into, never
// replaced by a regular file; a regular file that is replaced keeps its
// permissions.
TEST(OutputFile, WhatIsThereKeepsWhatItIs) {
    pcxtest::ScratchFolder folder("output-special");
    pcxtest::write_file(folder / "picture.pcx", picture());
    const std::string expected = converted(folder, "ppm");

    ASSERT_EQ(mkfifo((folder / "pipe.ppm").c_str(), 0600), 0);
    // cat reads the pipe in the background, with a 20-second timeout so that it cannot hang
    // forever. The program's own exit status is kept across the wait.
    const RunResult through_pipe = pcxtest::run_shell(
        "cd " + shell_quote(folder.path()) + " && { timeout 20 cat pipe.ppm > read.ppm & "
        "\"$PCXCONV\" -o pipe.ppm picture.pcx; status=$?; wait; exit $status; }");
    EXPECT_EQ(through_pipe.status, 0) << through_pipe.err;
    struct stat pipe_after;
    // lstat does not follow links, so this checks the name itself is still a FIFO.
    ASSERT_EQ(lstat((folder / "pipe.ppm").c_str(), &pipe_after), 0);
    EXPECT_TRUE(S_ISFIFO(pipe_after.st_mode)) << "the pipe was replaced";
    EXPECT_TRUE(pcxtest::read_file(folder / "read.ppm") == expected);

    pcxtest::write_file(folder / "private.ppm", Bytes{'o', 'l', 'd'});
    ASSERT_EQ(chmod((folder / "private.ppm").c_str(), 0640), 0);
    const RunResult replaced = run_in(folder, {"-o", "private.ppm", "picture.pcx"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    struct stat file_after;
    ASSERT_EQ(stat((folder / "private.ppm").c_str(), &file_after), 0);
    // 07777 also keeps the setuid, setgid and sticky bits, so extra bits would show as a mismatch.
    EXPECT_EQ(file_after.st_mode & 07777, 0640u);
    EXPECT_TRUE(pcxtest::read_file(folder / "private.ppm") == expected);
}

TEST(OutputFile, RefusedWithManyFilesAndWithoutAName) {
    pcxtest::ScratchFolder folder("output-refused");
    pcxtest::write_file(folder / "picture.pcx", picture());
    const struct {
        Lines arguments;
        std::string message;
    } cases[] = {
        {{"--check", "-o", "out.png"}, "--check writes nothing: give --check or -o, not both"},
        {{"-o", "-", "--check"}, "--check writes nothing: give --check or -o, not both"},
        {{"--output-directory=many", "-o", "out.png"},
         "-o names the output of one image, --output-directory a folder for many: "
         "give one or the other"},
        {{"-o", ""}, "-o needs the name of a file"},
        {{"--output=sub/"}, "-o needs the name of a file, not a folder: 'sub/'"},
        {{"-o"}, "option '-o' needs a value"},
        // The word after -o is its value, whatever it looks like.
        {{"-o", "--help"},
         "no output format for the name '--help': end it in .ppm, .png or .pcx, or give --format"},
        {{"-oout.png"}, "unrecognized option '-oout.png'.  Use --help for usage"},
        {{"--o", "out.png"}, "unrecognized option '--o'.  Use --help for usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        Lines arguments = c.arguments;
        // When the arguments end in "-o", no input is appended, so -o has no value at all. In
        // every other case picture.pcx comes last, even after "-o" "" and "--output=sub/".
        if (arguments.back() != "-o") arguments.push_back("picture.pcx");
        const RunResult result = run_in(folder, arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.messages, Lines{message(c.message)});
        // Every refusal exits with status 1, prints its one message, and leaves nothing behind in
        // the folder.
        EXPECT_EQ(pcxtest::folder_entries(folder.path()), Lines{"picture.pcx"});
    }
}

}  // namespace
