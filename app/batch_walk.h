// --recursive: the PCX files below a folder named among the FILEs, added
// to the file list in an order that every run repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <sys/types.h>

#include "app/name_buffer.h"

struct FileList;

// What a walk keeps while it goes down: the path it is at, and the sorted
// entries of every folder on the way. All zero is an empty one; it stays
// reachable through a failure, which may come in any folder.
struct FolderWalk {
    NameBuffer path;
    char* names;          // each entry: its kind, its name, a NUL
    size_t names_used;
    size_t names_capacity;
    size_t* entries;      // where each entry starts in names
    size_t entries_used;
    size_t entries_capacity;
    DIR* reading;         // the folder being read, if any
    // The output folder, when it is there before the walk: never walked,
    // so that a run's outputs are not the next run's inputs.
    bool skips_folder;
    dev_t skipped_device;
    ino_t skipped_inode;
};

// Whether a file of this name counts as PCX: its name ends in ".pcx", in
// any case.
bool is_pcx_name(const char* name, size_t length);

// Adds the PCX files in folder (length bytes) and in the folders below it
// to the list, each folder's entries sorted by their bytes, each output
// named by the file's name below folder, folders kept. A symbolic link met
// on the way is followed to a file, never to a folder; folder itself may
// be one. A folder that can't be read fails the run. Returns the number of
// files added.
uint64_t batch_walk_folder(FolderWalk* walk, FileList* list, const char* folder, size_t length);

void folder_walk_free(FolderWalk* walk);
