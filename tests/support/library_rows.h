// Rows written and arrays of rows taken through the library's public
// calls, as the tests use them: the program itself writes whole batches
// of rows through its image writers and takes rows one at a time.
#pragma once

#include <cstdio>

#include "imagelib/kestrix.h"

// Writes one row of cols pixels as a raw PPM row; samples must not exceed
// maxval, which must be 1 to 255; forceplain must be 0.
void ppm_writeppmrow(FILE* file, const RgbPixel* row, int cols, unsigned maxval,
                     int forceplain);

// The same for a row already packed as 8-bit samples, red, green, blue,
// red, ...: 3 * cols bytes.
void ppm_writeppmrow_packed(FILE* file, const unsigned char* samples, int cols,
                            unsigned maxval, int forceplain);

// rows pointers, each to cols * size bytes, in one row of the conversion's
// memory; never null. Negative sizes and overflow end the program.
void** pm_allocarray(int cols, int rows, int size);
void pm_freearray(void** array, int rows);
