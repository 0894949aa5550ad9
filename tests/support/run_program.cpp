#include "run_program.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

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

const std::string& scratch_dir() {
    static const std::string dir = [] {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/pcxconv-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }();
    return dir;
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
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) result.messages.push_back(line);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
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

}  // namespace pcxtest
