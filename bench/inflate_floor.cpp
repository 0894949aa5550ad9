// The floor of converting a PNG to PCX: the work no converter can skip.
//
//   inflate_floor PNG BYTES OUT
//
// Reads PNG whole, inflates its image data (the IDAT chunks, in order)
// with zlib on one core into a buffer of 256 KiB that is used again and
// again, as a decoder that streams its rows does, then writes BYTES bytes
// (as many as the PCX holds) to OUT. No unfiltering, no encoding. Exit
// status 0, or 1 with a message.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

[[noreturn]] void fail(const char* what, const char* detail) {
    std::fprintf(stderr, "inflate_floor: %s: %s\n", what, detail);
    std::exit(1);
}

uint32_t big_endian(const unsigned char* at) {
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

std::vector<unsigned char> read_file(const char* name) {
    const int fd = open(name, O_RDONLY);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) fail(name, std::strerror(errno));
    std::vector<unsigned char> bytes(static_cast<size_t>(status.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t count = read(fd, bytes.data() + got, bytes.size() - got);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) fail(name, count < 0 ? std::strerror(errno) : "shorter than its size");
        got += static_cast<size_t>(count);
    }
    close(fd);
    return bytes;
}

constexpr size_t out_bytes = size_t{256} << 10;
unsigned char out[out_bytes];

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) fail("usage", "inflate_floor PNG BYTES OUT");
    const std::vector<unsigned char> png = read_file(argv[1]);
    const unsigned long long to_write = std::strtoull(argv[2], nullptr, 10);

    z_stream z = {};
    if (inflateInit(&z) != Z_OK) fail("zlib", "inflateInit failed");
    size_t position = 8;
    int status = Z_OK;
    while (position + 8 <= png.size() && status != Z_STREAM_END) {
        const uint32_t length = big_endian(png.data() + position);
        const bool idat = std::memcmp(png.data() + position + 4, "IDAT", 4) == 0;
        if (position + 12 + length > png.size()) fail(argv[1], "truncated chunk");
        if (idat) {
            z.next_in = const_cast<unsigned char*>(png.data() + position + 8);
            z.avail_in = length;
            while (z.avail_in > 0 && status != Z_STREAM_END) {
                z.next_out = out;
                z.avail_out = out_bytes;
                status = inflate(&z, Z_NO_FLUSH);
                if (status != Z_OK && status != Z_STREAM_END) fail(argv[1], "damaged image data");
            }
        }
        position += 12 + length;
    }
    // The data may end with output still waiting.
    while (status == Z_OK) {
        z.next_out = out;
        z.avail_out = out_bytes;
        status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_BUF_ERROR) break;
    }
    inflateEnd(&z);

    const int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail(argv[3], std::strerror(errno));
    std::memset(out, 0, sizeof out);
    for (unsigned long long left = to_write; left > 0;) {
        const size_t count = left < out_bytes ? static_cast<size_t>(left) : out_bytes;
        const ssize_t wrote = write(fd, out, count);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) fail(argv[3], std::strerror(errno));
        left -= static_cast<unsigned long long>(wrote);
    }
    if (close(fd) != 0) fail(argv[3], std::strerror(errno));
    return 0;
}
