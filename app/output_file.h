// One image to a named file (-o FILE): written into an unnamed file in
// FILE's folder (or, where the file system has none, under a temporary
// name there) and put in place as FILE once complete, so that a failed or
// interrupted conversion leaves no FILE, or the one that was there.
#pragma once

#include "app/command_line.h"

// Converts the command line's image to its output_file (run by pm_convert,
// on pm_single_conversion). Until the output is in place, a failure
// removes a named temporary, and so does SIGINT, SIGTERM, SIGHUP or
// SIGPIPE before the signal ends the program (those ignored when it
// started stay ignored).
void convert_to_output_file(void* command_line);
