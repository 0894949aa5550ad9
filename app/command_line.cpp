/*
 * Turns the command line into a CommandLine, then refuses combinations of options that make no
 * sense together. An option table handed to optParseOptions3 fills fields and "given" counters.
 * String options are mapped to enum values by their index in a name list. When --format is absent,
 * the output format comes from the extension of -o. The checks that follow split into one-image
 * mode and many-files mode, as converts_many_files decides. The small predicates at the end let
 * the rest of the program ask the same questions the parser did.
 */
#include "app/command_line.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "imagelib/kestrix.h"

namespace {

// The value of --NAME among choices (null-terminated); its index.
int choice(const char* name, const char* value, const char* const* choices) {
    // count ends as the number of choices when nothing matches; the index returned is cast
    // straight to an enum by the callers, so each name list must be in the enum's order.
    int count = 0;
    for (; choices[count]; ++count)
        if (strcmp(value, choices[count]) == 0) return count;
    // "A, B or C"
    char names[160] = "";
    // For three choices this gives "ppm, png or pcx": ", " before middle names, " or " before the
    // last; each strncat is bounded by the room left, so a long list is cut short instead of
    // overflowing.
    for (int k = 0; k < count; ++k) {
        if (k > 0) strncat(names, k + 1 < count ? ", " : " or ", sizeof names - strlen(names) - 1);
        strncat(names, choices[k], sizeof names - strlen(names) - 1);
    }
    pm_error("--%s takes %s, not '%s'", name, names, value);
}

const char* const format_names[] = {"ppm", "png", "pcx", nullptr};
const char* const compression_names[] = {"fast", "small", nullptr};

// --palette, --like, --nearest and --transparent: what they go with.
void check_palette_options(const CommandLine& command_line, bool layout_given,
                           bool transparent_given, unsigned int transparent) {
    // Run after --format and -o have fixed the format, since most of these checks depend on it.
    const bool pcx = command_line.format == OutputFormat::pcx;
    if (command_line.like_file) {
        if (!pcx) pm_error("--like works only with --format=pcx");
        if (command_line.palette_file)
            pm_error("--like takes the original's palette: give --like or --palette, not both");
        if (layout_given)
            pm_error("--like takes the original's layout: give --like or --layout, not both");
    }
    // --nearest needs both PCX output and a palette source, from --palette or --like.
    if (command_line.nearest && !(pcx && (command_line.palette_file || command_line.like_file)))
        pm_error("--nearest works only with --format=pcx and --palette or --like");
    if (transparent_given) {
        if (command_line.format == OutputFormat::ppm)
            pm_error("--transparent works only with --format=png or --format=pcx");
        // transparent is unsigned, so only the upper bound needs a check.
        if (transparent > 255) pm_error("--transparent takes an index from 0 to 255");
    }
}

// The format -o FILE gets from FILE's extension, whatever its case, when
// --format doesn't say.
struct FormatOfExtension {
    const char* extension;
    OutputFormat format;
};
const FormatOfExtension formats_of_extensions[] = {
    {".ppm", OutputFormat::ppm},
    {".png", OutputFormat::png},
    {".pcx", OutputFormat::pcx},
};

OutputFormat format_of_name(const char* name) {
    // Only the last path component is searched for a dot: "out.png/image" has base "image", no
    // extension, and fails.
    const char* base = strrchr(name, '/');
    base = base ? base + 1 : name;
    const char* extension = strrchr(base, '.');
    if (extension != nullptr) {
        // Case-insensitive, so "photo.PNG" gives png; only the text after the last dot counts, so
        // "a.png.tmp" gives no format.
        for (const FormatOfExtension& known : formats_of_extensions)
            if (strcasecmp(extension, known.extension) == 0) return known.format;
    }
    // ".ppm or .png", ".ppm, .png or .pcx", ...
    char extensions[128] = "";
    // The list of extensions in the message is built from the table, so a row added there shows up
    // here too.
    const size_t count = sizeof formats_of_extensions / sizeof formats_of_extensions[0];
    size_t length = 0;
    // snprintf returns the length it wanted, which may pass the buffer's end; the length check
    // stops the loop once text has been cut.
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
    // These counters tell whether an option appeared at all, which its value alone can't, e.g.
    // --jobs=0 against no --jobs.
    unsigned int output_directory_given = 0, files_from_given = 0, jobs_given = 0;
    unsigned int format_given = 0;
    const char* format = "ppm";
    const char* compression = "fast";
    const char* layout = nullptr;
    // Set first because the table writes a field only when its option is given.
    command_line->output_directory = nullptr;
    command_line->files_from = nullptr;
    command_line->jobs = 0;
    command_line->palette_file = nullptr;
    command_line->like_file = nullptr;
    unsigned int transparent = 0, transparent_given = 0;
    command_line->output_file = nullptr;
    optEntry option_table[] = {
        {0, "stdpalette", OPT_FLAG, nullptr, &command_line->stdpalette, 0},
        {0, "uncompressed", OPT_FLAG, nullptr, &command_line->uncompressed, 0},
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
        {0, "recursive", OPT_FLAG, nullptr, &command_line->recursive, 0},
        {0, "no-clobber", OPT_FLAG, nullptr, &command_line->no_clobber, 0},
        {0, "layout", OPT_STRING, &layout, nullptr, 0},
        {0, "palette", OPT_STRING, &command_line->palette_file, nullptr, 0},
        {0, "like", OPT_STRING, &command_line->like_file, nullptr, 0},
        {0, "nearest", OPT_FLAG, nullptr, &command_line->nearest, 0},
        {0, "transparent", OPT_UINT, &transparent, &transparent_given, 0},
        {0, "trace", OPT_FLAG, nullptr, &command_line->trace, 0},
        {'o', "output", OPT_STRING, &command_line->output_file, nullptr, 0},
        {0, nullptr, OPT_END, nullptr, nullptr, 0},
    };
    // With the second field set, only the option named -o has a short form.
    optStruct3 options = {1, 0, option_table};  // short names: -o alone has one
    optParseOptions3(&argc, argv, options, sizeof options, 0);
    // Parsed before -o is looked at, so an explicit --format is checked even when -o would decide
    // otherwise.
    command_line->format = static_cast<OutputFormat>(choice("format", format, format_names));
    // -o's extension names the format, so that what goes with a format is
    // checked against it; a name that is no file's is refused below.
    if (!format_given && writes_output_file(*command_line)) {
        const size_t length = strlen(command_line->output_file);
        if (length > 0 && command_line->output_file[length - 1] != '/')
            command_line->format = format_of_name(command_line->output_file);
    }
    command_line->compression =
        static_cast<PngCompression>(choice("compression", compression, compression_names));
    // automatic unless --layout is given, which only PCX output accepts.
    command_line->layout = PcxLayout::automatic;
    if (layout) {
        if (command_line->format != OutputFormat::pcx)
            pm_error("--layout works only with --format=pcx");
        command_line->layout = static_cast<PcxLayout>(choice("layout", layout, pcx_layout_names));
    }
    check_palette_options(*command_line, layout != nullptr, transparent_given != 0, transparent);
    // -1 stands for no --transparent, since 0 is a valid index.
    command_line->transparent = transparent_given ? static_cast<int>(transparent) : -1;

    // After parsing, argv holds only the program name and the arguments that are no options.
    const int arguments = argc - 1;
    command_line->files = argv + 1;
    command_line->file_count = arguments > 0 ? arguments : 0;
    // These shape the outputs that only --output-directory writes.
    if (!command_line->output_directory &&
        (command_line->update || command_line->parents || command_line->fsync))
        pm_error("%s works only with --output-directory",
                 command_line->update ? "--update" : command_line->parents ? "--parents" : "--fsync");
    if (!command_line->output_directory && command_line->no_clobber)
        pm_error("--no-clobber works only with --output-directory");
    if (command_line->output_file && command_line->check)
        pm_error("--check writes nothing: give --check or -o, not both");
    if (command_line->output_file && command_line->output_directory)
        pm_error("-o names the output of one image, --output-directory a folder for many: "
                 "give one or the other");
    // Checked in both modes: an empty name or one ending in '/' can't be written as a file.
    if (command_line->output_file) {
        const char* const name = command_line->output_file;
        const char* const slash = strrchr(name, '/');
        if (name[0] == '\0') pm_error("-o needs the name of a file");
        if (slash && slash[1] == '\0')
            pm_error("-o needs the name of a file, not a folder: '%s'", name);
    }
    // One-image mode: the options that only steer a run over many files are refused.
    if (!converts_many_files(*command_line)) {
        if (files_from_given || command_line->null_separated || jobs_given)
            pm_error("%s works only with --output-directory or --check",
                     files_from_given ? "--files-from" : jobs_given ? "--jobs" : "--null");
        if (command_line->recursive)
            pm_error("--recursive works only with --output-directory or --check");
        if (arguments > 1)
            pm_error("Program takes at most one argument (input file specification).  "
                     "You specified %d\n"
                     "to convert many files, name a folder for them: "
                     "--output-directory=DIR (see --help)",
                     arguments);
        // With no argument the image comes from standard input.
        command_line->input_file = arguments == 1 ? argv[1] : "-";
        return;
    }

    // Many-files mode takes its inputs from files and --files-from, never from input_file.
    command_line->input_file = nullptr;
    if (command_line->check && command_line->output_directory)
        pm_error("--check writes nothing: give --check or --output-directory, not both");
    if (command_line->output_directory && command_line->output_directory[0] == '\0')
        pm_error("--output-directory needs the name of a folder");
    if (command_line->update && command_line->no_clobber)
        pm_error("--no-clobber keeps every output already there, up to date or not: "
                 "give --update or --no-clobber, not both");
    if (command_line->null_separated && !files_from_given)
        pm_error("--null tells how --files-from separates its names: give both");
    if (jobs_given && command_line->jobs == 0) pm_error("--jobs needs 1 or more");
    // Inputs may come from the arguments, from --files-from, or from both.
    if (command_line->file_count == 0 && !files_from_given)
        pm_error("%s needs one or more FILEs, or --files-from=LIST",
                 command_line->check ? "--check" : "--output-directory");
    // Standard input can be read only once, so it can't be one of many inputs.
    for (int i = 0; i < command_line->file_count; ++i) {
        if (strcmp(command_line->files[i], "-") == 0)
            pm_error("standard input ('-') can't be one of many files: "
                     "convert it alone, without %s",
                     command_line->check ? "--check" : "--output-directory");
    }
}

// True for --output-directory or --check, the two ways to run over many files.
bool converts_many_files(const CommandLine& command_line) {
    return command_line.output_directory != nullptr || command_line.check != 0;
}

bool writes_output_file(const CommandLine& command_line) {
    // "-" means standard output, so it names no file.
    return command_line.output_file != nullptr && strcmp(command_line.output_file, "-") != 0;
}

// Shown when --trace asks for it, or by default for a single image written as PPM.
bool shows_trace(const CommandLine& command_line) {
    return command_line.trace != 0 ||
           (!converts_many_files(command_line) && command_line.format == OutputFormat::ppm);
}
