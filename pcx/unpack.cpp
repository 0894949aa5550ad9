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
