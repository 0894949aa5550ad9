#include "app/command_line.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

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

// The format -o FILE gets from FILE's extension, whatever its case, when
// --format doesn't say.
struct FormatOfExtension {
    const char* extension;
    OutputFormat format;
};
const FormatOfExtension formats_of_extensions[] = {
    {".ppm", OutputFormat::ppm},
    {".png", OutputFormat::png},
};

OutputFormat format_of_name(const char* name) {
    const char* base = strrchr(name, '/');
    base = base ? base + 1 : name;
    const char* extension = strrchr(base, '.');
    if (extension != nullptr) {
        for (const FormatOfExtension& known : formats_of_extensions)
            if (strcasecmp(extension, known.extension) == 0) return known.format;
    }
    // ".ppm or .png", ".ppm, .png or .pcx", ...
    char extensions[128] = "";
    const size_t count = sizeof formats_of_extensions / sizeof formats_of_extensions[0];
    size_t length = 0;
    for (size_t k = 0; k < count && length < sizeof extensions; ++k) {
        const char* joint = k == 0 ? "" : k + 1 == count ? " or " : ", ";
        length += static_cast<size_t>(snprintf(extensions + length, sizeof extensions - length,
                                               "%s%s", joint, formats_of_extensions[k].extension));
    }
    pm_error("no output format for the name '%s': end it in %s, or give --format", name,
             extensions);
}

}  // namespace

void parse_command_line(int argc, char** argv, CommandLine* command_line) {
    unsigned int output_directory_given = 0, files_from_given = 0, jobs_given = 0;
    unsigned int format_given = 0;
    const char* format = "ppm";
    const char* compression = "fast";
    command_line->output_directory = nullptr;
    command_line->files_from = nullptr;
    command_line->jobs = 0;
    command_line->output_file = nullptr;
    optEntry option_table[] = {
        {0, "stdpalette", OPT_FLAG, nullptr, &command_line->stdpalette, 0},
        {0, "verbose", OPT_FLAG, nullptr, &command_line->verbose, 0},
        {0, "format", OPT_STRING, &format, &format_given, 0},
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
        {0, "trace", OPT_FLAG, nullptr, &command_line->trace, 0},
        {'o', "output", OPT_STRING, &command_line->output_file, nullptr, 0},
        {0, nullptr, OPT_END, nullptr, nullptr, 0},
    };
    optStruct3 options = {1, 0, option_table};  // short names: -o alone has one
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
    if (command_line->output_file && command_line->check)
        pm_error("--check writes nothing: give --check or -o, not both");
    if (command_line->output_file && command_line->output_directory)
        pm_error("-o names the output of one image, --output-directory a folder for many: "
                 "give one or the other");
    if (command_line->output_file) {
        const char* const name = command_line->output_file;
        const char* const slash = strrchr(name, '/');
        if (name[0] == '\0') pm_error("-o needs the name of a file");
        if (slash && slash[1] == '\0')
            pm_error("-o needs the name of a file, not a folder: '%s'", name);
        if (!format_given && writes_output_file(*command_line))
            command_line->format = format_of_name(name);
    }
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

bool writes_output_file(const CommandLine& command_line) {
    return command_line.output_file != nullptr && strcmp(command_line.output_file, "-") != 0;
}

bool shows_trace(const CommandLine& command_line) {
    return command_line.trace != 0 ||
           (!converts_many_files(command_line) && command_line.format == OutputFormat::ppm);
}
