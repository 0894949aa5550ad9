// The PNG decoder, in a module of its own (pcxconv-png-decoder.so) that is
// loaded only when a PNG is read, so that no other run loads the PNG
// library. The program reaches it only through the one entry point below,
// and the module reaches the program only through the callbacks it is
// handed. (A static build links the module's code into the program
// instead.) The module hands over the image as the PNG stores it; the
// program's reader (png_reader.cpp) makes of it what an image writer takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Raised whenever anything below changes, so that a program never uses a
// module from another build.
constexpr int png_decoder_module_interface = 1;

// What the module calls back, on the thread that called the module.
struct PngDecoderCallbacks {
    void* context;
    // Ends the conversion with the message, which says what is wrong with
    // the file; never returns. The decoder is then destroyed from outside.
    void (*fail)(void* context, const char* message);
    // A message that isn't a failure.
    void (*warn)(void* context, const char* message);
};

// The PNG's colour types, as IHDR numbers them.
enum PngDecoderColourType : int {
    png_decoder_grey = 0,
    png_decoder_rgb = 2,
    png_decoder_indexed = 3,
    png_decoder_grey_alpha = 4,
    png_decoder_rgba = 6,
};

// Everything before the image data.
struct PngDecoderHeader {
    uint32_t width;   // 1 or more, at most 2^31 - 1
    uint32_t height;  // 1 or more, at most 2^31 - 1
    int colour_type;  // PngDecoderColourType
    int bit_depth;    // of a sample, or of an index
    bool interlaced;  // Adam7
    size_t row_bytes; // of a row as stored: packed, 16-bit samples big-endian
    // Indexed: the PLTE, colours entries of red, green, blue (1 to 256).
    uint8_t palette[256 * 3];
    int colours;
    // Indexed: the tRNS alpha of entries 0 to alpha_count - 1; 0 without one.
    uint8_t palette_alpha[256];
    int alpha_count;
    // Grey or RGB: the tRNS colour key, in samples of bit_depth (grey in
    // key[0]).
    bool has_colour_key;
    uint16_t key[3];
};

struct PngDecoder;

struct PngDecoderModule {
    int interface;  // png_decoder_module_interface
    // A decoder of the PNG on file, from its first byte; null when there is
    // no memory for it. The decoder keeps a copy of the callbacks.
    PngDecoder* (*create)(FILE* file, const PngDecoderCallbacks* callbacks);
    // Reads everything up to the image data.
    void (*read_header)(PngDecoder* decoder, PngDecoderHeader* header);
    // The next count rows of a non-interlaced image, row k at rows + k *
    // stride, each header->row_bytes as stored.
    void (*read_rows)(PngDecoder* decoder, uint8_t* rows, int count, size_t stride);
    // All rows of an interlaced image at once, row k at image + k *
    // row_bytes.
    void (*read_image)(PngDecoder* decoder, uint8_t* image);
    // After the last row: the rest of the PNG, up to and with IEND; no byte
    // after it is read.
    void (*finish)(PngDecoder* decoder);
    // Frees the decoder, after finish or at any point after a failure.
    void (*destroy)(PngDecoder* decoder);
};

// The module's one exported symbol: its table, or null when the program
// asks for another interface.
extern "C" const PngDecoderModule* pcxconv_png_decoder_module(int interface);
