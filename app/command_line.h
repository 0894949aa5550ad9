#pragma once

#include "imagelib/image_writer.h"

enum class OutputFormat { ppm, png };

struct CommandLine {
    const char* input_file;  // "-" for standard input
    unsigned int verbose;
    unsigned int stdpalette;
    unsigned int uncompressed;  // Encoding 0 is read too, its rows stored as they are
    OutputFormat format;
    unsigned int alpha;  // the fourth plane of 8-bit true colour is alpha, not intensity
    PngCompression compression;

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
    char** files;                  // the FILEs named on the command line
    int file_count;
};

// Reads the options and the arguments. Without --output-directory or
// --check, more than one argument ends the program.
void parse_command_line(int argc, char** argv, CommandLine* command_line);

// True when the command line asks for many files in one run.
bool converts_many_files(const CommandLine& command_line);
