// Program name, messages and the guarantee that output failures are seen.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "internal.h"
#include "kestrix.h"

namespace {

const char* program_name = "pcxconv";
bool output_failed = false;  // already reported; don't report twice at exit
bool quiet = false;
void (*error_exit)() = nullptr;  // set only by an in-process harness

// Messages held back by pm_message_hold. Each write stays within the size
// that a pipe takes in one piece, so held lines still never interleave
// with another writer's.
struct HeldMessages {
    bool holding;
    size_t length;
    char text[4096];
};
HeldMessages held = {false, 0, {}};

void write_held() {
    if (held.length > 0) fwrite(held.text, 1, held.length, stderr);
    held.length = 0;
}

__attribute__((format(printf, 1, 0))) void vmessage(const char* format, va_list args) {
    char line[1024];
    int head = snprintf(line, sizeof line, "%s: ", program_name);
    if (head < 0 || head >= static_cast<int>(sizeof line)) head = 0;
    vsnprintf(line + head, sizeof line - head, format, args);
    size_t len = strlen(line);
    if (len + 1 < sizeof line) {
        line[len++] = '\n';
    } else {
        line[sizeof line - 2] = '\n';
        len = sizeof line - 1;
    }
    if (held.holding) {
        if (held.length + len > sizeof held.text) write_held();
        memcpy(held.text + held.length, line, len);
        held.length += len;
        return;
    }
    // One write per message so that lines never interleave.
    fwrite(line, 1, len, stderr);
}

// Standard output is flushed and closed here so that a write that only
// fails at the last flush (a full disk, a closed descriptor) still ends
// with a failure status instead of a silent 0.
void close_stdout() {
    if (fclose(stdout) != 0 && !output_failed) {
        int error = errno;
        if (error == EPIPE) _exit(1);
        fprintf(stderr, "%s: error writing standard output: %s\n",
                program_name, strerror(error));
        _exit(1);
    }
}

}  // namespace

void ppm_init(int* argc, char** argv, const ProgramInfo* program) {
    if (*argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const char* slash = strrchr(argv[0], '/');
        program_name = slash ? slash + 1 : argv[0];
    }
    static char output_buffer[1 << 16];
    setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    atexit(close_stdout);
    pm_handle_library_options(argc, argv, program, program_name);
}

void pm_set_quiet(bool on) {
    quiet = on;
}

void pm_message_hold() {
    held.holding = true;
}

void pm_message_release() {
    write_held();
    held.holding = false;
}

void pm_error(const char* format, ...) {
    pm_message_release();
    va_list args;
    va_start(args, format);
    vmessage(format, args);
    va_end(args);
    if (error_exit) error_exit();
    exit(1);
}

void pm_message(const char* format, ...) {
    if (quiet) return;
    va_list args;
    va_start(args, format);
    vmessage(format, args);
    va_end(args);
}

void pm_output_error(int error) {
    output_failed = true;
    // A reader that went away early ends the program quietly, as filters do.
    if (error == EPIPE) _exit(1);
    pm_error("error writing standard output: %s", strerror(error));
}

void pm_set_error_exit(void (*handler)()) {
    error_exit = handler;
}
