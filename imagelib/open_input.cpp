// Opening the program's input files by name.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "internal.h"
#include "kestrix.h"

namespace {

// A conversion whose messages start with the input's name already (a
// file of many in one run) doesn't give it a second time.
[[noreturn]] void cant_open(const char* name, int error) {
    const PmConversion& conversion = pm_current();
    if (conversion.running && conversion.setup.label != nullptr &&
        strcmp(conversion.setup.label, name) == 0)
        pm_error("can't open input file: %s", strerror(error));
    pm_error("can't open input file '%s': %s", name, strerror(error));
}

}  // namespace

FILE* pm_openr(const char* name) {
    FILE* file = stdin;
    if (strcmp(name, "-") != 0) {
        // Standard input's stream exists already, where a new one would
        // come from the heap, and setting up the heap costs a small file's
        // conversion more than converting it.
        const bool on_stdin = pm_current().input_on_stdin;
        file = on_stdin ? freopen(name, "rb", stdin) : fopen(name, "rb");
        if (file == nullptr) cant_open(name, errno);
        if (!on_stdin) pm_keep_open(file);
    }
    // A closed standard input would otherwise pass for an empty file, and a
    // directory opens without complaint on some systems and only fails at
    // the first read; name the real reason up front instead.
    struct stat info;
    if (fstat(fileno(file), &info) != 0) cant_open(name, errno);
    if (S_ISDIR(info.st_mode)) cant_open(name, EISDIR);
    setvbuf(file, pm_input_buffer(), _IOFBF, pm_input_buffer_size);
    return file;
}

void pm_close(FILE* file) {
    if (file == stdin) return;
    pm_forget_file(file);
    fclose(file);
}
