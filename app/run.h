#pragma once

#include <cstdio>

#include "app/command_line.h"

// One image: opens input_file ("-": standard input), reads and checks the
// header, reports it under --verbose and converts the image to out with
// the command line's options, a PNG on up to png_threads threads. Every
// failure goes through pm_error; run it inside a conversion (pm_convert).
void pcxconv_convert(const char* input_file, const CommandLine& options, FILE* out,
                     int png_threads);

// The whole program once the library is prepared by ppm_init: the command
// line, then the conversion it asks for. Returns the exit status.
int pcxconv_run(int argc, char** argv);
