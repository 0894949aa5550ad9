#include "run_program.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pcxtest {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// The tests' scratch directory, made on first use: one for each test
// process, which ctest runs for each test.
std::string& scratch_dir_made() {
    static std::string dir;
    return dir;
}

// The process that made the directory: a death test's forked child
// shares the name but must leave the directory to its parent.
pid_t scratch_dir_maker = 0;

// A process that ends without the environment's tear-down (a death test's
// child that exits, a test that calls exit) still takes its directory.
void remove_scratch_dir_at_exit() {
    std::string& dir = scratch_dir_made();
    if (dir.empty() || getpid() != scratch_dir_maker) return;
    std::error_code error;
    std::filesystem::remove_all(dir, error);
}

const std::string& scratch_dir() {
    std::string& dir = scratch_dir_made();
    if (dir.empty()) {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/pcxconv-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        if (scratch_dir_maker == 0) atexit(remove_scratch_dir_at_exit);
        scratch_dir_maker = getpid();
    }
    return dir;
}

// Removes the scratch directory with whatever the tests left in it once
// the process's tests are done, passed or failed.
class ScratchDirRemoval : public testing::Environment {
public:
    void TearDown() override {
        std::string& dir = scratch_dir_made();
        if (dir.empty()) return;
        std::error_code error;
        std::filesystem::remove_all(dir, error);
        if (error) ADD_FAILURE() << "can't remove " << dir << ": " << error.message();
        dir.clear();
    }
};

testing::Environment* const scratch_dir_removal =
    testing::AddGlobalTestEnvironment(new ScratchDirRemoval);

// What the program wrote to the two files, into result; the files go.
void take_outputs(RunResult& result, const std::string& out_path, const std::string& err_path) {
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) result.messages.push_back(line);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
}

}  // namespace

std::string scratch_path(const std::string& name) {
    static int counter = 0;
    return scratch_dir() + "/" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
           "-" + name;
}

std::string message(const std::string& text) {
    return "pcxconv: " + text;
}

RunResult run_shell(const std::string& command_line) {
    const std::string out_path = scratch_path("stdout");
    const std::string err_path = scratch_path("stderr");
    const std::string command = "PCXCONV=" + quote(PCXCONV_BINARY) + "; (" + command_line +
                                ") >" + quote(out_path) + " 2>" + quote(err_path);
    const int raw = system(command.c_str());

    RunResult result;
    if (raw != -1 && WIFEXITED(raw)) {
        result.status = WEXITSTATUS(raw);
        // The shell reports a child killed by a signal as 128 + signal.
        if (result.status > 128 && result.status < 128 + 65) {
            result.signal = result.status - 128;
            result.status = -1;
        }
    } else if (raw != -1 && WIFSIGNALED(raw)) {
        result.signal = WTERMSIG(raw);
    }
    take_outputs(result, out_path, err_path);
    return result;
}

RunResult run_pcxconv(const Bytes& input, const std::vector<std::string>& options, Feed feed) {
    const std::string input_path = scratch_path("input.pcx");
    write_file(input_path, input);

    std::string command = "\"$PCXCONV\"";
    for (const std::string& option : options) command += " " + quote(option);
    switch (feed) {
    case Feed::file_argument:
        command += " " + quote(input_path);
        break;
    case Feed::stdin_file:
        command += " <" + quote(input_path);
        break;
    case Feed::stdin_pipe:
        command = "cat " + quote(input_path) + " | " + command;
        break;
    case Feed::dash_argument:
        command += " - <" + quote(input_path);
        break;
    }
    RunResult result = run_shell(command);
    unlink(input_path.c_str());
    return result;
}

RunResult run_pcxconv_split_pipe(const Bytes& input, size_t first,
                                 const std::vector<std::string>& options) {
    if (first > input.size() || first > 65536) throw std::runtime_error("first part too large");
    const std::string out_path = scratch_path("stdout");
    const std::string err_path = scratch_path("stderr");
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    // The first part fits into the pipe, so it is all there when the
    // program reads for the first time.
    if (first > 0 && write(ends[1], input.data(), first) != static_cast<ssize_t>(first))
        throw std::runtime_error("pipe write failed");

    std::vector<std::string> arguments = {PCXCONV_BINARY};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(ends[0], STDIN_FILENO);
        close(ends[0]);
        close(ends[1]);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(ends[0]);

    // Once the program has taken the first part, the rest; a program that
    // already ended takes no more.
    void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
    int status = 0;
    bool reaped = false;
    for (;;) {
        int waiting = 0;
        if (ioctl(ends[1], FIONREAD, &waiting) != 0 || waiting == 0) break;
        reaped = waitpid(child, &status, WNOHANG) == child;
        if (reaped) break;
        usleep(1000);
    }
    for (size_t at = first; at < input.size();) {
        const ssize_t wrote = write(ends[1], input.data() + at, input.size() - at);
        if (wrote <= 0) break;
        at += static_cast<size_t>(wrote);
    }
    close(ends[1]);
    signal(SIGPIPE, previous);
    if (!reaped && waitpid(child, &status, 0) != child) status = -1;

    RunResult result;
    if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (status != -1 && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    take_outputs(result, out_path, err_path);
    return result;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace pcxtest
