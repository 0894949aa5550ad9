#include "app/batch_walk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/file_list.h"
#include "imagelib/kestrix.h"

namespace {

// An entry's kind, as the folder tells it or, where it doesn't, lstat.
constexpr char kind_folder = 'd';
constexpr char kind_file = 'f';
constexpr char kind_link = 'l';
constexpr char kind_other = 'o';
constexpr char kind_unknown = '?';

char kind_of_type(unsigned char type) {
    switch (type) {
    case DT_DIR: return kind_folder;
    case DT_REG: return kind_file;
    case DT_LNK: return kind_link;
    case DT_UNKNOWN: return kind_unknown;
    default: return kind_other;
    }
}

char kind_of_mode(mode_t mode) {
    return S_ISDIR(mode) ? kind_folder : S_ISREG(mode) ? kind_file : S_ISLNK(mode) ? kind_link
                                                                                   : kind_other;
}

void grow(void** data, size_t* capacity, size_t needed, size_t unit) {
    if (needed <= *capacity) return;
    size_t more = *capacity > 0 ? *capacity : 256;
    while (more < needed) more *= 2;
    void* grown = realloc(*data, more * unit);
    if (grown == nullptr) pm_error("out of memory for the names of a folder");
    *data = grown;
    *capacity = more;
}

// Two entries, by their names' bytes.
int by_name(const void* a, const void* b, void* names) {
    const char* const all = static_cast<const char*>(names);
    return strcmp(all + *static_cast<const size_t*>(a) + 1, all + *static_cast<const size_t*>(b) + 1);
}

[[noreturn]] void cant_read(const FolderWalk& walk, int error) {
    pm_error("can't read the folder '%s': %s", walk.path.text, strerror(error));
}

// The entries of the folder at walk.path, after those of the folders
// above it, sorted. A folder below the first is opened only where it is
// no symbolic link (one put there since it was listed).
void read_folder(FolderWalk& walk, bool first) {
    const int fd = open(walk.path.text,
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | (first ? 0 : O_NOFOLLOW));
    if (fd < 0) cant_read(walk, errno);
    walk.reading = fdopendir(fd);
    if (walk.reading == nullptr) {
        const int error = errno;
        close(fd);
        cant_read(walk, error);
    }
    const size_t first_entry = walk.entries_used;
    errno = 0;
    for (const dirent* entry; (entry = readdir(walk.reading)) != nullptr; errno = 0) {
        const char* const name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        const size_t length = strlen(name);
        grow(reinterpret_cast<void**>(&walk.names), &walk.names_capacity,
             walk.names_used + length + 2, 1);
        grow(reinterpret_cast<void**>(&walk.entries), &walk.entries_capacity,
             walk.entries_used + 1, sizeof(size_t));
        walk.entries[walk.entries_used++] = walk.names_used;
        walk.names[walk.names_used] = kind_of_type(entry->d_type);
        memcpy(walk.names + walk.names_used + 1, name, length + 1);
        walk.names_used += length + 2;
    }
    const int error = errno;
    closedir(walk.reading);
    walk.reading = nullptr;
    if (error != 0) cant_read(walk, error);
    qsort_r(walk.entries + first_entry, walk.entries_used - first_entry, sizeof(size_t),
            by_name, walk.names);
}

struct Walk {
    FolderWalk& state;
    FileList* list;
    OutputSource source;  // the same for every file of the walk
    uint64_t added;
};

// Whether the folder at path is the output folder, which is not walked.
bool is_skipped(const FolderWalk& walk, const char* path) {
    struct stat info;
    return walk.skips_folder && lstat(path, &info) == 0 && info.st_dev == walk.skipped_device &&
           info.st_ino == walk.skipped_inode;
}

// The folder at the walk's path (path_length bytes) and those below it.
void walk_folder(Walk& walk, size_t path_length, bool first) {
    FolderWalk& state = walk.state;
    const size_t first_entry = state.entries_used;
    const size_t first_name = state.names_used;
    read_folder(state, first);
    const size_t end = state.entries_used;
    const bool slash_ends_path = state.path.text[path_length - 1] == '/';
    for (size_t k = first_entry; k < end; ++k) {
        // Deeper folders may move the names: each is found again by its place.
        const size_t at = state.entries[k];
        size_t length = path_length;
        if (!slash_ends_path) name_buffer_append(&state.path, &length, "/");
        const size_t name_at = length;
        name_buffer_append(&state.path, &length, state.names + at + 1);
        char kind = state.names[at];
        struct stat info;
        if (kind == kind_unknown)
            kind = lstat(state.path.text, &info) == 0 ? kind_of_mode(info.st_mode) : kind_other;
        if (kind == kind_link)
            kind = stat(state.path.text, &info) == 0 && S_ISREG(info.st_mode) ? kind_file
                                                                               : kind_other;
        if (kind == kind_folder) {
            if (!is_skipped(state, state.path.text)) walk_folder(walk, length, false);
        } else if (kind == kind_file && is_pcx_name(state.path.text + name_at, length - name_at)) {
            file_list_add(walk.list, state.path.text, length, walk.source);
            ++walk.added;
        }
        state.path.text[path_length] = '\0';
    }
    state.entries_used = first_entry;
    state.names_used = first_name;
}

}  // namespace

// By the name, not by the first bytes: a text file that starts with an
// empty line starts as a PCX file does, and a tree is walked without
// opening every file in it. Were other input formats read one day, their
// extensions would join this one.
bool is_pcx_name(const char* name, size_t length) {
    return length > 4 && strcasecmp(name + length - 4, ".pcx") == 0;
}

uint64_t batch_walk_folder(FolderWalk* walk, FileList* list, const char* folder, size_t length) {
    while (length > 1 && folder[length - 1] == '/') --length;
    size_t path_length = 0;
    name_buffer_append(&walk->path, &path_length, folder, length);
    const bool slash_ends_path = walk->path.text[path_length - 1] == '/';  // the root folder
    Walk walking = {*walk, list, {path_length + (slash_ends_path ? 0 : 1), true}, 0};
    walk_folder(walking, path_length, true);
    return walking.added;
}

void folder_walk_free(FolderWalk* walk) {
    if (walk->reading) closedir(walk->reading);
    name_buffer_free(&walk->path);
    free(walk->names);
    free(walk->entries);
    *walk = FolderWalk{};
}
