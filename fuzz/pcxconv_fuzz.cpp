// libFuzzer target: one whole conversion per input, in-process, through the
// same driver as the program.
//
// Standard input is a memory file holding the PCX bytes, or a pipe that a
// thread feeds them into piece by piece (see fuzz_input.h); standard output
// is a memory file, so that a conversion that claims success can be
// checked for a complete image. Each input is one conversion, as in the many-files mode:
// a failure ends the conversion, not the process, and the conversion frees
// whatever rows it still held, so that the leak checker stays useful and
// memory doesn't grow from one input to the next.
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/command_line.h"
#include "app/run.h"
#include "fuzz/fuzz_input.h"
#include "imagelib/kestrix.h"

namespace {

PmConversion* conversion = nullptr;
int input_file = -1;  // the memory file that standard input is in file mode

// PCXCONV_FUZZ_FEED=file or =pipe feeds every input that way, whatever its
// first byte says: for replaying a corpus both ways.
uint8_t forced_feed(uint8_t selector) {
    static const char* const feed = getenv("PCXCONV_FUZZ_FEED");
    if (feed && strcmp(feed, "file") == 0)
        return static_cast<uint8_t>(selector & ~fuzz_feeds_a_pipe);
    if (feed && strcmp(feed, "pipe") == 0)
        return static_cast<uint8_t>(selector | fuzz_feeds_a_pipe);
    return selector;
}

void convert_standard_input(void* options) {
    convert_image("-", *static_cast<const CommandLine*>(options), stdout, 1);
}

void memory_file_on(int fd, const char* name) {
    const int memory = memfd_create(name, 0);
    if (memory < 0 || dup2(memory, fd) < 0) {
        perror("pcxconv_fuzz: memfd");
        abort();
    }
    close(memory);
}

void load_input(const uint8_t* data, size_t size) {
    if (dup2(input_file, STDIN_FILENO) < 0 || ftruncate(STDIN_FILENO, 0) != 0 ||
        pwrite(STDIN_FILENO, data, size, 0) != static_cast<ssize_t>(size))
        abort();
    // Drops what the last conversion left buffered and its end-of-file mark.
    fseek(stdin, 0, SEEK_SET);
}

struct PipeFeed {
    int pipe_in;  // the end written to
    const uint8_t* data;
    size_t size;
    uint8_t selector;
    std::atomic<bool> stop;
};

// Writes the pieces, each once the program has read the one before.
void* feed_pipe(void* argument) {
    auto& feed = *static_cast<PipeFeed*>(argument);
    for (size_t at = 0, k = 0; at < feed.size && !feed.stop; ++k) {
        size_t piece = fuzz_piece_size(feed.selector, k);
        if (piece > feed.size - at) piece = feed.size - at;
        if (write(feed.pipe_in, feed.data + at, piece) != static_cast<ssize_t>(piece)) break;
        at += piece;
        for (int waiting = 1; waiting > 0 && !feed.stop; sched_yield()) {
            if (ioctl(feed.pipe_in, FIONREAD, &waiting) != 0) break;
        }
    }
    close(feed.pipe_in);
    return nullptr;
}

void clear_output() {
    fflush(stdout);
    if (ftruncate(STDOUT_FILENO, 0) != 0) abort();
    fseek(stdout, 0, SEEK_SET);
    clearerr(stdout);
}

// A conversion that returned must have written "P6\nW H\n255\n" and
// exactly W x H pixels.
void check_complete_image() {
    fflush(stdout);
    struct stat info;
    if (fstat(STDOUT_FILENO, &info) != 0) abort();
    char head[64] = {};
    if (pread(STDOUT_FILENO, head, sizeof head - 1, 0) < 0) abort();
    int width = -1, height = -1;
    char expected_head[64];
    if (sscanf(head, "P6\n%d %d", &width, &height) != 2 ||
        snprintf(expected_head, sizeof expected_head, "P6\n%d %d\n255\n", width, height) <= 0 ||
        strncmp(head, expected_head, strlen(expected_head)) != 0) {
        fprintf(stderr, "pcxconv_fuzz: success without a PPM header\n");
        abort();
    }
    const size_t length = strlen(expected_head);
    const uint64_t expected = static_cast<uint64_t>(length) +
                              static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3;
    if (static_cast<uint64_t>(info.st_size) != expected) {
        fprintf(stderr, "pcxconv_fuzz: success with %" PRIu64 " bytes for a %d x %d image (%" PRIu64
                        " expected)\n",
                static_cast<uint64_t>(info.st_size), width, height, expected);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char program[] = "pcxconv";
    char* argv[] = {program, nullptr};
    int argc = 1;
    ppm_init(&argc, argv);
    conversion = pm_conversion_create();
    memory_file_on(STDIN_FILENO, "pcx-input");
    input_file = dup(STDIN_FILENO);
    memory_file_on(STDOUT_FILENO, "ppm-output");
    // The program's write to a pipe whose reader is gone fails instead.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = forced_feed(data[0]);
    clear_output();
    PipeFeed feed = {-1, data + 1, size - 1, selector, {false}};
    pthread_t feeder;
    if (selector & fuzz_feeds_a_pipe) {
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[0], STDIN_FILENO) < 0) abort();
        close(ends[0]);
        feed.pipe_in = ends[1];
        __fpurge(stdin);
        clearerr(stdin);
        if (pthread_create(&feeder, nullptr, feed_pipe, &feed) != 0) abort();
    } else {
        load_input(data + 1, size - 1);
    }

    static char program[] = "pcxconv";
    std::vector<char*> argv = {program};
    for (const char* option : fuzz_options(selector)) argv.push_back(const_cast<char*>(option));
    argv.push_back(nullptr);
    CommandLine options;
    parse_command_line(static_cast<int>(argv.size()) - 1, argv.data(), &options);

    const bool converted = pm_convert(conversion, {nullptr, false, "standard output"},
                                      convert_standard_input, &options) == 0;
    if (selector & fuzz_feeds_a_pipe) {
        feed.stop = true;
        if (dup2(input_file, STDIN_FILENO) < 0) abort();  // the pipe's reader goes
        pthread_join(feeder, nullptr);
    }
    if (converted) check_complete_image();
    return 0;
}
