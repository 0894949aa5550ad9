// Opening and closing input, and little-endian reads.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "kestrix.h"

FILE* pm_openr(const char* name) {
    FILE* file;
    if (strcmp(name, "-") == 0) {
        file = stdin;
    } else {
        file = fopen(name, "rb");
        if (file == nullptr)
            pm_error("can't open input file '%s': %s", name, strerror(errno));
    }
    // A closed standard input would otherwise pass for an empty file, and a
    // directory opens without complaint on some systems and only fails at
    // the first read; name the real reason up front instead.
    struct stat info;
    if (fstat(fileno(file), &info) != 0)
        pm_error("can't open input file '%s': %s", name, strerror(errno));
    if (S_ISDIR(info.st_mode))
        pm_error("can't open input file '%s': %s", name, strerror(EISDIR));
    static char input_buffer[1 << 16];
    setvbuf(file, input_buffer, _IOFBF, sizeof input_buffer);
    return file;
}

void pm_close(FILE* file) {
    if (file != stdin) fclose(file);
}

int pm_readlittleshort(FILE* file, int16_t* value) {
    int low = getc(file);
    if (low == EOF) return -1;
    int high = getc(file);
    if (high == EOF) return -1;
    *value = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
    return 0;
}
