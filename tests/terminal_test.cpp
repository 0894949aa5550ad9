// No image data from or to a terminal: a single run with standard input or
// standard output on a pseudo-terminal, through the binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_tree.h"
#include "pcx_encoder.h"
#include "ppm_reader.h"
#include "process.h"
#include "run_program.h"

using pcxtest::message;
using Lines = std::vector<std::string>;

namespace {

// A pseudo-terminal in raw mode, so that the bytes the program writes
// arrive as written. The program opens it by its name.
class Terminal {
public:
    Terminal() {
        char name[256];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        name_ = name;
        termios mode;
        tcgetattr(slave_, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave_, TCSANOW, &mode);
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
    }
    ~Terminal() {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool opened() const { return master_ >= 0; }
    const std::string& name() const { return name_; }

    // Whatever the program wrote to it; call once the program has ended.
    std::string shown() {
        std::string text;
        for (;;) {
            pollfd ready = {master_, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) return text;
            char bytes[4096];
            const ssize_t got = read(master_, bytes, sizeof bytes);
            if (got <= 0) return text;
            text.append(bytes, static_cast<size_t>(got));
        }
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

// A valid 2 x 1 true-colour image and its PPM.
pcxtest::Bytes small_rgb_file() {
    return pcxtest::encode_pcx(pcxtest::make_header(2, 1, 8, 3, 2), {10, 11, 20, 21, 30, 31});
}
const std::string small_rgb_ppm = pcxtest::make_ppm(2, 1, {10, 20, 30, 11, 21, 31});

const Lines input_refused = {
    message("standard input is a terminal: no image to read"),
    message("name a PCX file (pcxconv FILE > OUTPUT) "
            "or redirect standard input from one (pcxconv < FILE > OUTPUT)"),
};
const Lines output_refused = {
    message("standard output is a terminal: the image is not written there"),
    message("redirect standard output to a file or a pipe "
            "(pcxconv FILE > OUTPUT, or pcxconv FILE | PROGRAM)"),
};

}  // namespace

TEST(Terminal, NoImageIsReadFromOrWrittenToOne) {
    pcxtest::ScratchFolder folder("terminal");
    const std::string image = folder / "image.pcx";
    pcxtest::write_file(image, small_rgb_file());
    const std::string output = folder / "out.ppm";
    const struct {
        const char* name;
        Lines arguments;
        bool input_on_terminal;   // otherwise the image
        bool output_on_terminal;  // otherwise out.ppm
        int status;
        Lines messages;
        std::string written;  // to out.ppm
    } cases[] = {
        {"NoFile", {}, true, false, 1, input_refused, ""},
        {"Dash", {"-"}, true, false, 1, input_refused, ""},
        {"NoFileQuiet", {"--quiet"}, true, false, 1, input_refused, ""},
        // A bare pcxconv at a shell prompt hears first about its input.
        {"NoFileOutputToo", {}, true, true, 1, input_refused, ""},
        {"FileWithInputOnTerminal", {image}, true, false, 0, {}, small_rgb_ppm},
        {"File", {image}, false, true, 1, output_refused, ""},
        {"RedirectedInput", {}, false, true, 1, output_refused, ""},
        {"Verbose", {"--verbose", image}, false, true, 1, output_refused, ""},
        // Nothing of the image is written to standard output here.
        {"Check", {"--check", image}, false, true, 0, {}, ""},
        {"OutputDirectory", {"--output-directory", folder.path(), image}, true, true, 0, {}, ""},
        // -o FILE writes nothing to standard output; -o - does.
        {"OutputFile", {"-o", folder / "named.ppm", image}, false, true, 0, {}, ""},
        {"OutputDash", {"-o", "-", image}, false, true, 1, output_refused, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal terminal;
        ASSERT_TRUE(terminal.opened());
        pcxtest::Launch launch;
        launch.command = pcxtest::pcxconv_command(c.arguments);
        launch.stdin_path = c.input_on_terminal ? terminal.name() : image;
        launch.stdout_path = c.output_on_terminal ? terminal.name() : output;
        const pcxtest::Ended ended = pcxtest::run_process(launch);
        EXPECT_EQ(ended.signal, 0);
        EXPECT_EQ(ended.status, c.status);
        EXPECT_EQ(ended.messages, c.messages);
        EXPECT_EQ(terminal.shown(), "") << "image data on the terminal";
        if (!c.output_on_terminal) {
            EXPECT_EQ(pcxtest::read_file(output), c.written);
        }
    }
    EXPECT_EQ(pcxtest::read_file(folder / "image.ppm"), small_rgb_ppm)
        << "the many-files mode converts with standard output on a terminal";
    EXPECT_EQ(pcxtest::read_file(folder / "named.ppm"), small_rgb_ppm)
        << "-o FILE converts with standard output on a terminal";
}

TEST(Terminal, HelpAndVersionAreShownOnOne) {
    const struct {
        const char* option;
        std::string shown;  // how what the terminal shows starts
    } cases[] = {
        {"--help", "Usage: pcxconv "},
        {"--version", "pcxconv " PCXCONV_VERSION "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        Terminal terminal;
        ASSERT_TRUE(terminal.opened());
        pcxtest::Launch launch;
        launch.command = pcxtest::pcxconv_command({c.option});
        launch.stdin_path = terminal.name();
        launch.stdout_path = terminal.name();
        const pcxtest::Ended ended = pcxtest::run_process(launch);
        EXPECT_EQ(ended.status, 0);
        EXPECT_EQ(ended.err, "");
        const std::string shown = terminal.shown();
        EXPECT_EQ(shown.substr(0, c.shown.size()), c.shown);
    }
}
