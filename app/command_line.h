#pragma once

#include "imagelib/image_writer.h"
#include "pcx/writer.h"

enum class OutputFormat { ppm, png, pcx };

struct CommandLine {
    const char* input_file;  // "-" for standard input
    unsigned int verbose;
    unsigned int stdpalette;
    unsigned int uncompressed;  // Encoding 0 is read too, its rows stored as they are
    OutputFormat format;
    unsigned int alpha;  // the fourth plane of 8-bit true colour is alpha, not intensity
    PngCompression compression;
    PcxLayout layout;  // --format=pcx: the layout written

    // Palettes: an image mapped onto a palette file's (--format=pcx) or
    // recoloured with it; written like an original PCX file; an index made
    // transparent (PNG) or given to transparent pixels (PCX).
    const char* palette_file;  // or null
    const char* like_file;     // or null
    unsigned int nearest;      // a colour not in the palette takes the nearest entry
    int transparent;           // the transparent index, or -1
    unsigned int trace;         // --trace: the decoder's trace in any run (see shows_trace)
    const char* output_file;    // -o: null without it, "-" for standard output

    // Many files in one run (app/batch.h): every FILE is converted into
    // output_directory, or, with check, only decoded.
    const char* output_directory;  // null without --output-directory
    const char* files_from;        // a list of more FILEs ("-": standard input), or null
    unsigned int null_separated;   // the list's names end with NUL, not newline
    unsigned int check;
    unsigned int jobs;             // files converted at once; 0: one per processor
    unsigned int update;           // skip a file whose output is not older than it
    unsigned int parents;          // keep each file's folders below output_directory
    unsigned int fsync;            // each output on disk before it takes its name
    unsigned int recursive;        // a folder among the FILEs: the PCX files below it
    unsigned int no_clobber;       // an output already there is kept, not replaced
    char** files;                  // the FILEs named on the command line
    int file_count;
};

// Reads the options and the arguments. Without --output-directory or
// --check, more than one argument ends the program.
void parse_command_line(int argc, char** argv, CommandLine* command_line);

// True when the command line asks for many files in one run.
bool converts_many_files(const CommandLine& command_line);

// True when the image goes to a named file (-o FILE), not to standard output.
bool writes_output_file(const CommandLine& command_line);

// Whether the conversions of the run show the decoder's trace (see
// pcx/trace.h): with --trace always; without it only in a run that converts
// one image to PPM, the run the trace has always been part of. Any other
// output format, many files and --check show it only when asked.
bool shows_trace(const CommandLine& command_line);
