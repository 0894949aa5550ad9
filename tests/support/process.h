// Starting a program without a shell, with the limits, signals and
// standard streams a test sets, and waiting for it: for tests that signal
// it while it runs, feed it through FIFOs, or measure what it used.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pcxtest {

struct Launch {
    std::vector<std::string> command;  // the program (a path) and its arguments
    std::string directory;             // where it runs; empty: where the test runs
    std::string stdin_path = "/dev/null";
    std::string stdout_path = "/dev/null";  // made or emptied first
    int stderr_fd = -1;                     // where standard error goes; -1: a file, read back
    std::vector<int> closed;                // standard descriptors (0, 1, 2) left closed instead
    std::vector<std::pair<int, rlim_t>> limits;  // resource, soft and hard limit
    std::vector<int> ignored_signals;            // ignored from the start, as nohup or a shell does
    bool one_processor = false;                  // may run on the first allowed processor only
    std::vector<std::string> environment;        // NAME=VALUE, added to the test's own
};

struct Process {
    pid_t pid = -1;
    std::string err_path;  // standard error, unless Launch::stderr_fd named another place
};

struct Ended {
    int status = -1;                    // exit status; -1 when a signal ended it
    int signal = 0;                     // the signal that ended it, if any
    std::string err;                    // standard error, when it went to a file
    std::vector<std::string> messages;  // err, one entry per line
    long peak_kib = 0;                  // peak resident size, as the kernel counted it
};

// Starts the program; every other signal has its default action, and no
// descriptor of the test but the standard ones is passed on.
Process start_process(const Launch& launch);

// Waits for the program to end; one still running after the seconds is
// killed (SIGKILL), so that a program that hangs fails the test instead.
Ended wait_for(Process& process, double seconds = 120);

// start_process, then wait_for.
Ended run_process(const Launch& launch);

// The command that runs the pcxconv binary with these arguments.
std::vector<std::string> pcxconv_command(const std::vector<std::string>& arguments);

// The sizes of the unnamed files (made with O_TMPFILE and not linked
// anywhere yet) that the running process has open in folder.
std::vector<off_t> unnamed_files_of(pid_t pid, const std::string& folder);

// Whether the program makes its outputs under way in folder unnamed: the
// file system has unnamed files, and the tests don't run with
// PCXCONV_NAMED_TEMPORARIES set (which sends the program the named way).
bool program_makes_unnamed_files(const std::string& folder);

// What sends one run of the program the named way, for Launch::environment.
extern const std::string named_temporaries;

// Asks again every few milliseconds until the condition holds; false when
// it still doesn't after the given seconds.
bool wait_until(const std::function<bool()>& condition, double seconds = 20);

}  // namespace pcxtest
