// Reading a PNG image, for writing it in another format: the reader hands
// the image to an image writer (image_writer.h) as the PNG has it, a row
// at a time. The PNG decoder is loaded with the first PNG a process reads.
#pragma once

#include <cstdio>

#include "imagelib/image_writer.h"

struct PngReadSettings {
    // A grey or RGB image's tRNS colour becomes alpha 0 (grey rows with
    // alpha, RGBA rows); otherwise it is ignored.
    bool colour_key_as_alpha;
    // 2 or more: a non-interlaced image of more than one batch of rows is
    // decoded on a second thread while this one writes the rows. The
    // writer gets the same calls and messages come in the same order.
    int threads;
};

// Reads the PNG on file, from its first byte, and describes it to out:
//   - indexed (1, 2, 4 or 8 bits): begin_indexed at that bit depth,
//     set_palette with the PLTE entries in order, set_transparency with
//     the tRNS entries where the writer takes them, then the index rows;
//   - grey, with or without alpha: begin_grey;
//   - RGB or RGBA: begin_colour.
// Samples of 16 bits, and grey samples of fewer than 8, are scaled to 8
// bits: s of maximum M becomes (s * 255 + M / 2) / M. A damaged or
// truncated PNG fails the conversion with a message that says what is
// wrong.
void png_read_image(FILE* file, const ImageWriter& out, const PngReadSettings& settings);
