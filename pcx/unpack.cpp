#include "pcx/unpack.h"

#include <cstring>

#include "imagelib/kestrix.h"

namespace {

// For every byte value, its eight bits from the most significant down, each
// in the lowest bit of a field of `depth` bits, the fields packed the
// leftmost first: the eight pixels of a byte of plane 0, as indices of
// that depth. Shifted left by p, they are plane p's.
template <int depth>
struct PlaneSpread {
    uint8_t packed[256][depth];
};

template <int depth>
constexpr PlaneSpread<depth> make_plane_spread() {
    PlaneSpread<depth> spread{};
    constexpr int per_byte = 8 / depth;
    for (int byte = 0; byte < 256; ++byte)
        for (int bit = 0; bit < 8; ++bit)
            if ((byte >> (7 - bit)) & 1)
                spread.packed[byte][bit / per_byte] |=
                    static_cast<uint8_t>(1 << (depth * (per_byte - 1 - bit % per_byte)));
    return spread;
}

constexpr PlaneSpread<2> spread2 = make_plane_spread<2>();
constexpr PlaneSpread<4> spread4 = make_plane_spread<4>();

// Eight pixels at a time: each plane's byte, spread to the fields of its
// eight indices and shifted to the plane's bit, is ORed into them. A
// field's bits never spill into the next, as a bit moves by fewer places
// than the field is wide; nor from one byte into the next, whatever the
// byte order of the words.
template <int planes>
void pack(uint8_t* packed, const uint8_t* line, int bytes_per_line) {
    if (planes == 2) {
        for (int x = 0; x < bytes_per_line; ++x) {
            uint16_t a, b;
            memcpy(&a, spread2.packed[line[x]], 2);
            memcpy(&b, spread2.packed[line[bytes_per_line + x]], 2);
            const uint16_t fields = static_cast<uint16_t>(a | b << 1);
            memcpy(packed + 2 * static_cast<size_t>(x), &fields, 2);
        }
        return;
    }
    for (int x = 0; x < bytes_per_line; ++x) {
        uint32_t fields = 0;
        for (int p = 0; p < planes; ++p) {
            uint32_t plane;
            memcpy(&plane, spread4.packed[line[static_cast<size_t>(p) * bytes_per_line + x]], 4);
            fields |= plane << p;
        }
        memcpy(packed + 4 * static_cast<size_t>(x), &fields, 4);
    }
}

}  // namespace

int pcx_index_depth(int bits_per_pixel, int planes) {
    const int bits = bits_per_pixel * planes;
    return bits <= 1 ? 1 : bits <= 2 ? 2 : bits <= 4 ? 4 : 8;
}

void pcx_pack_planes(uint8_t* packed, const uint8_t* line, int bytes_per_line, int planes) {
    if (planes > 4) pm_error("can't handle more than 4 planes");
    if (planes < 1) pm_error("can't handle %d planes", planes);
    if (bytes_per_line <= 0) return;
    switch (planes) {
    case 1:
        memcpy(packed, line, static_cast<size_t>(bytes_per_line));
        break;
    case 2:
        pack<2>(packed, line, bytes_per_line);
        break;
    case 3:
        pack<3>(packed, line, bytes_per_line);
        break;
    case 4:
        pack<4>(packed, line, bytes_per_line);
        break;
    }
}

// One index a byte.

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
