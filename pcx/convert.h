// The three converters. Each reads the image data from in (right behind
// the header), settles the image's size, describes the image to out and
// hands it exactly height rows, top row first.
#pragma once

#include "imagelib/image_writer.h"
#include "pcx/decoder.h"
#include "pcx/header.h"

// 1 bit in 1 to 4 planes, or 2 or 4 bits in one plane, through palette:
// index rows of pcx_index_depth bits.
void pcx_convert_paletted(PcxInput* in, const ImageWriter& out, int width, int height,
                          int bytes_per_line, int bits_per_pixel, int planes, Palette16& palette);

// 8 bits in one plane, through the 256-entry palette behind the image data:
// 8-bit index rows.
void pcx_convert_256(PcxInput* in, const ImageWriter& out, int width, int height,
                     int bytes_per_line);

// 8 bits in 3 planes (red, green, blue) or 4 (plus intensity, or with
// alpha set, alpha): colour rows.
void pcx_convert_rgb(PcxInput* in, const ImageWriter& out, int width, int height,
                     int bytes_per_line, int planes, bool alpha);
