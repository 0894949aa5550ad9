// Where an output is written until it is complete, in the output's own
// folder: an unnamed file, linked in once complete, where the file system
// has them; otherwise a file under a temporary name, renamed into place in
// one step that either happens or doesn't. A run killed outright leaves no
// trace of the first; the second stays behind.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "app/name_buffer.h"

// An unnamed file in folder, open for writing, which no one else can see
// until link_unnamed names it; it goes when closed unnamed. Returns -1
// with errno set where the file system has no unnamed files (EOPNOTSUPP,
// or EISDIR and EINVAL where the kernel or file system doesn't know them)
// or won't make one: the caller then takes the named way, which fails by
// itself where no file can be made. PCXCONV_NAMED_TEMPORARIES set in the
// environment refuses every one, for the tests of the named way.
int open_unnamed_in(int folder);

// Gives the unnamed file open as fd the name in folder; fails with EEXIST,
// never replacing or following anything, where the name is taken.
int link_unnamed(int fd, int folder, const char* name);

// Names beside output_path (whose first folder_length bytes name its
// folder, open as folder) that no file has yet:
// ".NAME.pcxconv-PROCESS-JOB-COUNT", or without NAME where the name would
// grow too long, *count going up with every name tried. The name goes to
// temp_path, its last part starting at temp_path->text + folder_length.
//
// open_temporary_beside creates a fresh file there and returns its
// descriptor, open for writing; link_temporary_beside gives it to the
// unnamed file open as fd and returns 0. Either returns -1 with errno set.
int open_temporary_beside(int folder, const char* output_path, size_t folder_length,
                          pid_t process, unsigned job, unsigned long* count,
                          NameBuffer* temp_path);
int link_temporary_beside(int fd, int folder, const char* output_path, size_t folder_length,
                          pid_t process, unsigned job, unsigned long* count,
                          NameBuffer* temp_path);
