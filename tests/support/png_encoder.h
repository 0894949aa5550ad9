// A small PNG writer for the tests' fixtures: any colour type, bit depth
// and size, Adam7 interlaced or not, with or without PLTE and tRNS, and
// the chunks laid bare so that a test can damage them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pcx_encoder.h"

namespace pcxtest {

struct PngImage {
    uint32_t width;
    uint32_t height;
    int colour_type;  // 0 grey, 2 RGB, 3 indexed, 4 grey and alpha, 6 RGBA
    int bit_depth;
    bool interlaced;
    Bytes palette;  // PLTE's data, written when not empty
    Bytes trns;     // tRNS's data, written when not empty
    // The image as a decoder hands it over: height rows, each packed and
    // 16-bit samples big-endian, the bits behind the last pixel zero.
    Bytes pixels;
};

// Samples a pixel of the colour type has.
int png_channels(int colour_type);
// Bytes of one row of the image as stored.
size_t png_row_bytes(const PngImage& image);

// One chunk: length, type, data, CRC.
Bytes png_chunk(const std::string& type, const Bytes& data);
// IHDR's data for the image.
Bytes png_ihdr(const PngImage& image);
// The zlib stream of the image's filtered rows (filter 0), pass after pass
// when interlaced.
Bytes png_image_data(const PngImage& image);

// The whole file: signature, IHDR, PLTE, tRNS, one IDAT, IEND.
Bytes encode_png(const PngImage& image);

// The stored sample i of a row (as png_row_bytes lays it out).
unsigned png_sample(const uint8_t* row, size_t i, int bit_depth);
void set_png_sample(uint8_t* row, size_t i, int bit_depth, unsigned value);

}  // namespace pcxtest
