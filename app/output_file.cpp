#include "app/output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/batch_signals.h"
#include "app/decoder_memory.h"
#include "app/name_buffer.h"
#include "app/run.h"
#include "app/temporary_output.h"
#include "imagelib/kestrix.h"

namespace {

constexpr size_t output_buffer_size = size_t{1} << 16;

// The one output of the process. A conversion leaves by a jump on
// failure, and a signal may come at any time: all of it lives here.
struct OutputFile {
    const char* path;        // as given
    size_t folder_length;    // of path, up to and with its last slash
    NameBuffer folder_name;  // path's folder
    int folder;              // that folder, open
    NameBuffer temp_path;    // where the image is written until it is complete
    unsigned long temp_count;
    FILE* stream;
    bool straight;           // written into the file itself, which is no regular file
    sigset_t stopping;       // the signals that remove the temporary
    char buffer[output_buffer_size];
};
OutputFile output;

// What the signal handler removes: set only while those signals are
// blocked, and read by the handler alone.
volatile sig_atomic_t temporary_exists = 0;
const char* temporary_base = nullptr;

void remove_temporary_and_end(int number) {
    if (temporary_exists) unlinkat(output.folder, temporary_base, 0);
    signal(number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, number);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(number);
}

void catch_stopping_signals() {
    output.stopping = batch_stopping_signals();
    struct sigaction action = {};
    action.sa_handler = remove_temporary_and_end;
    action.sa_mask = output.stopping;
    for (int number = 1; number < NSIG; ++number)
        if (sigismember(&output.stopping, number) == 1) sigaction(number, &action, nullptr);
}

// When the conversion ends before the output was renamed: it goes.
void discard_output(void*) {
    if (output.stream) fclose(output.stream);
    output.stream = nullptr;
    if (temporary_exists) unlinkat(output.folder, temporary_base, 0);
    temporary_exists = 0;
}

// A device, a pipe or a socket at the name is written into as it is, as
// any program writes to /dev/null or a named pipe: renaming a file over
// it would put a regular file in its place.
bool open_special_output() {
    struct stat target;
    if (stat(output.path, &target) != 0 || S_ISREG(target.st_mode)) return false;
    if (S_ISDIR(target.st_mode))
        pm_error("-o needs the name of a file, not a folder: '%s'", output.path);
    const int fd = open(output.path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) pm_error("can't open '%s' for writing: %s", output.path, strerror(errno));
    output.stream = fdopen(fd, "wb");
    if (output.stream == nullptr) {
        close(fd);
        pm_error("can't open '%s' for writing: %s", output.path, strerror(errno));
    }
    output.straight = true;
    pm_at_conversion_end(discard_output, nullptr);
    setvbuf(output.stream, output.buffer, _IOFBF, sizeof output.buffer);
    return true;
}

void open_output() {
    if (open_special_output()) return;
    // The file that is replaced keeps its permissions (and, where the
    // program may give them, its owner and group).
    struct stat replaced;
    const bool replaces = stat(output.path, &replaced) == 0 && S_ISREG(replaced.st_mode);
    const char* slash = strrchr(output.path, '/');
    output.folder_length = slash ? static_cast<size_t>(slash - output.path) + 1 : 0;
    size_t length = 0;
    name_buffer_append(&output.folder_name, &length, slash ? output.path : ".",
                       slash ? output.folder_length : 1);
    output.folder = open(output.folder_name.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (output.folder < 0) pm_error("can't create '%s': %s", output.path, strerror(errno));

    catch_stopping_signals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &output.stopping, &before);
    int fd = open_temporary_beside(output.folder, output.path, output.folder_length, getpid(), 0,
                                   &output.temp_count, &output.temp_path);
    // A standard descriptor closed when the program started must not
    // become the image's: messages would be written into it.
    if (fd >= 0 && fd <= STDERR_FILENO) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int move_error = errno;
        close(fd);
        if (moved < 0) unlinkat(output.folder, output.temp_path.text + output.folder_length, 0);
        fd = moved;
        errno = move_error;
    }
    const int error = errno;
    temporary_base = output.temp_path.text + output.folder_length;
    temporary_exists = fd >= 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) pm_error("can't create '%s': %s", output.path, strerror(error));
    pm_at_conversion_end(discard_output, nullptr);
    if (replaces) {
        // The owner and group only where the program may give them.
        const int owner_kept = fchown(fd, replaced.st_uid, replaced.st_gid);
        (void)owner_kept;
        fchmod(fd, replaced.st_mode & 07777);
    }
    output.stream = fdopen(fd, "wb");
    if (output.stream == nullptr) {
        close(fd);
        pm_error("can't create '%s': %s", output.path, strerror(errno));
    }
    setvbuf(output.stream, output.buffer, _IOFBF, sizeof output.buffer);
}

// The image is complete: written out, closed and renamed into place.
void finish_output() {
    pm_flush_output(output.stream);
    FILE* const stream = output.stream;
    output.stream = nullptr;
    if (fclose(stream) != 0) pm_error("error writing %s: %s", output.path, strerror(errno));
    if (output.straight) {
        pm_cancel_clean_up(discard_output, nullptr);
        return;
    }
    const char* const base = output.path + output.folder_length;
    if (renameat(output.folder, temporary_base, output.folder, base) != 0)
        pm_error("can't rename '%s' to '%s': %s", output.temp_path.text, output.path,
                 strerror(errno));
    // A signal from here on finds nothing to remove.
    temporary_exists = 0;
    pm_cancel_clean_up(discard_output, nullptr);
}

}  // namespace

void convert_to_output_file(void* command_line) {
    const auto& options = *static_cast<const CommandLine*>(command_line);
    output.path = options.output_file;
    open_output();
    convert_image(options.input_file, options, output.stream, single_image_png_threads,
                  single_run_decoder_memory());
    finish_output();
}
