// Turning the planes of 1-bit planar scan lines into packed palette
// indices, as a single-plane scan line holds them.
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
