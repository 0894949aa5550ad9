// Turning decoded scan lines of 1-, 2- and 4-bit images into one palette
// index per pixel.
#pragma once

#include <cstdint>

// 1 bit per pixel in 1 to 4 planes, each plane bytes_per_line bytes, plane 0
// first. Plane p gives bit p of every index. Fills
// bytes_per_line * 8 / bits_per_pixel indices.
void pcx_merge_planes(uint8_t* indices, const uint8_t* line, int bytes_per_line,
                      int planes, int bits_per_pixel);

// One plane of 1, 2 or 4 bits per pixel, leftmost pixel in the high bits.
void pcx_unpack_pixels(uint8_t* indices, const uint8_t* line, int bytes_per_line,
                       int planes, int bits_per_pixel);
