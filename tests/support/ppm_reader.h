// Parsing the program's output: a raw PPM with its header.
#pragma once

#include <string>

#include "pcx_encoder.h"

namespace pcxtest {

struct Ppm {
    bool valid = false;
    int width = 0;
    int height = 0;
    int maxval = 0;
    Bytes pixels;  // r, g, b per pixel, rows top first
};

// Reads "P6 W H 255" and exactly W * H * 3 sample bytes; anything else
// (a missing header, a short or long body) gives valid = false.
Ppm parse_ppm(const std::string& text);

// The PPM the program should write for these pixels.
std::string make_ppm(int width, int height, const Bytes& pixels);

}  // namespace pcxtest
