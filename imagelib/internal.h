// Shared between the library's own files; not part of its interface.
#pragma once

#include "kestrix.h"

// Reports a failed write to standard output (errno value) and ends the
// program; a closed pipe ends it quietly.
[[noreturn]] void pm_output_error(int error);

// "-NAME", "--NAME" or either with "=VALUE": the name without its dashes,
// its length, and the value (null when there is none).
struct LongOption {
    const char* name;
    size_t length;
    const char* value;
};
LongOption pm_split_long_option(const char* arg);

// Ends the program: an option that is a flag was given a value.
[[noreturn]] void pm_option_takes_no_value(const char* arg);

// Turns pm_message off (--quiet).
void pm_set_quiet(bool quiet);

// Takes the library's own options out of argv (see ppm_init); name is the
// program name used when program is null or names none.
void pm_handle_library_options(int* argc, char** argv, const ProgramInfo* program,
                               const char* name);

// Called with every block that pm_allocrow or pm_allocarray hands out
// (allocated true) and with every block freed; null turns it off. Row
// tracking for in-process harnesses lives apart from the row memory, so
// that the program itself links none of it.
using RowHook = void (*)(void* memory, bool allocated);
void pm_set_row_hook(RowHook hook);

// Gives back a block of row memory without telling the hook.
void pm_release_row(void* row);
