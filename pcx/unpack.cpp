#include "pcx/unpack.h"

#include <cstring>

#include "imagelib/kestrix.h"

namespace {

// For every byte value, its eight bits from the most significant down, one
// per byte (0 or 1): the pixels of one byte of a 1-bit plane.
struct BitSpread {
    uint8_t pixels[256][8];
};

constexpr BitSpread make_bit_spread() {
    BitSpread spread{};
    for (int byte = 0; byte < 256; ++byte)
        for (int bit = 0; bit < 8; ++bit)
            spread.pixels[byte][bit] = static_cast<uint8_t>((byte >> (7 - bit)) & 1);
    return spread;
}

constexpr BitSpread bit_spread = make_bit_spread();

// The eight pixels of a plane byte as one word, each pixel in its own byte.
inline uint64_t spread_bits(uint8_t byte) {
    uint64_t pixels;
    memcpy(&pixels, bit_spread.pixels[byte], 8);
    return pixels;
}

}  // namespace

void pcx_merge_planes(uint8_t* indices, const uint8_t* line, int bytes_per_line,
                      int planes, int bits_per_pixel) {
    if (planes > 4) pm_error("can't handle more than 4 planes");
    if (bits_per_pixel != 1) pm_error("can't handle more than 1 bit per pixel");
    if (bytes_per_line <= 0) return;

    // Eight pixels at a time: each plane's byte, spread one bit to a pixel
    // and shifted to the plane's bit, is ORed into the eight indices. A
    // pixel's bits never spill into its neighbour, as an index stays below 16.
    for (int x = 0; x < bytes_per_line; ++x) {
        uint64_t pixels = 0;
        for (int p = 0; p < planes; ++p)
            pixels |= spread_bits(line[static_cast<size_t>(p) * bytes_per_line + x]) << p;
        memcpy(indices + static_cast<size_t>(x) * 8, &pixels, 8);
    }
}

void pcx_unpack_pixels(uint8_t* indices, const uint8_t* line, int bytes_per_line,
                       int planes, int bits_per_pixel) {
    if (planes != 1) pm_error("can't handle packed pixels with more than 1 plane");
    if (bits_per_pixel != 1 && bits_per_pixel != 2 && bits_per_pixel != 4)
        pm_error("pcx_unpack_pixels - can't handle %d bits per pixel", bits_per_pixel);

    if (bits_per_pixel == 1) {
        for (int x = 0; x < bytes_per_line; ++x) {
            const uint64_t pixels = spread_bits(line[x]);
            memcpy(indices + static_cast<size_t>(x) * 8, &pixels, 8);
        }
        return;
    }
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
