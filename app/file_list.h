// The files of a many-files run, kept on disk rather than in memory, so
// that a list of any length costs the same memory.
//
// The names are added once, in order, before anything is converted. For
// each, the list notes the first earlier name whose output file has the
// same name (that one keeps it) and, where outputs are written, which file
// the input is, so that an output that would replace an input can be
// found. Then the names are taken back in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "app/name_buffer.h"

// How a file's output is named, inside the output folder.
struct OutputNaming {
    const char* extension;  // ".ppm"
    bool keep_folders;      // --parents
};

// The name of a file's output: the input's name without its last extension
// and without its folder, then the extension ("a/b.c.pcx" gives "b.c.ppm",
// "dir/x" gives "x.ppm"). A leading dot starts no extension. Keeping
// folders, the input's folders come first, made relative and without "."
// or "..": a leading "/" and ".." with no folder before it are dropped, and
// "a/../" is nothing ("/a/./b/../c/x.pcx" and "../a/c/x.pcx" give
// "a/c/x.ppm"), so that the name never leads out of the output folder.
void output_file_name(const char* input, const OutputNaming& naming, NameBuffer* name);

struct FileList;

// An empty list in unnamed temporary files (in $TMPDIR, or /tmp), whose
// outputs are named so. With inputs_known, the list also records which
// file each input is. Fails through pm_error.
FileList* file_list_create(bool inputs_known, const OutputNaming& naming);
void file_list_destroy(FileList* list);

// Where a name's output comes from: the name past its first output_from
// bytes, its folders kept when keep_folders (beside --parents, which keeps
// every name's).
struct OutputSource {
    size_t output_from;
    bool keep_folders;
};

// Appends a name (length bytes, no NUL among them).
void file_list_add(FileList* list, const char* name, size_t length,
                   const OutputSource& source = {0, false});
uint64_t file_list_count(const FileList* list);

// The length of the longest name added.
size_t file_list_longest_name(const FileList* list);

// Ends the adding; from now on names are taken back in order.
void file_list_finish(FileList* list);

struct ListedFile {
    uint64_t record;            // where the name is kept
    uint64_t first_with_output; // the earlier name with the same output, or no_record
    OutputSource source;
};

// The name of a listed file's output (see output_file_name).
void listed_output_name(const char* input, const OutputSource& source, const OutputNaming& naming,
                        NameBuffer* name);
constexpr uint64_t no_record = UINT64_MAX;

// The next name, into name (NUL-terminated), or false when all were taken.
// Callers on several threads take turns.
bool file_list_next(FileList* list, ListedFile* file, NameBuffer* name);

// The name kept at record, into name.
void file_list_name_at(const FileList* list, uint64_t record, NameBuffer* name);

// Whether the file with this device and inode is one of the inputs (as
// it was when its name was added), or, where an input's name is a
// symbolic link, that link itself; if so, its name into name.
bool file_list_find_input(const FileList* list, dev_t device, ino_t inode, NameBuffer* name);
