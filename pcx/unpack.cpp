#include "pcx/unpack.h"

#include <cstring>

#include "imagelib/kestrix.h"

void pcx_merge_planes(uint8_t* indices, const uint8_t* line, int bytes_per_line,
                      int planes, int bits_per_pixel) {
    if (planes > 4) pm_error("can't handle more than 4 planes");
    if (bits_per_pixel != 1) pm_error("can't handle more than 1 bit per pixel");
    if (bytes_per_line <= 0) return;

    memset(indices, 0, static_cast<size_t>(bytes_per_line) * 8);
    for (int p = 0; p < planes; ++p) {
        const uint8_t plane_bit = static_cast<uint8_t>(1u << p);
        const uint8_t* plane = line + static_cast<size_t>(p) * bytes_per_line;
        uint8_t* pixel = indices;
        for (int x = 0; x < bytes_per_line; ++x, pixel += 8) {
            const unsigned byte = plane[x];
            for (int bit = 0; bit < 8; ++bit) {
                if (byte & (0x80u >> bit)) pixel[bit] |= plane_bit;
            }
        }
    }
}

void pcx_unpack_pixels(uint8_t* indices, const uint8_t* line, int bytes_per_line,
                       int planes, int bits_per_pixel) {
    if (planes != 1) pm_error("can't handle packed pixels with more than 1 plane");
    if (bits_per_pixel != 1 && bits_per_pixel != 2 && bits_per_pixel != 4)
        pm_error("pcx_unpack_pixels - can't handle %d bits per pixel", bits_per_pixel);

    const int per_byte = 8 / bits_per_pixel;
    const unsigned mask = (1u << bits_per_pixel) - 1;
    for (int x = 0; x < bytes_per_line; ++x) {
        const unsigned byte = line[x];
        for (int k = 0; k < per_byte; ++k) {
            const int shift = 8 - bits_per_pixel * (k + 1);
            *indices++ = static_cast<uint8_t>((byte >> shift) & mask);
        }
    }
}
