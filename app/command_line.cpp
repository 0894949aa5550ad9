#include "app/command_line.h"

#include <cstring>

#include "imagelib/kestrix.h"

namespace {

// The value of --NAME among choices (null-terminated); its index.
int choice(const char* name, const char* value, const char* const* choices) {
    for (int k = 0; choices[k]; ++k)
        if (strcmp(value, choices[k]) == 0) return k;
    pm_error("--%s takes %s or %s, not '%s'", name, choices[0], choices[1], value);
}

const char* const format_names[] = {"ppm", "png", nullptr};
const char* const compression_names[] = {"fast", "small", nullptr};

}  // namespace

void parse_command_line(int argc, char** argv, CommandLine* command_line) {
    unsigned int output_directory_given = 0, files_from_given = 0, jobs_given = 0;
    const char* format = "ppm";
    const char* compression = "fast";
    command_line->output_directory = nullptr;
    command_line->files_from = nullptr;
    command_line->jobs = 0;
    optEntry option_table[] = {
        {0, "stdpalette", OPT_FLAG, nullptr, &command_line->stdpalette, 0},
        {0, "uncompressed", OPT_FLAG, nullptr, &command_line->uncompressed, 0},
        {0, "verbose", OPT_FLAG, nullptr, &command_line->verbose, 0},
        {0, "format", OPT_STRING, &format, nullptr, 0},
        {0, "alpha", OPT_FLAG, nullptr, &command_line->alpha, 0},
        {0, "compression", OPT_STRING, &compression, nullptr, 0},
        {0, "output-directory", OPT_STRING, &command_line->output_directory,
         &output_directory_given, 0},
        {0, "files-from", OPT_STRING, &command_line->files_from, &files_from_given, 0},
        {0, "null", OPT_FLAG, nullptr, &command_line->null_separated, 0},
        {0, "jobs", OPT_UINT, &command_line->jobs, &jobs_given, 0},
        {0, "check", OPT_FLAG, nullptr, &command_line->check, 0},
        {0, "update", OPT_FLAG, nullptr, &command_line->update, 0},
        {0, "parents", OPT_FLAG, nullptr, &command_line->parents, 0},
        {0, "fsync", OPT_FLAG, nullptr, &command_line->fsync, 0},
        {0, nullptr, OPT_END, nullptr, nullptr, 0},
    };
    optStruct3 options = {0, 0, option_table};
    optParseOptions3(&argc, argv, options, sizeof options, 0);
    command_line->format = static_cast<OutputFormat>(choice("format", format, format_names));
    command_line->compression =
        static_cast<PngCompression>(choice("compression", compression, compression_names));

    const int arguments = argc - 1;
    command_line->files = argv + 1;
    command_line->file_count = arguments > 0 ? arguments : 0;
    // These shape the outputs that only --output-directory writes.
    if (!command_line->output_directory &&
        (command_line->update || command_line->parents || command_line->fsync))
        pm_error("%s works only with --output-directory",
                 command_line->update ? "--update" : command_line->parents ? "--parents" : "--fsync");
    if (!converts_many_files(*command_line)) {
        if (files_from_given || command_line->null_separated || jobs_given)
            pm_error("%s works only with --output-directory or --check",
                     files_from_given ? "--files-from" : jobs_given ? "--jobs" : "--null");
        if (arguments > 1)
            pm_error("Program takes at most one argument (input file specification).  "
                     "You specified %d\n"
                     "to convert many files, name a folder for them: "
                     "--output-directory=DIR (see --help)",
                     arguments);
        command_line->input_file = arguments == 1 ? argv[1] : "-";
        return;
    }

    command_line->input_file = nullptr;
    if (command_line->check && command_line->output_directory)
        pm_error("--check writes nothing: give --check or --output-directory, not both");
    if (command_line->output_directory && command_line->output_directory[0] == '\0')
        pm_error("--output-directory needs the name of a folder");
    if (command_line->null_separated && !files_from_given)
        pm_error("--null tells how --files-from separates its names: give both");
    if (jobs_given && command_line->jobs == 0) pm_error("--jobs needs 1 or more");
    if (command_line->file_count == 0 && !files_from_given)
        pm_error("%s needs one or more FILEs, or --files-from=LIST",
                 command_line->check ? "--check" : "--output-directory");
    for (int i = 0; i < command_line->file_count; ++i) {
        if (strcmp(command_line->files[i], "-") == 0)
            pm_error("standard input ('-') can't be one of many files: "
                     "convert it alone, without %s",
                     command_line->check ? "--check" : "--output-directory");
    }
}

bool converts_many_files(const CommandLine& command_line) {
    return command_line.output_directory != nullptr || command_line.check != 0;
}
