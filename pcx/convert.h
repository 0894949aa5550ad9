// The three converters. Each reads the image data from in (positioned
// right behind the header) and writes a raw PPM to standard output: the
// header as soon as the width is settled, then exactly height rows.
#pragma once

#include <cstdio>

#include "pcx/header.h"

// 1 bit in 1 to 4 planes, or 2 or 4 bits in one plane, through palette.
void pcx_convert_paletted(FILE* in, int width, int height, int bytes_per_line,
                          int bits_per_pixel, int planes, Palette16& palette);

// 8 bits in one plane, through the 256-entry palette behind the image data.
void pcx_convert_256(FILE* in, int width, int height, int bytes_per_line);

// 8 bits in 3 planes (red, green, blue) or 4 (plus intensity).
void pcx_convert_rgb(FILE* in, int width, int height, int bytes_per_line, int planes);
