// The floor of converting a PNG to PCX: the work no converter can skip.
//
//   inflate_floor PNG BYTES OUT
//
// Reads PNG 64 KiB at a time and inflates its image data (the IDAT
// chunks, in order) as it comes, with zlib on one core, into a buffer of
// 256 KiB that is used again and again, as a decoder that streams its
// rows does, then writes BYTES bytes
// (as many as the PCX holds) to OUT. No unfiltering, no encoding. Exit
// status 0, or 1 with a message.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace {

[[noreturn]] void fail(const char* what, const char* detail) {
    std::fprintf(stderr, "inflate_floor: %s: %s\n", what, detail);
    std::exit(1);
}

uint32_t big_endian(const unsigned char* at) {
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

constexpr size_t out_bytes = size_t{256} << 10;
unsigned char out[out_bytes];

constexpr size_t in_bytes = size_t{64} << 10;
unsigned char in[in_bytes];

void read_exactly(FILE* file, unsigned char* bytes, size_t count, const char* name) {
    if (std::fread(bytes, 1, count, file) != count) fail(name, "truncated");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) fail("usage", "inflate_floor PNG BYTES OUT");
    const unsigned long long to_write = std::strtoull(argv[2], nullptr, 10);
    FILE* png = std::fopen(argv[1], "rb");
    if (png == nullptr) fail(argv[1], std::strerror(errno));

    // The file is read 64 KiB at a time, each piece of image data
    // inflated as it comes, as a decoder that streams does.
    z_stream z = {};
    if (inflateInit(&z) != Z_OK) fail("zlib", "inflateInit failed");
    unsigned char head[8];
    read_exactly(png, head, 8, argv[1]);  // the signature
    int status = Z_OK;
    while (status != Z_STREAM_END && std::fread(head, 1, 8, png) == 8) {
        uint32_t left = big_endian(head);
        const bool idat = std::memcmp(head + 4, "IDAT", 4) == 0;
        while (left > 0) {
            const size_t count = left < in_bytes ? left : in_bytes;
            read_exactly(png, in, count, argv[1]);
            left -= static_cast<uint32_t>(count);
            if (!idat) continue;
            z.next_in = in;
            z.avail_in = static_cast<uInt>(count);
            while (z.avail_in > 0 && status != Z_STREAM_END) {
                z.next_out = out;
                z.avail_out = out_bytes;
                status = inflate(&z, Z_NO_FLUSH);
                if (status != Z_OK && status != Z_STREAM_END) fail(argv[1], "damaged image data");
            }
        }
        read_exactly(png, head, 4, argv[1]);  // the CRC
    }
    if (status != Z_STREAM_END) fail(argv[1], "the image data ends early");
    inflateEnd(&z);
    std::fclose(png);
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
