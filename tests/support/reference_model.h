// What the program should write, worked out by the tests themselves from
// the decoded data a fixture was built from, plus deterministic sample data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pcx_encoder.h"

namespace pcxtest {

// count bytes below limit, made of single bytes and runs of up to 80 equal
// bytes, so that run-length encoding has long and short runs to make.
Bytes sample_bytes(size_t count, uint32_t seed, unsigned limit = 256);

// The standard 16-colour palette as 48 bytes (r, g, b per entry).
Bytes standard_palette_bytes();

// True colour. decoded holds height scan lines, each `planes` plane lines
// of bytes_per_line bytes (red, green, blue, intensity). Gives r, g, b for
// the first width bytes of every line; with 4 planes each sample is
// sample * intensity / 256.
Bytes rgb_pixels(const Bytes& decoded, int width, int height, int bytes_per_line, int planes);

// A palette look-up. indices holds height rows of stride indices; palette
// holds r, g, b per entry. Gives r, g, b for the first width indices of
// every row.
Bytes palette_pixels(const Bytes& indices, int width, int height, size_t stride,
                     const Bytes& palette);

// The decoded scan lines of a 1-, 2- or 4-bit image: indices holds height
// rows of stride indices, packed by the test encoder into one plane of
// bits_per_pixel bits, or split into `planes` 1-bit planes.
Bytes paletted_scan_lines(const Bytes& indices, int height, size_t stride, int bits_per_pixel,
                          int planes, int bytes_per_line);

// The run-length decoding of stream, written plainly, for checking the
// decoder against: the first `length` decoded bytes, the stream bytes that
// took, and the bytes of the last run left over. consumed is npos where
// the stream ends first.
struct ReferenceDecoding {
    Bytes decoded;
    size_t consumed = 0;
    int pending = 0;
};
ReferenceDecoding reference_decode(const Bytes& stream, size_t length);

// The palette indices of a 1-, 2- or 4-bit image: decoded holds height
// scan lines of `planes` plane lines of bytes_per_line bytes. Gives width
// indices per row.
Bytes paletted_indices(const Bytes& decoded, int width, int height, int bits_per_pixel,
                       int planes, int bytes_per_line);

}  // namespace pcxtest
