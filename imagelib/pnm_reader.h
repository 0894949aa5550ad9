// Reading a PNM image (PBM, PGM or PPM, raw or plain, any maximum value)
// for writing it in another format: the reader hands the image to an
// image writer (image_writer.h) a row at a time.
#pragma once

#include <cstdio>

#include "imagelib/image_writer.h"

// Reads the PNM image on file, from its first byte ("P1" to "P6"), and
// describes it to out:
//   - PBM: begin_indexed at 1 bit, a palette of black (index 0) and white
//     (index 1), then the index rows;
//   - PGM: begin_grey without alpha;
//   - PPM: begin_colour without alpha.
// Samples of a maximum value M other than 255 are scaled to 8 bits: s
// becomes (s * 255 + M / 2) / M. A damaged or truncated image fails the
// conversion with a message that says what is wrong.
void pnm_read_image(FILE* file, const ImageWriter& out);
