#include "app/batch_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "app/file_list.h"
#include "app/run.h"
#include "app/temporary_output.h"
#include "imagelib/kestrix.h"

namespace {

// Puts the entry of a folder just made in its parent on disk: the parent
// of the first length bytes of path, which is cut there meanwhile.
void flush_into_parent(char* path, size_t length) {
    size_t parent_length = length;
    while (parent_length > 0 && path[parent_length - 1] != '/') --parent_length;
    while (parent_length > 1 && path[parent_length - 1] == '/') --parent_length;
    const char kept = path[parent_length];
    path[parent_length] = '\0';
    const int parent =
        open(parent_length > 0 ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    path[parent_length] = kept;
    const bool synced = parent >= 0 && fsync(parent) == 0;
    const int error = errno;
    if (parent >= 0) close(parent);
    if (!synced)
        pm_error("can't flush the output directory '%.*s' to disk: %s", static_cast<int>(length),
                 path, strerror(error));
}

}  // namespace

int batch_make_directory(NameBuffer* path, bool sync) {
    const size_t length = strlen(path->text);
    for (size_t end = 1; end <= length; ++end) {
        if (end < length && path->text[end] != '/') continue;
        path->text[end] = '\0';
        const bool made = mkdir(path->text, 0777) == 0;
        const int error = !made && errno != EEXIST ? errno : 0;
        if (end < length) path->text[end] = '/';
        if (error)
            pm_error("can't make the output directory '%.*s': %s", static_cast<int>(end),
                     path->text, strerror(error));
        if (made && sync) flush_into_parent(path->text, end);
    }
    const char* const path_text = path->text;
    const int fd = open(path_text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        pm_error("can't make the output directory '%s': %s", path_text, strerror(errno));
    if (faccessat(fd, ".", W_OK | X_OK, 0) != 0)
        pm_error("can't write into the output directory '%s': %s", path_text, strerror(errno));
    return fd;
}

namespace {

// The folders of the output below the output folder (--parents), made
// where they are missing and walked one at a time from the one above, so
// that a symbolic link planted among them is never followed out of it.
void open_output_folder(Worker& w) {
    const Batch& batch = *w.batch;
    char* const name = w.output_name.text;
    const int shown_before = static_cast<int>(strlen(batch.directory)) + 1;  // "DIR/"
    for (char* slash = strchr(name, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
        const int shown = shown_before + static_cast<int>(slash - name);
        const char* part = slash;
        while (part > name && part[-1] != '/') --part;
        *slash = '\0';
        const bool made = mkdirat(w.folder, part, 0777) == 0;
        const int error = made || errno == EEXIST ? 0 : errno;
        const int next = error ? -1 : openat(w.folder, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                                 O_CLOEXEC);
        const int open_error = errno;
        struct stat info;
        const bool link = next < 0 && (open_error == ELOOP || open_error == ENOTDIR) &&
                          fstatat(w.folder, part, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(info.st_mode);
        *slash = '/';
        if (error)
            pm_error("can't make the output folder '%.*s': %s", shown, w.output_path.text,
                     strerror(error));
        if (link)
            pm_error("output folder '%.*s' is a symbolic link: not converted", shown,
                     w.output_path.text);
        if (next < 0)
            pm_error("can't make the output folder '%.*s': %s", shown, w.output_path.text,
                     strerror(open_error));
        // What was made must be in its folder on disk too.
        const bool synced = !made || !batch.options->fsync || fsync(w.folder) == 0;
        const int sync_error = errno;
        if (w.folder != batch.directory_fd) close(w.folder);
        w.folder = next;
        if (!synced)
            pm_error("can't flush the output folder '%.*s' to disk: %s", shown,
                     w.output_path.text, strerror(sync_error));
    }
}

}  // namespace

void batch_close_output_folder(Worker& w) {
    if (w.folder >= 0 && w.folder != w.batch->directory_fd) close(w.folder);
    w.folder = -1;
}

namespace {

bool not_older(const timespec& time, const timespec& than) {
    return time.tv_sec > than.tv_sec ||
           (time.tv_sec == than.tv_sec && time.tv_nsec >= than.tv_nsec);
}

// --update: the output is there and not older than the input, as make has it.
// A symbolic link at its name is no output, whatever it leads to: it is
// replaced like any other file there.
bool up_to_date(const Worker& w) {
    struct stat input, output;
    return stat(w.name.text, &input) == 0 &&
           fstatat(w.folder, w.output_base, &output, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(output.st_mode) && not_older(output.st_mtim, input.st_mtim);
}

// When a conversion with an output not yet complete ends: the output goes.
void discard_output(void* worker) {
    Worker& w = *static_cast<Worker*>(worker);
    if (w.output) fclose(w.output);
    w.output = nullptr;
    pthread_mutex_lock(&w.batch->lock);
    if (w.temp_exists) unlinkat(w.folder, w.temp_base, 0);
    w.temp_exists = false;
    pthread_mutex_unlock(&w.batch->lock);
}

// A fresh file in the output's folder, never one that exists already.
void open_temporary_output(Worker& w) {
    Batch& batch = *w.batch;
    const size_t folder_length = static_cast<size_t>(w.output_base - w.output_path.text);
    pthread_mutex_lock(&batch.lock);
    const int fd = open_temporary_beside(w.folder, w.output_path.text, folder_length,
                                         batch.process, w.number, &w.temp_count, &w.temp_path);
    if (fd < 0)
        batch_unlock_and_fail(&batch.lock, "can't create '%s': %s", w.temp_path.text,
                              strerror(errno));
    w.temp_base = w.temp_path.text + folder_length;
    w.temp_exists = true;
    pthread_mutex_unlock(&batch.lock);
    // From here on the conversion's end takes the output away, unless
    // finish_output put it in place.
    pm_at_conversion_end(discard_output, &w);
    w.output = fdopen(fd, "wb");
    if (w.output == nullptr) {
        close(fd);
        pm_error("can't write '%s': %s", w.temp_path.text, strerror(errno));
    }
    setvbuf(w.output, w.output_buffer, _IOFBF, sizeof w.output_buffer);
}

// --no-clobber: the output takes its name only where nothing has it yet,
// not even a file made there while it was converted.
int rename_unless_taken(int folder, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    // A file system without it: a second name, which never replaces a
    // file, then the first goes.
    if (linkat(folder, from, folder, to, 0) != 0) return -1;
    unlinkat(folder, from, 0);
    return 0;
}

// The output is complete: closed (with --fsync, on disk first), then
// renamed into place (with --fsync, the name on disk too).
void finish_output(Worker& w) {
    const bool sync = w.batch->options->fsync != 0;
    pm_flush_output(w.output);
    if (sync && fsync(fileno(w.output)) != 0)
        pm_error("error writing %s: %s", w.output_path.text, strerror(errno));
    FILE* const output = w.output;
    w.output = nullptr;
    if (fclose(output) != 0)
        pm_error("error writing %s: %s", w.output_path.text, strerror(errno));
    Batch& batch = *w.batch;
    const bool no_clobber = batch.options->no_clobber != 0;
    pthread_mutex_lock(&batch.lock);
    const int renamed = no_clobber ? rename_unless_taken(w.folder, w.temp_base, w.output_base)
                                   : renameat(w.folder, w.temp_base, w.folder, w.output_base);
    if (renamed != 0 && no_clobber && errno == EEXIST) {
        unlinkat(w.folder, w.temp_base, 0);
        w.skipped = true;
    } else if (renamed != 0) {
        batch_unlock_and_fail(&batch.lock, "can't rename '%s' to '%s': %s", w.temp_path.text,
                        w.output_path.text, strerror(errno));
    }
    w.temp_exists = false;
    pthread_mutex_unlock(&batch.lock);
    pm_cancel_clean_up(discard_output, &w);
    if (w.skipped) return;
    if (sync && fsync(w.folder) != 0)
        pm_error("can't flush the output folder of '%s' to disk: %s", w.output_path.text,
                 strerror(errno));
}

}  // namespace

void batch_convert_file(void* worker) {
    Worker& w = *static_cast<Worker*>(worker);
    const Batch& batch = *w.batch;
    const CommandLine& options = *batch.options;
    if (options.check) {
        convert_image(w.name.text, options, w.discard, 1);
        pm_flush_output(w.discard);
        return;
    }
    if (w.file.first_with_output != no_record) {
        file_list_name_at(batch.list, w.file.first_with_output, &w.other);
        pm_error("output file '%s' is also the output of '%s', earlier in the list: not converted",
                 w.output_path.text, w.other.text);
    }
    if (batch.naming.keep_folders || w.file.source.keep_folders) open_output_folder(w);
    struct stat info;
    const bool output_exists = fstatat(w.folder, w.output_base, &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (output_exists && file_list_find_input(batch.list, info.st_dev, info.st_ino, &w.other))
        pm_error("output file '%s' would replace the input '%s': not converted", w.output_path.text,
                 w.other.text);
    if (options.no_clobber && output_exists) {
        w.skipped = true;
        return;
    }
    if (options.update && up_to_date(w)) {
        w.skipped = true;
        return;
    }
    open_temporary_output(w);
    // Each job is a thread already: its PNGs are compressed on it alone.
    convert_image(w.name.text, options, w.output, 1);
    finish_output(w);
}
