// A conversion's open files, temporary files, its input buffer, and
// little-endian reads.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "kestrix.h"

// Files a conversion opened are closed when it ends, if it didn't.
void pm_keep_open(FILE* file) {
    for (FILE*& slot : pm_current().files) {
        if (slot == nullptr) {
            slot = file;
            return;
        }
    }
    fclose(file);
    pm_error("too many files open in one conversion");
}

bool pm_forget_file(FILE* file) {
    for (FILE*& slot : pm_current().files) {
        if (slot == file) {
            slot = nullptr;
            return true;
        }
    }
    return false;
}

char* pm_input_buffer() {
    return pm_current().input_buffer;
}

namespace {

// Descriptors are kept as files are, each plus one (see PmConversion).
void keep_descriptor(int fd) {
    for (int& slot : pm_current().descriptors) {
        if (slot == 0) {
            slot = fd + 1;
            return;
        }
    }
    close(fd);
    pm_error("too many files open in one conversion");
}

void forget_descriptor(int fd) {
    for (int& slot : pm_current().descriptors) {
        if (slot == fd + 1) {
            slot = 0;
            return;
        }
    }
}

// In $TMPDIR, or /tmp. Where the system can make a file without a name
// it does; elsewhere the file is named and its name removed at once.
int make_temporary_file() {
    const char* tmpdir = getenv("TMPDIR");
    if (tmpdir == nullptr || *tmpdir == '\0') tmpdir = "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    fd = open(tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
        char path[4096];
        if (snprintf(path, sizeof path, "%s/pcxconv-XXXXXX", tmpdir) >=
            static_cast<int>(sizeof path))
            pm_error("can't make a temporary file in '%s': %s", tmpdir, strerror(ENAMETOOLONG));
        fd = mkostemp(path, O_CLOEXEC);
        if (fd < 0)
            pm_error("can't make a temporary file in '%s': %s", tmpdir, strerror(errno));
        unlink(path);
    }
    return fd;
}

}  // namespace

int pm_tmpfd() {
    const int fd = make_temporary_file();
    keep_descriptor(fd);
    return fd;
}

void pm_close_tmpfd(int fd) {
    forget_descriptor(fd);
    close(fd);
}

FILE* pm_tmpfile() {
    const int fd = make_temporary_file();
    FILE* file = fdopen(fd, "w+b");
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        pm_error("can't make a temporary file: %s", strerror(error));
    }
    pm_keep_open(file);
    return file;
}

void pm_close_tmpfile(FILE* file) {
    pm_forget_file(file);
    fclose(file);
}

void pm_close_files(PmConversion& conversion) {
    for (FILE*& slot : conversion.files) {
        if (slot != nullptr) fclose(slot);
        slot = nullptr;
    }
    for (int& slot : conversion.descriptors) {
        if (slot != 0) close(slot - 1);
        slot = 0;
    }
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
