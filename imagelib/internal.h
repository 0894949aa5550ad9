// Shared between the library's own files; not part of its interface.
#pragma once

// Reports a failed write to standard output (errno value) and ends the
// program; a closed pipe ends it quietly.
[[noreturn]] void pm_output_error(int error);
