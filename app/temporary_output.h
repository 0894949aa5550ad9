// The temporary name an output is written under until it is complete, in
// the output's own folder, so that renaming it into place is one step that
// either happens or doesn't.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "app/name_buffer.h"

// Creates a fresh file beside output_path (whose first folder_length bytes
// name its folder, open as folder), never one that exists already:
// ".NAME.pcxconv-PROCESS-JOB-COUNT", or without NAME where the name would
// grow too long, *count going up with every name tried. The name goes to
// temp_path, its last part starting at temp_path->text + folder_length.
// Returns the descriptor, open for writing, or -1 with errno set.
int open_temporary_beside(int folder, const char* output_path, size_t folder_length,
                          pid_t process, unsigned job, unsigned long* count,
                          NameBuffer* temp_path);
