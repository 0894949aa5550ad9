// Runs one command once per file and reports the wall time it took, so
// that the benchmark's own start-up costs stay out of the measure.
//
//   spawn_each LIST COMMAND [ARG]...
//
// LIST holds one file name a line. For each of them COMMAND runs with every
// ARG that is exactly "{}" replaced by the name (or, without such an ARG,
// with the name appended), standard input from /dev/null and standard
// output and standard error to /dev/null, one process at a time. The clock
// runs from just before the first process starts to just after the last one
// has been waited for. One line goes to standard output:
//
//   runs SECONDS MAX_RSS_KIB FAILED FIRST_FAILURE
//
// runs processes, SECONDS of wall time for all of them, the largest peak
// resident size of any of them (KiB), how many of them did not exit with
// status 0, and how the first of those ended and which line of LIST it
// ran ("status=1,line=7"; "-" when none failed).
//
// The peak of a process started this way counts what this program had
// resident when it was started (the kernel carries it over the exec), so
// this program keeps itself small: no C++ streams or containers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

[[noreturn]] void fail(const char* what, const char* detail) {
    std::fprintf(stderr, "spawn_each: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    std::exit(2);
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The whole list file, its lines turned into strings in place.
char** read_list(const char* path, int* count) {
    FILE* list = std::fopen(path, "rb");
    if (!list) fail("can't open the list", std::strerror(errno));
    size_t size = 0, room = 1 << 12;
    char* text = static_cast<char*>(std::malloc(room));
    if (!text) fail("out of memory", nullptr);
    size_t got;
    while ((got = std::fread(text + size, 1, room - size - 1, list)) > 0) {
        size += got;
        if (room - size - 1 == 0) {
            room *= 2;
            text = static_cast<char*>(std::realloc(text, room));
            if (!text) fail("out of memory", nullptr);
        }
    }
    std::fclose(list);
    text[size] = '\0';

    int lines = 0;
    for (size_t i = 0; i < size; ++i) lines += text[i] == '\n';
    char** names = static_cast<char**>(std::malloc(sizeof(char*) * (lines + 2)));
    if (!names) fail("out of memory", nullptr);
    int n = 0;
    for (char* line = text; *line;) {
        char* end = std::strchr(line, '\n');
        if (end) *end = '\0';
        if (*line) names[n++] = line;
        if (!end) break;
        line = end + 1;
    }
    *count = n;
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: spawn_each LIST COMMAND [ARG]...\n");
        return 2;
    }
    int files = 0;
    char** names = read_list(argv[1], &files);
    if (files == 0) fail("the list is empty", nullptr);

    // The command line, with the slots that take the file name.
    const int words = argc - 2;
    char** command = static_cast<char**>(std::malloc(sizeof(char*) * (words + 2)));
    int* slots = static_cast<int*>(std::malloc(sizeof(int) * (words + 1)));
    if (!command || !slots) fail("out of memory", nullptr);
    int slot_count = 0, length = 0;
    for (int i = 0; i < words; ++i) {
        command[length] = argv[i + 2];
        if (std::strcmp(argv[i + 2], "{}") == 0) slots[slot_count++] = length;
        ++length;
    }
    if (slot_count == 0) slots[slot_count++] = length++;
    command[length] = nullptr;

    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_in < 0 || null_out < 0) fail("can't open /dev/null", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null_in, 0);
    posix_spawn_file_actions_adddup2(&actions, null_out, 1);
    posix_spawn_file_actions_adddup2(&actions, null_out, 2);

    long max_rss = 0;
    int failed = 0;
    char first_failure[64] = "-";
    const double start = now();
    for (int f = 0; f < files; ++f) {
        for (int s = 0; s < slot_count; ++s) command[slots[s]] = names[f];
        pid_t pid;
        const int error = posix_spawnp(&pid, command[0], &actions, nullptr, command, environ);
        if (error != 0) fail("can't start the command", std::strerror(error));
        int status;
        rusage usage;
        while (wait4(pid, &status, 0, &usage) < 0) {
            if (errno != EINTR) fail("wait4", std::strerror(errno));
        }
        if (usage.ru_maxrss > max_rss) max_rss = usage.ru_maxrss;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            if (failed++ == 0) {
                if (WIFEXITED(status))
                    std::snprintf(first_failure, sizeof first_failure, "status=%d,line=%d",
                                  WEXITSTATUS(status), f + 1);
                else
                    std::snprintf(first_failure, sizeof first_failure, "signal=%d,line=%d",
                                  WTERMSIG(status), f + 1);
            }
        }
    }
    const double seconds = now() - start;

    std::printf("%d %.9f %ld %d %s\n", files, seconds, max_rss, failed, first_failure);
    return 0;
}
