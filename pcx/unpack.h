// Turning decoded scan lines of 1-, 2- and 4-bit images into palette
// indices: packed, as a single-plane scan line holds them, or one a byte.
#pragma once

#include <cstdint>

// The bits an index of an image with bits_per_pixel bits in planes planes
// is packed in: the smallest of 1, 2, 4 and 8 that holds it (1 bit in 3
// planes takes 4).
int pcx_index_depth(int bits_per_pixel, int planes);

// 1 bit per pixel in 1 to 4 planes, each plane bytes_per_line bytes, plane 0
// first. Plane p gives bit p of every index. Writes the indices of
// bytes_per_line * 8 pixels, packed pcx_index_depth(1, planes) bits to an
// index, the leftmost pixel in the high bits: bytes_per_line bytes times
// that depth.
void pcx_pack_planes(uint8_t* packed, const uint8_t* line, int bytes_per_line, int planes);

// The same scan lines as one palette index a byte, for callers that want
// the indices apart.

// 1 bit per pixel in 1 to 4 planes, each plane bytes_per_line bytes, plane 0
// first. Plane p gives bit p of every index. Fills
// bytes_per_line * 8 / bits_per_pixel indices.
void pcx_merge_planes(uint8_t* indices, const uint8_t* line, int bytes_per_line,
                      int planes, int bits_per_pixel);

// One plane of 1, 2 or 4 bits per pixel, leftmost pixel in the high bits.
void pcx_unpack_pixels(uint8_t* indices, const uint8_t* line, int bytes_per_line,
                       int planes, int bits_per_pixel);
