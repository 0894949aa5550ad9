#include "app/program_info.h"

#ifndef PCXCONV_VERSION
#error "PCXCONV_VERSION must be defined by the build"
#endif

namespace {

const char usage_text[] =
    "Usage: pcxconv [OPTION]... [FILE]\n"
    "       pcxconv [OPTION]... --output-directory=DIR FILE...\n"
    "       pcxconv [OPTION]... --check FILE...\n"
    "Converts one PCX image to a PPM image (raw P6, maximum value 255) or a\n"
    "PNG image on standard output, or many into a folder.\n"
    "\n"
    "FILE is the PCX image; without FILE, or with FILE \"-\", the image is read\n"
    "from standard input. Handled layouts: 1 bit per pixel in 1 to 4 planes,\n"
    "2 or 4 bits per pixel in one plane, 8 bits in one plane (256 colours),\n"
    "8 bits in 3 planes (true colour) or 4 planes (with intensity).\n"
    "\n"
    "Options:\n"
    "  --format=ppm|png  write a PPM (the default) or a PNG; a PNG of a paletted\n"
    "                    image keeps its palette and every pixel's index\n"
    "  --compression=fast|small\n"
    "                    for a PNG: compress fast (the default) or harder, for a\n"
    "                    smaller file\n"
    "  --alpha           the fourth plane of an 8-bit four-plane image is alpha,\n"
    "                    not intensity: a PNG gets it, a PPM the colours unscaled\n"
    "  --stdpalette      use the built-in 16-colour palette for 1-, 2- and 4-bit\n"
    "                    images\n"
    "  --verbose         report the header fields on standard error\n"
    "\n"
    "Many files:\n"
    "  --output-directory=DIR  convert each FILE to DIR/NAME.ppm (.png with\n"
    "                          --format=png), NAME being the file's name without\n"
    "                          folder and extension; DIR is made if missing\n"
    "  --check                 decode each FILE as if converting it, write nothing\n"
    "                          (--format, --compression and --alpha do nothing)\n"
    "  --files-from=LIST       more FILEs from LIST, one a line (\"-\": standard\n"
    "                          input)\n"
    "  --null                  the names in LIST end with a NUL byte (find -print0)\n"
    "  --jobs=N                convert up to N files at once (default: one per\n"
    "                          processor)\n"
    "Each output appears only once it is complete. A file's messages read\n"
    "\"pcxconv: FILE: message\"; a failed file does not stop the others.\n"
    "\n"
    "Options take one or two dashes and may also follow FILE; \"--\" ends them;\n"
    "a value follows \"=\" or comes as the next argument. Messages go to\n"
    "standard error. The exit status is 0 after a complete conversion (of\n"
    "every file) and 1 after any error (with many files, a last line says how\n"
    "many failed).\n";

}  // namespace

const ProgramInfo pcxconv_program = {"pcxconv", PCXCONV_VERSION, usage_text};
