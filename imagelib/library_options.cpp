// The options the library handles itself, before the program reads its own.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "kestrix.h"

namespace {

enum class LibraryOption { help, version, quiet };

struct LibraryOptionEntry {
    const char* name;
    LibraryOption option;
    const char* description;
};

const LibraryOptionEntry library_options[] = {
    {"help", LibraryOption::help, "print this help and exit"},
    {"version", LibraryOption::version, "print the program's name and version and exit"},
    {"quiet", LibraryOption::quiet,
     "print no warnings, reports or other messages; errors still show"},
};

// The entry for "-NAME" or "--NAME" (with or without "=VALUE"), if any.
const LibraryOptionEntry* find_library_option(const char* arg, bool* has_value) {
    const LongOption option = pm_split_long_option(arg);
    for (const LibraryOptionEntry& entry : library_options) {
        if (strlen(entry.name) == option.length &&
            strncmp(entry.name, option.name, option.length) == 0) {
            *has_value = option.value != nullptr;
            return &entry;
        }
    }
    return nullptr;
}

void print_usage(const ProgramInfo& program, const char* name) {
    if (program.usage != nullptr)
        fputs(program.usage, stdout);
    else
        printf("Usage: %s [OPTION]...\n", name);
    fputs("\nLibrary options:\n", stdout);
    for (const LibraryOptionEntry& entry : library_options)
        printf("  --%-12s%s\n", entry.name, entry.description);
}

void print_version(const ProgramInfo& program, const char* name) {
    if (program.version != nullptr)
        printf("%s %s\n", name, program.version);
    else
        printf("%s\n", name);
}

}  // namespace

void pm_handle_library_options(int* argc, char** argv, const ProgramInfo* program,
                               const char* name) {
    if (*argc < 1) return;  // no program name, so no options either
    bool help = false, version = false;
    int kept = 1;
    int i = 1;
    for (; i < *argc; ++i) {
        char* arg = argv[i];
        if (strcmp(arg, "--") == 0) break;  // the rest is the program's
        const LibraryOptionEntry* entry = nullptr;
        bool has_value = false;
        if (arg[0] == '-' && arg[1] != '\0') entry = find_library_option(arg, &has_value);
        if (entry == nullptr) {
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
    const ProgramInfo& info = program != nullptr ? *program : no_info;
    const char* shown_name = info.name != nullptr ? info.name : name;
    if (help) {
        print_usage(info, shown_name);
        exit(0);
    }
    if (version) {
        print_version(info, shown_name);
        exit(0);
    }
}
