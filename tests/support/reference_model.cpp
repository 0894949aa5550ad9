/*
 * Plain reference computations that the tests compare the program and decoder against.
 * sample_bytes is a seeded generator, so the same seed always gives the same bytes. The remaining
 * functions convert between decoded scan lines, palette indices and RGB pixels, and
 * reference_decode is a straightforward run-length decoder.
 */
#include "reference_model.h"

#include <string>

namespace pcxtest {

Bytes sample_bytes(size_t count, uint32_t seed, unsigned limit) {
    // The seed is mixed once, then stepped as a linear congruential generator. next drops the low
    // 8 bits, whose period is short.
    uint32_t state = seed * 2654435761u + 12345u;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    Bytes out;
    out.reserve(count);
    while (out.size() < count) {
        const auto value = static_cast<uint8_t>(next() % limit);
        // About one draw in four starts a run of 1 to 80 copies; the others give a single byte. A
        // run is cut short once count bytes are reached.
        const size_t run = next() % 4 == 0 ? 1 + next() % 80 : 1;
        for (size_t k = 0; k < run && out.size() < count; ++k) out.push_back(value);
    }
    return out;
}

Bytes standard_palette_bytes() {
    return {0,   0,   0,   255, 255, 255, 0,   170, 0,   0,   170, 170, 170, 0,   0,   170,
            0,   170, 170, 170, 0,   170, 170, 170, 85,  85,  85,  85,  85,  255, 85,  255,
            85,  85,  255, 255, 255, 85,  85,  255, 85,  255, 255, 255, 85,  255, 255, 255};
}

Bytes rgb_pixels(const Bytes& decoded, int width, int height, int bytes_per_line, int planes) {
    Bytes pixels;
    const size_t line = static_cast<size_t>(planes) * bytes_per_line;
    for (int y = 0; y < height; ++y) {
        const uint8_t* scan = decoded.data() + y * line;
        for (int x = 0; x < width; ++x) {
            // With three planes the intensity is 256, so each sample passes through unchanged.
            // With four, sample 200 and intensity 128 give 100.
            unsigned intensity = planes == 4 ? scan[3 * bytes_per_line + x] : 256;
            for (int p = 0; p < 3; ++p)
                pixels.push_back(
                    static_cast<uint8_t>(scan[p * bytes_per_line + x] * intensity / 256));
        }
    }
    return pixels;
}

Bytes palette_pixels(const Bytes& indices, int width, int height, size_t stride,
                     const Bytes& palette) {
    Bytes pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Each index selects three consecutive palette bytes. Bytes in a row past width, up to
            // stride, are ignored.
            const size_t entry = indices[y * stride + x];
            pixels.insert(pixels.end(), palette.begin() + 3 * entry, palette.begin() + 3 * entry + 3);
        }
    }
    return pixels;
}

Bytes paletted_scan_lines(const Bytes& indices, int height, size_t stride, int bits_per_pixel,
                          int planes, int bytes_per_line) {
    Bytes decoded;
    for (int y = 0; y < height; ++y) {
        const std::vector<uint8_t> row(indices.begin() + y * stride,
                                       indices.begin() + (y + 1) * stride);
        // One plane is packed into bits_per_pixel-bit fields. Otherwise each plane p gets its own
        // line, written in plane order.
        if (planes == 1) {
            const Bytes line = pack_pixels(row, bits_per_pixel, bytes_per_line);
            decoded.insert(decoded.end(), line.begin(), line.end());
            continue;
        }
        for (int p = 0; p < planes; ++p) {
            const Bytes line = plane_bits(row, p, bytes_per_line);
            decoded.insert(decoded.end(), line.begin(), line.end());
        }
    }
    return decoded;
}

ReferenceDecoding reference_decode(const Bytes& stream, size_t length) {
    ReferenceDecoding result;
    size_t at = 0;
    while (result.decoded.size() < length) {
        if (at >= stream.size()) {
            result.consumed = std::string::npos;
            return result;
        }
        const uint8_t byte = stream[at++];
        // A byte whose top two bits are not both set is a literal. Otherwise its low six bits
        // count copies of the next byte: 0xC3 0x07 gives 07 07 07, and 0xC0 gives nothing but
        // still uses two bytes.
        if ((byte & 0xC0) != 0xC0) {
            result.decoded.push_back(byte);
            continue;
        }
        if (at >= stream.size()) {
            result.consumed = std::string::npos;
            return result;
        }
        const uint8_t value = stream[at++];
        int count = byte & 0x3F;
        while (count > 0 && result.decoded.size() < length) {
            result.decoded.push_back(value);
            --count;
        }
        // This is non-zero only when length ends the loop inside this run. With length 2, 0xC5
        // 0x09 leaves pending 3.
        result.pending = count;
    }
    result.consumed = at;
    return result;
}

Bytes paletted_indices(const Bytes& decoded, int width, int height, int bits_per_pixel,
                       int planes, int bytes_per_line) {
    Bytes indices;
    const size_t line = static_cast<size_t>(planes) * bytes_per_line;
    for (int y = 0; y < height; ++y) {
        const uint8_t* scan = decoded.data() + y * line;
        for (int x = 0; x < width; ++x) {
            unsigned index = 0;
            if (planes == 1) {
                const int bit = x * bits_per_pixel;  // from the most significant end
                const unsigned byte = scan[bit / 8];
                // Pixels are read from the most significant bit of each byte. With 2 bits per
                // pixel, x = 5 gives bit 10, so byte 1 shifted right by 4 and masked with 3.
                index = (byte >> (8 - bits_per_pixel - bit % 8)) & ((1u << bits_per_pixel) - 1);
            } else {
                for (int p = 0; p < planes; ++p)
                    index |= ((scan[p * bytes_per_line + x / 8] >> (7 - x % 8)) & 1u) << p;
            }
            indices.push_back(static_cast<uint8_t>(index));
        }
    }
    return indices;
}

}  // namespace pcxtest
