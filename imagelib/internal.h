// Shared between the library's own files; not part of its interface.
#pragma once

#include "kestrix.h"

// Reports a failed write to standard output (errno value) and ends the
// program; a closed pipe ends it quietly.
[[noreturn]] void pm_output_error(int error);

// Turns pm_message off (--quiet).
void pm_set_quiet(bool quiet);

// Takes the library's own options out of argv (see ppm_init); name is the
// program name used when program is null or names none.
void pm_handle_library_options(int* argc, char** argv, const ProgramInfo* program,
                               const char* name);
