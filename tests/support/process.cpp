/*
 * Starts a program by fork and execve and waits for it with a time limit. start_process builds the
 * argv and envp arrays before forking, and the child runs become, which sets up streams,
 * descriptors, limits, signals and affinity before exec. wait_for polls the child through
 * wait_until, kills it on timeout and turns its status and resource use into an Ended; it also
 * reads back and deletes the standard-error file that start_process named. unnamed_files_of
 * inspects a running process's descriptors under /proc, and program_makes_unnamed_files probes the
 * folder's file system for O_TMPFILE.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <sstream>
#include <stdexcept>

#include "file_tree.h"
#include "run_program.h"

namespace pcxtest {

namespace {

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void become(const Launch& launch, char* const* argv, char* const* envp,
                         const std::string& err_path) {
    // Any setup failure exits with 126, and a failed execve exits with 127. The test sees these as
    // ordinary exit statuses in Ended::status.
    if (!launch.directory.empty() && chdir(launch.directory.c_str()) != 0) _exit(126);
    const int in = open(launch.stdin_path.c_str(), O_RDONLY);
    const int out = open(launch.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = launch.stderr_fd >= 0
                        ? launch.stderr_fd
                        : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Closes every descriptor from 3 to 4095 after the dup2 calls, including the copies just
    // opened and any stderr_fd above 2. Only then are the listed standard descriptors closed, so
    // those end up closed in the program.
    for (int fd = 3; fd < 4096; ++fd) close(fd);
    for (int fd : launch.closed) close(fd);

    for (const auto& limit : launch.limits) {
        // Soft and hard limits are given the same value, so the program cannot raise the soft
        // limit again.
        const rlimit value = {limit.second, limit.second};
        if (setrlimit(limit.first, &value) != 0) _exit(126);
    }
    // Ignored dispositions survive exec, so each signal is first reset to default and only the
    // requested ones are ignored again. The blocked mask is inherited as well, hence the empty
    // mask set next.
    for (int number = 1; number < NSIG; ++number) signal(number, SIG_DFL);
    for (int number : launch.ignored_signals) signal(number, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Keeps only the lowest-numbered processor in the current affinity mask.
    if (launch.one_processor) {
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(126);
        int first = 0;
        while (!CPU_ISSET(first, &allowed)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(126);
    }
    // execve does no PATH search, so command[0] must be a path.
    execve(argv[0], argv, envp);
    _exit(127);
}

}  // namespace

Process start_process(const Launch& launch) {
    if (launch.command.empty()) throw std::logic_error("no command");
    Process process;
    // err_path stays empty when stderr_fd names a descriptor; wait_for reads a file back only when
    // err_path is set.
    if (launch.stderr_fd < 0) process.err_path = scratch_path("stderr");
    // The copies live in this frame, so the char pointers stay valid through fork; the child works
    // on its own copy of this memory.
    std::vector<std::string> arguments = launch.command;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> added = launch.environment;
    std::vector<char*> envp;
    // Added entries come after the inherited ones rather than replacing them.
    for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
    for (std::string& entry : added) envp.push_back(entry.data());
    envp.push_back(nullptr);
    process.pid = fork();
    if (process.pid < 0) throw std::runtime_error("fork failed");
    if (process.pid == 0) become(launch, argv.data(), envp.data(), process.err_path);
    return process;
}

Ended wait_for(Process& process, double seconds) {
    Ended ended;
    int status = 0;
    rusage usage = {};
    pid_t waited = 0;
    const bool ended_in_time = wait_until(
        [&] {
            // With WNOHANG, wait4 returns 0 while the child still runs. Polling stops once the
            // child is reaped or wait4 fails with anything but EINTR.
            waited = wait4(process.pid, &status, WNOHANG, &usage);
            return waited != 0 && !(waited < 0 && errno == EINTR);
        },
        seconds);
    // After SIGKILL this blocks until the child is reaped, retrying when a signal interrupts the
    // wait.
    if (!ended_in_time) {
        kill(process.pid, SIGKILL);
        do {
            waited = wait4(process.pid, &status, 0, &usage);
        } while (waited < 0 && errno == EINTR);
    }
    // If the reaped pid is not this one, status stays -1 and signal stays 0.
    if (waited == process.pid) {
        if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
        // On Linux, ru_maxrss is in kilobytes.
        ended.peak_kib = usage.ru_maxrss;
    }
    // The pid is dropped whatever happened, so a Process cannot be waited for twice.
    process.pid = -1;
    if (!process.err_path.empty()) {
        ended.err = read_file(process.err_path);
        unlink(process.err_path.c_str());
        std::istringstream lines(ended.err);
        for (std::string line; std::getline(lines, line);) ended.messages.push_back(line);
    }
    return ended;
}

std::vector<off_t> unnamed_files_of(pid_t pid, const std::string& folder) {
    std::vector<off_t> sizes;
    char real[PATH_MAX];
    if (realpath(folder.c_str(), real) == nullptr) return sizes;
    // Such a file shows as FOLDER/#INODE, deleted.
    const std::string prefix = std::string(real) + "/#";
    const std::string deleted = " (deleted)";
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = opendir(fds.c_str());
    if (listing == nullptr) return sizes;
    while (const dirent* entry = readdir(listing)) {
        // Skips "." and "..", which name no descriptor.
        if (entry->d_name[0] == '.') continue;
        const std::string fd = fds + "/" + entry->d_name;
        char target[PATH_MAX];
        // readlink does not add a terminating zero, so only length bytes are used.
        const ssize_t length = readlink(fd.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        const std::string link(target, static_cast<size_t>(length));
        struct stat info;
        // For folder /tmp/x, the target "/tmp/x/#12 (deleted)" matches. "/tmp/x/sub/#12 (deleted)"
        // does not, because a slash follows the prefix. stat through the /proc link gives the open
        // file's size.
        if (link.compare(0, prefix.size(), prefix) == 0 && link.size() > deleted.size() &&
            link.compare(link.size() - deleted.size(), deleted.size(), deleted) == 0 &&
            link.find('/', prefix.size()) == std::string::npos && stat(fd.c_str(), &info) == 0)
            sizes.push_back(info.st_size);
    }
    closedir(listing);
    return sizes;
}

namespace {
const char named_variable[] = "PCXCONV_NAMED_TEMPORARIES";
}  // namespace

bool program_makes_unnamed_files(const std::string& folder) {
    // Once the variable is set, the program goes the named way, so the file system is not probed
    // at all.
    if (getenv(named_variable) != nullptr) return false;
    // The probe file has no name and disappears when it is closed.
    const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

const std::string named_temporaries = std::string(named_variable) + "=1";

Ended run_process(const Launch& launch) {
    Process process = start_process(launch);
    return wait_for(process);
}

std::vector<std::string> pcxconv_command(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {PCXCONV_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

bool wait_until(const std::function<bool()>& condition, double seconds) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (condition()) return true;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Elapsed time combines the two fields: from 5.9 s to 7.1 s gives 2 + (−0.8) = 1.2 s.
        if (now.tv_sec - start.tv_sec + (now.tv_nsec - start.tv_nsec) * 1e-9 > seconds)
            return false;
        usleep(2000);
    }
}

}  // namespace pcxtest
