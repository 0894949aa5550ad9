// Turning the decoded rows of an 8-bit colour image into pixels. A row
// holds its planes one after another: red, green, blue and, with four
// planes, the intensity or the alpha.
#pragma once

#include <cstdint>

// width pixels of red, green and blue from the plane lines into out (3 *
// width bytes); where
// intensity isn't null, each sample times intensity / 256 (full intensity
// turns 255 into 254).
void pcx_interleave(uint8_t* out, const uint8_t* red, const uint8_t* green, const uint8_t* blue,
                    const uint8_t* intensity, int width);

// width pixels of red, green, blue and alpha, none scaling another (4 *
// width bytes).
void pcx_interleave_alpha(uint8_t* out, const uint8_t* red, const uint8_t* green,
                          const uint8_t* blue, const uint8_t* alpha, int width);
