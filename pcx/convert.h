// The three converters. Each reads the image data from in (right behind
// the header) and writes a raw PPM to out: the header as soon as the width
// is settled, then exactly height rows.
#pragma once

#include <cstdio>

#include "pcx/decoder.h"
#include "pcx/header.h"

// 1 bit in 1 to 4 planes, or 2 or 4 bits in one plane, through palette.
void pcx_convert_paletted(PcxInput* in, FILE* out, int width, int height, int bytes_per_line,
                          int bits_per_pixel, int planes, Palette16& palette);

// 8 bits in one plane, through the 256-entry palette behind the image data.
void pcx_convert_256(PcxInput* in, FILE* out, int width, int height, int bytes_per_line);

// 8 bits in 3 planes (red, green, blue) or 4 (plus intensity).
void pcx_convert_rgb(PcxInput* in, FILE* out, int width, int height, int bytes_per_line,
                     int planes);
