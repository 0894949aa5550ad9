// The options the library handles itself: -h and --help, --version and
// --quiet. They are taken out of argv by optParseOptions3, before it reads
// the program's own options, so that the program's table says which words
// are values: in "--output-directory --help", "--help" is a folder's name.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "internal.h"
#include "kestrix.h"

namespace {

enum class LibraryOption { help, version, quiet };

struct LibraryOptionEntry {
    char short_name;  // 0: none
    const char* name;
    LibraryOption option;
    const char* description;
};

const LibraryOptionEntry library_options[] = {
    {'h', "help", LibraryOption::help, "print this help and exit"},
    {0, "version", LibraryOption::version, "print the program's name and version and exit"},
    {0, "quiet", LibraryOption::quiet,
     "print no warnings, reports or other messages; errors still show"},
};

// What ppm_init was told about the program. One record with the name it
// starts with: it is then kept with the program's other set data, and
// recording it touches no page of its own.
struct RecordedProgram {
    const ProgramInfo* info;
    const char* name;
};
RecordedProgram recorded = {nullptr, "pcxconv"};

// The entry for "-NAME" or "--NAME" (with or without "=VALUE"), or for
// "-X" where X is an entry's short name, if any.
const LibraryOptionEntry* find_library_option(const char* arg, bool* has_value) {
    const LongOption option = pm_split_long_option(arg);
    for (const LibraryOptionEntry& entry : library_options) {
        const bool short_form =
            entry.short_name != 0 && arg[1] == entry.short_name && arg[2] == '\0';
        if (short_form || (strlen(entry.name) == option.length &&
                           strncmp(entry.name, option.name, option.length) == 0)) {
            *has_value = option.value != nullptr;
            return &entry;
        }
    }
    return nullptr;
}

// The program's usage text when it has one (it then describes the
// library's options too, among its own), else a line and the library's
// options.
void print_usage(const ProgramInfo& program, const char* name) {
    if (program.usage != nullptr) {
        fputs(program.usage, stdout);
        return;
    }
    printf("Usage: %s [OPTION]...\n\nOptions:\n", name);
    for (const LibraryOptionEntry& entry : library_options) {
        char forms[32];
        if (entry.short_name != 0)
            snprintf(forms, sizeof forms, "-%c, --%s", entry.short_name, entry.name);
        else
            snprintf(forms, sizeof forms, "--%s", entry.name);
        printf("  %-14s%s\n", forms, entry.description);
    }
}

void print_version(const ProgramInfo& program, const char* name) {
    if (program.version != nullptr)
        printf("%s %s\n", name, program.version);
    else
        printf("%s\n", name);
}

}  // namespace

void pm_record_program(const ProgramInfo* program, const char* name) {
    recorded = RecordedProgram{program, name};
}

void pm_take_library_options(int* argc, char** argv, const optStruct3& opt) {
    if (*argc < 1) return;  // no program name, so no options either
    bool help = false, version = false;
    int kept = 1;
    int i = 1;
    for (; i < *argc; ++i) {
        char* arg = argv[i];
        if (strcmp(arg, "--") == 0) break;  // the rest is the program's
        if (!pm_is_option_word(opt, arg)) {
            argv[kept++] = arg;
            continue;
        }
        // The program's own option, and the word after it when that is
        // its value: both are left for the program's parser.
        if (const optEntry* own = pm_find_option(opt, arg)) {
            argv[kept++] = arg;
            if (own->type != OPT_FLAG && pm_split_long_option(arg).value == nullptr &&
                i + 1 < *argc)
                argv[kept++] = argv[++i];
            continue;
        }
        bool has_value = false;
        const LibraryOptionEntry* entry = find_library_option(arg, &has_value);
        if (entry == nullptr) {  // unknown: the program's parser says so
            argv[kept++] = arg;
            continue;
        }
        if (has_value) pm_option_takes_no_value(arg);
        switch (entry->option) {
        case LibraryOption::help:
            help = true;
            break;
        case LibraryOption::version:
            version = true;
            break;
        case LibraryOption::quiet:
            pm_set_quiet(true);
            break;
        }
    }
    for (; i < *argc; ++i) argv[kept++] = argv[i];
    argv[kept] = nullptr;
    *argc = kept;

    const ProgramInfo no_info = {nullptr, nullptr, nullptr};
    const ProgramInfo& info = recorded.info != nullptr ? *recorded.info : no_info;
    const char* shown_name = info.name != nullptr ? info.name : recorded.name;
    if (help) {
        print_usage(info, shown_name);
        exit(0);
    }
    if (version) {
        print_version(info, shown_name);
        exit(0);
    }
}

namespace {

// Standard output is flushed and closed here so that a write that only
// fails at the last flush (a full disk, a closed descriptor) still ends
// with a failure status instead of a silent 0. A write that failed before
// was reported then.
void close_stdout() {
    const bool reported = ferror(stdout) != 0;
    if (fclose(stdout) != 0 && !reported) {
        const int error = errno;
        if (error != EPIPE) {
            char text[256];
            const int length =
                snprintf(text, sizeof text, "%s: error writing standard output: %s\n",
                         pm_program_name(), strerror(error));
            if (length > 0) pm_write_stderr(text, static_cast<size_t>(length));
        }
        _exit(1);
    }
}

}  // namespace

void ppm_init(int* argc, char** argv, const ProgramInfo* program) {
    if (*argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const char* slash = strrchr(argv[0], '/');
        pm_set_program_name(slash ? slash + 1 : argv[0]);
    }
    static char output_buffer[1 << 16];
    setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    atexit(close_stdout);
    pm_record_program(program, pm_program_name());
}
