// The row filters of PNG.
#include "png_encoder.h"

#include <cstdlib>
#include <cstring>

namespace png_encoding {

// --- filters ---

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    // In int, so a + b - c may fall outside 0..255; for a=10, b=20, c=15, p is 15 and pc is 0, so
    // c is returned.
    const int p = a + b - c;
    const int pa = abs(p - a);
    const int pb = abs(p - b);
    const int pc = abs(p - c);
    // Ties go to a, then b, then c.
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Filters row (with prior, the row above) by type into out: the type byte
// then the bytes.
void filter_row(int type, const uint8_t* row, const uint8_t* prior, size_t n, size_t bpp,
                uint8_t* out) {
    out[0] = static_cast<uint8_t>(type);
    uint8_t* o = out + 1;
    // The first bpp bytes, or the whole row when it is shorter, have no left neighbour, which
    // counts as zero.
    const size_t lead = bpp < n ? bpp : n;
    switch (type) {
    case filter_none:
        memcpy(o, row, n);
        break;
    case filter_sub:
        for (size_t i = 0; i < lead; ++i) o[i] = row[i];
        // The uint8_t cast wraps the difference modulo 256.
        for (size_t i = lead; i < n; ++i) o[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
        break;
    case filter_up:
        for (size_t i = 0; i < n; ++i) o[i] = static_cast<uint8_t>(row[i] - prior[i]);
        break;
    case filter_average:
        for (size_t i = 0; i < lead; ++i) o[i] = static_cast<uint8_t>(row[i] - (prior[i] >> 1));
        for (size_t i = lead; i < n; ++i)
            o[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + prior[i]) >> 1));
        break;
    case filter_paeth:
        // With left and upper-left zero, paeth returns the byte above, so these bytes are filtered
        // as Up.
        for (size_t i = 0; i < lead; ++i) o[i] = static_cast<uint8_t>(row[i] - prior[i]);
        for (size_t i = lead; i < n; ++i)
            o[i] = static_cast<uint8_t>(row[i] - paeth(row[i - bpp], prior[i], prior[i - bpp]));
        break;
    }
}

size_t signed_sum(const uint8_t* bytes, size_t n) {
    size_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        // As int8_t, 0xFF counts as 1 and 0x80 as 128, so small wrapped differences score low;
        // write_row keeps the type with the smallest sum.
        const int v = static_cast<int8_t>(bytes[i]);
        sum += static_cast<size_t>(v < 0 ? -v : v);
    }
    return sum;
}

}  // namespace png_encoding
