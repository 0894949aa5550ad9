/*
 * Makes the file an output is written into before it takes its final name. The first choice is an
 * O_TMPFILE file in the output's folder, later named by link_unnamed. When that is refused, the
 * named way builds ".NAME.pcxconv-PROCESS-JOB-COUNT" names through one shared loop and retries
 * while a name is taken. The caller's *count persists between calls, so later calls skip names
 * already tried.
 */
#include "app/temporary_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int open_unnamed_in(int folder) {
    if (getenv("PCXCONV_NAMED_TEMPORARIES") != nullptr) {
        // EOPNOTSUPP is the error a file system without unnamed files gives, so the caller takes
        // the named way just as it would there.
        errno = EOPNOTSUPP;
        return -1;
    }
    // O_TMPFILE needs write access. "." makes the folder itself the file's place, and 0666 is
    // still reduced by the umask.
    return openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

int link_unnamed(int fd, int folder, const char* name) {
    char self[48];
    // The /proc entry is a link to the open file. Following it with AT_SYMLINK_FOLLOW links the
    // file itself. The 48 bytes hold the 14-byte prefix plus any int.
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    // Only ENOENT, read here as no /proc, leads to the second way. Any other error, EEXIST among
    // them, goes back as it is.
    if (errno != ENOENT) return -1;
    // No /proc: the descriptor itself, where the program may link it so.
    const int error = errno;
    if (linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
    // These errors mean fd can't be linked this way either, so the caller sees the first ENOENT.
    if (errno == EPERM || errno == EINVAL || errno == ENOENT) errno = error;
    return -1;
}

namespace {

// Tries names beside output_path until one is free: by create, or with
// unnamed >= 0 by linking that file.
int make_temporary_beside(int unnamed, int folder, const char* output_path, size_t folder_length,
                          pid_t process, unsigned job, unsigned long* count,
                          NameBuffer* temp_path) {
    const char* const output_base = output_path + folder_length;
    for (;;) {
        char suffix[64];
        // For process 1234, job 2 and count 7 the suffix is ".pcxconv-1234-2-7". The count goes up
        // whether or not the name is free.
        snprintf(suffix, sizeof suffix, ".pcxconv-%ld-%u-%lu", static_cast<long>(process), job,
                 (*count)++);
        size_t length = 0;
        name_buffer_append(temp_path, &length, output_path, folder_length);
        name_buffer_append(temp_path, &length, ".");
        // A name too long to carry the suffix gets a shorter one.
        if (strlen(output_base) + strlen(suffix) < 250)
            name_buffer_append(temp_path, &length, output_base);
        name_buffer_append(temp_path, &length, suffix);
        const char* const name = temp_path->text + folder_length;
        constexpr int fresh = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        const int made =
            unnamed >= 0 ? link_unnamed(unnamed, folder, name) : openat(folder, name, fresh, 0666);
        // Only EEXIST tries the next name. Success, meaning a descriptor or link_unnamed's 0,
        // returns along with any other failure.
        if (made >= 0 || errno != EEXIST) return made;
    }
}

}  // namespace

int open_temporary_beside(int folder, const char* output_path, size_t folder_length,
                          pid_t process, unsigned job, unsigned long* count,
                          NameBuffer* temp_path) {
    // An unnamed value of -1 selects creating the file over linking one.
    return make_temporary_beside(-1, folder, output_path, folder_length, process, job, count,
                                 temp_path);
}

int link_temporary_beside(int fd, int folder, const char* output_path, size_t folder_length,
                          pid_t process, unsigned job, unsigned long* count,
                          NameBuffer* temp_path) {
    return make_temporary_beside(fd, folder, output_path, folder_length, process, job, count,
                                 temp_path);
}
