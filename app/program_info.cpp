#include "app/program_info.h"

#ifndef PCXCONV_VERSION
#error "PCXCONV_VERSION must be defined by the build"
#endif

namespace {

const char usage_text[] =
    "Usage: pcxconv [OPTION]... [FILE]\n"
    "Converts one PCX image to a PPM image (raw P6, maximum value 255) on\n"
    "standard output.\n"
    "\n"
    "FILE is the PCX image; without FILE, or with FILE \"-\", the image is read\n"
    "from standard input. Handled layouts: 1 bit per pixel in 1 to 4 planes,\n"
    "2 or 4 bits per pixel in one plane, 8 bits in one plane (256 colours),\n"
    "8 bits in 3 planes (true colour) or 4 planes (with intensity).\n"
    "\n"
    "Options:\n"
    "  --stdpalette  use the built-in 16-colour palette for 1-, 2- and 4-bit images\n"
    "  --verbose     report the header fields on standard error\n"
    "\n"
    "Options take one or two dashes and may also follow FILE; \"--\" ends them.\n"
    "Messages go to standard error. The exit status is 0 after a complete\n"
    "conversion and 1 after any error.\n";

}  // namespace

const ProgramInfo pcxconv_program = {"pcxconv", PCXCONV_VERSION, usage_text};
