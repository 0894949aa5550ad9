#pragma once

#include <cstdio>

#include "app/command_line.h"
#include "imagelib/image_writer.h"
#include "pcx/pcxconv.h"

// One image: opens input_file ("-": standard input), reads and checks the
// header, reports it under --verbose and converts the image to out with
// the command line's options, a PNG on up to png_threads threads with the
// encoder png_encoders keeps (null: one of its own), a PNG read for PCX
// decoded on a second thread when png_threads is 2 or more, the decoder's
// memory from decoder_memory (null: the C library's). Every failure goes
// through pm_error; run it inside a conversion (pm_convert).
void convert_image(const char* input_file, const CommandLine& options, FILE* out,
                   int png_threads, PngEncoderStore* png_encoders,
                   const pcxconv_allocator* decoder_memory = nullptr);

// The PNG threads of a run that converts one image: it has the machine to
// itself, and more than two gained too little to pay for the memory.
constexpr int single_image_png_threads = 2;

// The whole program once the library is prepared by ppm_init: the command
// line, then the conversion it asks for. Returns the exit status.
int run_program(int argc, char** argv);
