#include "app/temporary_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

int open_temporary_beside(int folder, const char* output_path, size_t folder_length,
                          pid_t process, unsigned job, unsigned long* count,
                          NameBuffer* temp_path) {
    const char* const output_base = output_path + folder_length;
    for (;;) {
        char suffix[64];
        snprintf(suffix, sizeof suffix, ".pcxconv-%ld-%u-%lu", static_cast<long>(process), job,
                 (*count)++);
        size_t length = 0;
        name_buffer_append(temp_path, &length, output_path, folder_length);
        name_buffer_append(temp_path, &length, ".");
        // A name too long to carry the suffix gets a shorter one.
        if (strlen(output_base) + strlen(suffix) < 250)
            name_buffer_append(temp_path, &length, output_base);
        name_buffer_append(temp_path, &length, suffix);
        const int fd = openat(folder, temp_path->text + folder_length,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
}
