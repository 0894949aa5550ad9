// Runs one command once per file, or once per batch of files, and reports
// the wall time it took, so that the benchmark's own start-up costs stay
// out of the measure.
//
//   spawn_each [--output-to DIR] [--keep-stderr] LIST COMMAND [ARG]...
//   spawn_each --batch [--keep-stderr] LIST COMMAND [ARG]...
//
// LIST holds one file name a line. For each of them COMMAND runs with every
// ARG that is exactly "{}" replaced by the name (or, without such an ARG,
// with the name appended), standard input from /dev/null and standard
// output and standard error to /dev/null, one process at a time.
//
// --output-to DIR sends each process's standard output to DIR/NAME.ppm
// instead, where NAME is the file's name without its folder and its last
// extension, as `COMMAND FILE > DIR/NAME.ppm` in a shell loop would.
//
// --batch runs COMMAND as few times as it takes to pass every name once:
// the one ARG "{}" (or the end of the command) stands for as many names,
// one argument each, as fit on a command line beside the command and the
// environment; the next run takes the names that follow.
//
// --keep-stderr leaves the processes' standard error on this program's.
//
// The clock runs from just before the first process starts to just after
// the last one has been waited for. One line goes to standard output:
//
//   runs SECONDS MAX_RSS_KIB FAILED FIRST_FAILURE
//
// runs processes, SECONDS of wall time for all of them, the largest peak
// resident size of any of them (KiB; for a process that starts others, the
// largest of it and of them), how many of them did not exit with status 0,
// and how the first of those ended and which line of LIST it ran (for a
// batch, its first name): "status=1,line=7"; "-" when none failed.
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

void* allocate(size_t bytes) {
    void* memory = std::malloc(bytes);
    if (!memory) fail("out of memory", nullptr);
    return memory;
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
    char* text = static_cast<char*>(allocate(room));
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
    char** names = static_cast<char**>(allocate(sizeof(char*) * (lines + 2)));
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

// DIR/NAME.ppm for the file's name, into a buffer from malloc.
char* output_path(const char* directory, const char* name) {
    const char* base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    const char* dot = std::strrchr(base, '.');
    const size_t stem = dot && dot != base ? static_cast<size_t>(dot - base) : std::strlen(base);
    const size_t length = std::strlen(directory) + 1 + stem + 4;
    char* path = static_cast<char*>(allocate(length + 1));
    std::snprintf(path, length + 1, "%s/%.*s.ppm", directory, static_cast<int>(stem), base);
    return path;
}

// What one argument costs on a new program's command line: its text, its
// NUL and its pointer.
size_t argument_bytes(const char* text) {
    return std::strlen(text) + 1 + sizeof(char*);
}

// How many bytes of names one run of a batch may take: the system's limit
// on arguments and environment together, less the environment, the
// command's other arguments and a quarter for safety.
size_t batch_budget(char* const* command, int length) {
    long limit = sysconf(_SC_ARG_MAX);
    if (limit <= 0) limit = 128 * 1024;
    size_t used = 0;
    for (char** e = environ; *e; ++e) used += argument_bytes(*e);
    for (int i = 0; i < length; ++i)
        if (command[i]) used += argument_bytes(command[i]);
    const size_t usable = static_cast<size_t>(limit) / 4 * 3;
    if (used >= usable) fail("the environment and the command fill the command line", nullptr);
    return usable - used;
}

struct Runs {
    int count = 0;
    long max_rss = 0;
    int failed = 0;
    char first_failure[64] = "-";
};

void run(char* const* argv, const posix_spawn_file_actions_t* actions, int line, Runs* runs) {
    pid_t pid;
    const int error = posix_spawnp(&pid, argv[0], actions, nullptr, argv, environ);
    if (error != 0) fail("can't start the command", std::strerror(error));
    int status;
    rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) fail("wait4", std::strerror(errno));
    }
    ++runs->count;
    if (usage.ru_maxrss > runs->max_rss) runs->max_rss = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (runs->failed++ == 0) {
            if (WIFEXITED(status))
                std::snprintf(runs->first_failure, sizeof runs->first_failure,
                              "status=%d,line=%d", WEXITSTATUS(status), line);
            else
                std::snprintf(runs->first_failure, sizeof runs->first_failure,
                              "signal=%d,line=%d", WTERMSIG(status), line);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* output_directory = nullptr;
    bool batch = false, keep_stderr = false;
    int first = 1;
    for (; first < argc; ++first) {
        if (std::strcmp(argv[first], "--batch") == 0) {
            batch = true;
        } else if (std::strcmp(argv[first], "--keep-stderr") == 0) {
            keep_stderr = true;
        } else if (std::strcmp(argv[first], "--output-to") == 0 && first + 1 < argc) {
            output_directory = argv[++first];
        } else {
            break;
        }
    }
    if (argc - first < 2 || (batch && output_directory)) {
        std::fprintf(stderr,
                     "usage: spawn_each [--output-to DIR] [--keep-stderr] LIST COMMAND [ARG]...\n"
                     "       spawn_each --batch [--keep-stderr] LIST COMMAND [ARG]...\n");
        return 2;
    }
    int files = 0;
    char** names = read_list(argv[first], &files);
    if (files == 0) fail("the list is empty", nullptr);

    // The command line, with the slots that take the file name (a batch
    // has one).
    const int words = argc - first - 1;
    char** command = static_cast<char**>(allocate(sizeof(char*) * (words + 2)));
    int* slots = static_cast<int*>(allocate(sizeof(int) * (words + 1)));
    int slot_count = 0, length = 0;
    for (int i = 0; i < words; ++i) {
        char* word = argv[first + 1 + i];
        if (std::strcmp(word, "{}") == 0) {
            if (batch && slot_count > 0) fail("a batch takes one \"{}\"", nullptr);
            slots[slot_count++] = length;
            word = nullptr;
        }
        command[length++] = word;
    }
    if (slot_count == 0) {
        slots[slot_count++] = length;
        command[length++] = nullptr;
    }
    command[length] = nullptr;

    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_in < 0 || null_out < 0) fail("can't open /dev/null", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null_in, 0);
    posix_spawn_file_actions_adddup2(&actions, null_out, 1);
    if (!keep_stderr) posix_spawn_file_actions_adddup2(&actions, null_out, 2);

    // The output paths are made before the clock starts, as a shell would
    // have them ready from its own variables.
    char** outputs = nullptr;
    if (output_directory) {
        outputs = static_cast<char**>(allocate(sizeof(char*) * files));
        for (int f = 0; f < files; ++f) outputs[f] = output_path(output_directory, names[f]);
    }

    // A batch's command lines are made before the clock starts too.
    char*** batches = nullptr;
    int batch_count = 0;
    int* batch_first_line = nullptr;
    if (batch) {
        const int slot = slots[0];
        const size_t budget = batch_budget(command, length);
        batches = static_cast<char***>(allocate(sizeof(char**) * files));
        batch_first_line = static_cast<int*>(allocate(sizeof(int) * files));
        for (int f = 0; f < files;) {
            const int from = f;
            size_t used = 0;
            while (f < files && (f == from || used + argument_bytes(names[f]) <= budget))
                used += argument_bytes(names[f++]);
            char** line = static_cast<char**>(allocate(sizeof(char*) * (length + f - from)));
            int n = 0;
            for (int i = 0; i < slot; ++i) line[n++] = command[i];
            for (int i = from; i < f; ++i) line[n++] = names[i];
            for (int i = slot + 1; i < length; ++i) line[n++] = command[i];
            line[n] = nullptr;
            batch_first_line[batch_count] = from + 1;
            batches[batch_count++] = line;
        }
    }

    Runs runs;
    const double start = now();
    if (batch) {
        for (int b = 0; b < batch_count; ++b)
            run(batches[b], &actions, batch_first_line[b], &runs);
    } else {
        for (int f = 0; f < files; ++f) {
            for (int s = 0; s < slot_count; ++s) command[slots[s]] = names[f];
            if (!outputs) {
                run(command, &actions, f + 1, &runs);
                continue;
            }
            posix_spawn_file_actions_t redirected;
            posix_spawn_file_actions_init(&redirected);
            posix_spawn_file_actions_adddup2(&redirected, null_in, 0);
            posix_spawn_file_actions_addopen(&redirected, 1, outputs[f],
                                             O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (!keep_stderr) posix_spawn_file_actions_adddup2(&redirected, null_out, 2);
            run(command, &redirected, f + 1, &runs);
            posix_spawn_file_actions_destroy(&redirected);
        }
    }
    const double seconds = now() - start;

    std::printf("%d %.9f %ld %d %s\n", runs.count, seconds, runs.max_rss, runs.failed,
                runs.first_failure);
    return 0;
}
