// Writing a PCX file: the image writer (imagelib/image_writer.h) whose
// output is a run-length encoded PCX, version 5.
//
// The layout follows from the image unless the settings name one: an
// indexed image of at most 2 palette entries is 1 bit in 1 plane, of at
// most 16 1 bit in 4 planes with the palette in the header, of at most 256
// 8 bits in 1 plane with the palette behind the image data; a grey image
// 8 bits with a grey palette (PaletteInfo 2), or a layout of fewer indices
// named by the settings when its evenly spread grey levels hold the
// image's; colour 8 bits in 3 planes, or in 4 with alpha kept. Every plane line is encoded on its own (no run
// crosses one), BytesPerLine is even and the padding zero.
#pragma once

#include <cstdint>
#include <cstdio>

#include "imagelib/image_writer.h"

// Every layout the decoder reads.
enum class PcxLayout {
    automatic,  // the smallest that holds the image exactly
    bits1,      // 1 bit, 1 plane
    planes2,    // 1 bit in 2 planes
    planes3,    // 1 bit in 3 planes
    planes4,    // 1 bit in 4 planes
    bits2,      // 2 bits packed in 1 plane
    bits4,      // 4 bits packed in 1 plane
    bits8,      // 8 bits, 1 plane, 256-colour palette behind the image data
    rgb,        // 8 bits in 3 planes
    rgba,       // 8 bits in 4 planes, the fourth alpha
};

// What an original file gives a file written like it (--like): its layout
// and the header's own fields, kept as they are.
struct PcxLikeFields {
    int bits_per_pixel;
    int planes;
    int version;
    int16_t xmin, ymin;
    int16_t hres, vres;
    int16_t palette_info;
    int16_t hscreen_size, vscreen_size;  // offsets 70 and 72
    uint8_t color_map[48];               // the header palette as stored
};

struct PcxWriterSettings {
    PcxLayout layout;
    bool alpha;                 // a colour image's alpha becomes a fourth plane
    const PcxLikeFields* like;  // null, or the file whose layout and fields are written
};

// The --layout name of each layout, in the order of PcxLayout ("auto"
// first), then null.
extern const char* const pcx_layout_names[];

// The writer's state; its fields are the writer's own. Nothing in it needs
// a destructor: it lives on the stack of a conversion that may fail.
struct PcxWriterState {
    FILE* out;
    PcxWriterSettings settings;
    int width, height;
    int depth;         // bits of an index row; 0 for grey and colour rows
    bool grey;         // grey rows (begin_grey)
    int grey_levels;   // grey rows written as indices: the layout's levels, else 0
    bool alpha;        // grey or colour rows with an alpha sample
    PcxLayout layout;  // as written, once settled
    int bits_per_pixel, planes, bytes_per_line;
    int colours;               // palette entries given
    uint8_t palette[256 * 3];  // padded with zero
    uint8_t opacity[256];      // of each entry (set_transparency), 255 opaque
    uint8_t* line;             // one row's plane lines, planes * bytes_per_line
    uint8_t* indices;          // one row's indices, one byte a pixel
    uint8_t* encoded;          // encoded plane lines waiting to be written
    size_t encoded_bytes;
    int rows_written;
};

// Encodes one plane line of length bytes into out, which has room for
// 2 * length bytes; returns the number of bytes written.
size_t pcx_encode_line(const uint8_t* line, size_t length, uint8_t* out);

// A writer to out, by settings. state lives as long as the writer is used.
// It takes indexed images (any bit depth, up to 256 entries), grey and
// colour ones; the header goes out once the palette is known, the
// 256-colour palette after the last row.
ImageWriter pcx_image_writer(PcxWriterState* state, FILE* out, const PcxWriterSettings& settings);
