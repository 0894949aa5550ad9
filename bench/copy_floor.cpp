// The floor of converting many files in one process: the file work alone.
//
//   copy_floor [--rename] DIR FILE...
//
// For each FILE, reads it whole, then writes as many bytes as its PPM has
// (a P6 header for the width and height in its PCX header, then zeros for
// the samples) to DIR/NAME.ppm, NAME being the file's name without its
// folder and its last extension. With --rename, each output is written
// under a temporary name in DIR first and renamed into place once closed,
// as a converter that leaves only complete outputs must. No decoding, no
// messages: what is left is opening, reading, creating, writing and
// closing files. Exit status 0, or 1 with a message at the first failure.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what, const char* name) {
    std::fprintf(stderr, "copy_floor: %s %s: %s\n", what, name, std::strerror(errno));
    std::exit(1);
}

constexpr size_t buffer_size = size_t{1} << 16;
char buffer[buffer_size];
const char zeros[buffer_size] = {};

void write_all(int fd, const char* bytes, size_t count, const char* name) {
    while (count > 0) {
        const ssize_t wrote = write(fd, bytes, count);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) fail("can't write", name);
        bytes += wrote;
        count -= static_cast<size_t>(wrote);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    bool through_temporary = false;
    if (first < argc && std::strcmp(argv[first], "--rename") == 0) {
        through_temporary = true;
        ++first;
    }
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: copy_floor [--rename] DIR FILE...\n");
        return 2;
    }
    const char* directory = argv[first++];
    char output[4096], temporary[4096];
    std::snprintf(temporary, sizeof temporary, "%s/.copy_floor-%ld", directory,
                  static_cast<long>(getpid()));
    for (int i = first; i < argc; ++i) {
        const char* name = argv[i];
        const int in = open(name, O_RDONLY | O_CLOEXEC);
        if (in < 0) fail("can't open", name);
        // The whole file is read; its first 128 bytes, the PCX header, kept.
        unsigned char pcx_head[128];
        size_t size = 0;
        ssize_t got;
        while ((got = read(in, buffer, buffer_size)) > 0) {
            if (size < sizeof pcx_head) {
                const size_t part = std::min(sizeof pcx_head - size, static_cast<size_t>(got));
                std::memcpy(pcx_head + size, buffer, part);
            }
            size += static_cast<size_t>(got);
        }
        if (got < 0) fail("can't read", name);
        close(in);
        if (size < sizeof pcx_head) {
            errno = EINVAL;
            fail("no PCX header in", name);
        }
        const auto u16 = [&pcx_head](size_t at) {
            const unsigned low = pcx_head[at], high = pcx_head[at + 1];
            return low | high << 8;
        };
        const unsigned width = u16(8) - u16(4) + 1;
        const unsigned height = u16(10) - u16(6) + 1;

        const char* base = std::strrchr(name, '/');
        base = base ? base + 1 : name;
        const char* dot = std::strrchr(base, '.');
        const int stem = static_cast<int>(dot && dot != base ? dot - base : std::strlen(base));
        std::snprintf(output, sizeof output, "%s/%.*s.ppm", directory, stem, base);
        const char* target = through_temporary ? temporary : output;
        const int out = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out < 0) fail("can't create", target);
        char head[32];
        const int head_length = std::snprintf(head, sizeof head, "P6\n%u %u\n255\n", width, height);
        // The header goes with the first samples, as a buffered writer's would.
        size_t left = static_cast<size_t>(width) * height * 3;
        std::memcpy(buffer, head, static_cast<size_t>(head_length));
        size_t first_part = left < buffer_size - head_length ? left : buffer_size - head_length;
        std::memset(buffer + head_length, 0, first_part);
        write_all(out, buffer, head_length + first_part, target);
        left -= first_part;
        while (left > 0) {
            const size_t part = left < buffer_size ? left : buffer_size;
            write_all(out, zeros, part, target);
            left -= part;
        }
        if (close(out) != 0) fail("can't write", target);
        if (through_temporary && rename(temporary, output) != 0) fail("can't rename to", output);
    }
    return 0;
}
