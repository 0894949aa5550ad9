// The PNG's chunks: the signature and header written by begin, the image
// data part by part, in order, on the calling thread.
#include "png_encoder.h"

#include <cstdlib>
#include <cstring>

namespace png_encoding {


void put32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

void write(PngEncoder& e, const uint8_t* bytes, size_t count) {
    e.callbacks.write(e.callbacks.context, bytes, count);
}

[[noreturn]] void fail(PngEncoder& e, const char* message) {
    e.callbacks.fail(e.callbacks.context, message);
    abort();  // fail doesn't return
}

// A chunk of the PNG whose data is the pieces one after another.
void write_chunk(PngEncoder& e, const char* type, const uint8_t* const* pieces,
                 const size_t* sizes, int count) {
    size_t length = 0;
    for (int i = 0; i < count; ++i) length += sizes[i];
    if (length > 0x7FFFFFFF) fail(e, "chunk too long");
    uint8_t head[8];
    put32(head, static_cast<uint32_t>(length));
    memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    write(e, head, 8);
    for (int i = 0; i < count; ++i) {
        if (sizes[i] == 0) continue;
        crc = crc32_z(crc, pieces[i], sizes[i]);
        write(e, pieces[i], sizes[i]);
    }
    uint8_t tail[4];
    put32(tail, static_cast<uint32_t>(crc));
    write(e, tail, 4);
}

void write_chunk(PngEncoder& e, const char* type, const uint8_t* data, size_t size) {
    write_chunk(e, type, &data, &size, 1);
}

// --- writing the parts, in order, on the calling thread ---

void write_part(PngEncoder& e, Part& p) {
    if (p.error) fail(e, p.error);
    // The zlib header: deflate with a 32 KiB window, and the level's rank.
    static const uint8_t fast_header[2] = {0x78, 0x01};
    static const uint8_t small_header[2] = {0x78, 0xDA};
    uint8_t trailer[4];
    if (e.adler_started) {
        e.adler = static_cast<uint32_t>(adler32_combine(e.adler, p.adler,
                                                        static_cast<z_off_t>(p.size)));
    } else {
        e.adler = p.adler;
        e.adler_started = true;
    }
    put32(trailer, e.adler);
    const uint8_t* pieces[3] = {
        e.settings.deflater == deflater_zlib && e.settings.level >= 7 ? small_header
                                                                      : fast_header,
        p.output, trailer};
    size_t sizes[3] = {e.header_written ? 0u : 2u, p.output_size, p.last ? 4u : 0u};
    e.header_written = true;
    write_chunk(e, "IDAT", pieces, sizes, 3);
}

}  // namespace png_encoding
