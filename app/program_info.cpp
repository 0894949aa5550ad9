/*
 * Defines the record holding the program's name, its version and its usage text. The version comes
 * from the build alone: without PCXCONV_VERSION defined, compilation stops at the #error below.
 */
#include "app/program_info.h"

#ifndef PCXCONV_VERSION
#error "PCXCONV_VERSION must be defined by the build"
#endif

namespace {

// The adjacent literals join into one character array at compile time, sized to fit the text and
// its closing NUL. Each line therefore needs its own "\n", and the last line ends with one too.
const char usage_text[] =
    "Usage: pcxconv [OPTION]... [FILE]\n"
    "       pcxconv [OPTION]... --output-directory=DIR FILE...\n"
    "       pcxconv [OPTION]... --check FILE...\n"
    "Converts one PCX image to a PPM image (raw P6, maximum value 255) on\n"
    "standard output, or many into a folder.\n"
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
    "Many files:\n"
    "  --output-directory=DIR  convert each FILE to DIR/NAME.ppm, NAME being the\n"
    "                          file's name without folder and extension; DIR is\n"
    "                          made if missing\n"
    "  --check                 decode each FILE as if converting it, write nothing\n"
    "  --files-from=LIST       more FILEs from LIST, one a line (\"-\": standard\n"
    "                          input)\n"
    "  --null                  the names in LIST end with a NUL byte (find -print0)\n"
    "  --jobs=N                convert up to N files at once (default: one per\n"
    "                          processor)\n"
    "  --update                skip a FILE whose output is there and not older\n"
    "                          than FILE\n"
    "  --parents               keep the folders of FILE's name below DIR\n"
    "                          (DIR/a/b/x.ppm for a/b/x.pcx)\n"
    "  --fsync                 put each output on disk before it takes its name\n"
    "Each output appears only once it is complete. A file's messages read\n"
    "\"pcxconv: FILE: message\"; a failed file does not stop the others.\n"
    "The decoder's trace of each file is shown only with --verbose.\n"
    "\n"
    "Options take one or two dashes and may also follow FILE; \"--\" ends them;\n"
    "a value follows \"=\" or comes as the next argument. Messages go to\n"
    "standard error. The exit status is 0 after a complete conversion (of\n"
    "every file) and 1 after any error (with many files, a last line says how\n"
    "many failed).\n";

}  // namespace

// Aggregate initialisation fills the fields in the order ProgramInfo declares them: name, version,
// then the usage array.
const ProgramInfo pcxconv_program = {"pcxconv", PCXCONV_VERSION, usage_text};
