// Opening and closing input, and little-endian reads.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "kestrix.h"

FILE* pm_openr(const char* name) {
    FILE* file = stdin;
    if (strcmp(name, "-") != 0) {
        // The file takes standard input's place: its stream exists already,
        // where a new one would have to be allocated, and setting up the
        // heap for it costs a small file's conversion more than the rest.
        file = freopen(name, "rb", stdin);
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
    static char input_buffer[pm_input_buffer_size];
    setvbuf(file, input_buffer, _IOFBF, sizeof input_buffer);
    return file;
}

void pm_close(FILE* file) {
    if (file != stdin) fclose(file);
}

bool pm_is_rereadable(FILE* file) {
    struct stat info;
    const int fd = fileno(file);
    if (fd < 0 || fstat(fd, &info) != 0) return false;
    if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) return false;
    return ftell(file) >= 0;
}

// Only glibc's stream buffer is read in place; its get area is the stretch
// from _IO_read_ptr to _IO_read_end.
#if defined(__GLIBC__) && !defined(KESTRIX_PORTABLE_INPUT)

InputWindow pm_input_window(FILE* file) {
    return {reinterpret_cast<const unsigned char*>(file->_IO_read_ptr),
            reinterpret_cast<const unsigned char*>(file->_IO_read_end)};
}

void pm_consume_input(FILE* file, const unsigned char* next) {
    file->_IO_read_ptr = reinterpret_cast<char*>(const_cast<unsigned char*>(next));
}

#else

InputWindow pm_input_window(FILE*) {
    return {nullptr, nullptr};
}

void pm_consume_input(FILE*, const unsigned char*) {}

#endif

bool pm_refill_input(FILE* file) {
    const int byte = getc(file);
    if (byte == EOF) return false;
    // The byte just read goes back into the buffer it came from.
    return ungetc(byte, file) != EOF;
}

int pm_readlittleshort(FILE* file, int16_t* value) {
    int low = getc(file);
    if (low == EOF) return -1;
    int high = getc(file);
    if (high == EOF) return -1;
    *value = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
    return 0;
}
