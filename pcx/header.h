// The PCX file header, the palette types and the standard palette.
//
// A PCX file starts with a 128-byte header, multi-byte fields little-endian:
//
//   offset size field          offset size field
//   0      1    identifier 10  16     48   ColorMap (16 x r,g,b)
//   1      1    Version        64     1    reserved
//   2      1    Encoding (1)   65     1    Planes
//   3      1    BitsPerPixel   66     2    BytesPerLine
//   4      8    Xmin Ymin      68     2    PaletteInfo
//                Xmax Ymax     70     58   filler
//   12     4    HRes VRes
//
// The image data follows at offset 128, run-length encoded (Encoding 1;
// with Encoding 0 every row is stored as it is): a byte of 0xC0
// or above is a run header, its low six bits a count (0 to 63) and the next
// byte the value to repeat, whatever it is; any other byte stands for
// itself. A run may carry on from one plane into the next and from one row
// into the next (the decoder: pcx/decoder.h).
//
// An image of 8 bits in one plane has its 256-colour palette behind the
// image data, right behind the last byte the image needs: a signature byte
// of 12, then 256 entries of red, green, blue (768 bytes), entry 0 first.
#pragma once

#include <cstdint>
#include <cstdio>

#include "imagelib/kestrix.h"

constexpr int PCX_HEADER_SIZE = 128;
constexpr unsigned PCX_PALETTE_256_SIGNATURE = 12;
constexpr int PCX_PALETTE_256_SIZE = 256 * 3;  // bytes behind the signature

using Palette16 = RgbPixel[16];

struct PcxHeader {
    int32_t Version;
    int16_t Xmin, Ymin, Xmax, Ymax;
    int16_t Encoding;
    int16_t Planes;
    int16_t BitsPerPixel;
    int16_t BytesPerLine;
    int16_t PaletteInfo;
    int16_t HRes, VRes;
    Palette16 ColorMap;
};

// The built-in 16-colour palette, as three arrays of samples.
struct PcxStandardPaletteTable {
    uint8_t red[16];
    uint8_t green[16];
    uint8_t blue[16];
};
extern const PcxStandardPaletteTable pcx_standard_palette;

// Copies the first count entries of the standard palette into palette.
void pcx_fill_standard_palette(Palette16& palette, int count);

// The next byte, 0 to 255; end of input ends the program.
int pcx_read_byte(FILE* in);

// Reads and checks the 128-byte header, leaving the stream on the first
// byte of image data. Encoding 1 is read; so is 0, uncompressed image
// data, when uncompressed_allowed is set (--uncompressed).
void pcx_read_header(FILE* in, PcxHeader* header, bool uncompressed_allowed = false);

// Prints the header fields, four lines.
void pcx_report_header(const PcxHeader& header);
