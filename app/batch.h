// Many files in one run: every FILE named on the command line or in the
// --files-from list is converted into --output-directory (or, with
// --check, only decoded), several at once with --jobs, each exactly as a
// run of the program on that file alone would convert it.
#pragma once

#include "app/command_line.h"

// Returns the exit status: 0 when every file converted; when any failed,
// a last line says how many, and the status is 1. A signal that ends the
// program (SIGINT, SIGTERM, SIGHUP, or SIGPIPE when standard error is a
// pipe nobody reads) first removes the outputs not yet complete.
int run_many_files(const CommandLine& command_line);
