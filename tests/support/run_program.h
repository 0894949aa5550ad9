// Running the real pcxconv binary on a fixture and capturing what it does.
#pragma once

#include <string>
#include <vector>

#include "pcx_encoder.h"

namespace pcxtest {

// The tests are built like the binary; under AddressSanitizer its shadow
// memory makes address-space limits and peak sizes meaningless.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool built_with_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool built_with_sanitizer = true;
#else
constexpr bool built_with_sanitizer = false;
#endif
#else
constexpr bool built_with_sanitizer = false;
#endif

// Cross-built, the program runs under a user-mode emulator: the build
// names the emulator's command line, and PCXCONV_BINARY is then a script
// that runs the program through it. The emulator's own memory counts in
// every limit and measure of the program's.
#ifdef PCXCONV_EMULATOR
constexpr bool program_emulated = true;
// What runs a program built here in a shell command line: the emulator
// and a space, or nothing when the program runs by itself.
constexpr const char* emulator_prefix = PCXCONV_EMULATOR " ";
#else
constexpr bool program_emulated = false;
constexpr const char* emulator_prefix = "";
#endif

struct RunResult {
    int status = -1;       // exit status; -1 when it died of a signal
    int signal = 0;        // the signal that ended it, if any
    std::string out;       // standard output
    std::vector<std::string> messages;  // standard error, one entry per line
    std::string err;       // standard error as it came
};

// How the input reaches the program.
enum class Feed {
    file_argument,  // the fixture is written to a file named on the command line
    stdin_file,     // no argument; standard input redirected from the file
    stdin_pipe,     // no argument; standard input is a pipe
    dash_argument,  // the argument "-", standard input from the file
};

// Writes input to a fresh temporary file and runs
// `pcxconv OPTIONS [FILE]` with it.
RunResult run_pcxconv(const Bytes& input, const std::vector<std::string>& options = {},
                      Feed feed = Feed::file_argument);

// Runs `pcxconv OPTIONS` with standard input a pipe that holds the first
// `first` bytes of input (at most 64 KiB) when the program starts, and the
// rest once the program has taken those: its first read ends exactly there.
RunResult run_pcxconv_split_pipe(const Bytes& input, size_t first,
                                 const std::vector<std::string>& options = {});

// Runs a shell command line with $PCXCONV set to the binary.
RunResult run_shell(const std::string& command_line);

// text as one word of a shell command: in single quotes, each single quote
// within it closed, escaped and opened again.
std::string shell_quote(const std::string& text);

// A fresh path in the tests' scratch directory.
std::string scratch_path(const std::string& name);

// "pcxconv: " followed by text.
std::string message(const std::string& text);

}  // namespace pcxtest
