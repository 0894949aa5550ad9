// Writing an image in some format, apart from reading it: a decoder
// settles the image, describes it to a writer and hands it the rows, top
// row first; the writer alone knows the format.
//
// The calls, in this order:
//   - begin_indexed, then set_palette before the first row; or
//     begin_colour;
//   - write_rows, as often as the decoder has rows, exactly height rows
//     in all;
//   - finish.
// Any of them may fail through pm_error; the conversion then ends there,
// and what the writer holds goes with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct ImageWriter {
    void* state;

    // Rows of width palette indices, packed bit_depth (1, 2, 4 or 8) bits
    // to an index, the leftmost in the high bits of a byte: (width *
    // bit_depth + 7) / 8 bytes, and the bits behind the last index are
    // ignored.
    void (*begin_indexed)(void* state, int width, int height, int bit_depth);

    // colours entries of red, green and blue, in palette order (3 * colours
    // bytes); colours is at most 2 to the power of bit_depth, and no index
    // is colours or more.
    void (*set_palette)(void* state, const uint8_t* samples, int colours);

    // Rows of width pixels of 8-bit red, green, blue and, with alpha, an
    // alpha sample (0 transparent, 255 opaque).
    void (*begin_colour)(void* state, int width, int height, bool alpha);

    // count rows, row k at rows + k * stride. The writer may overwrite the
    // rows while it uses them.
    void (*write_rows)(void* state, uint8_t* rows, int count, size_t stride);

    // After the last row.
    void (*finish)(void* state);

    // Rows of width 8-bit grey samples and, with alpha, an alpha sample
    // after each (2 * width bytes). Null in a writer that takes only
    // indexed and colour images; a reader of a grey image calls it only
    // where it is set.
    void (*begin_grey)(void* state, int width, int height, bool alpha);

    // After set_palette, for an indexed image whose palette has alpha: the
    // alpha of entries 0 to count - 1 (0 transparent, 255 opaque); entries
    // from count on are opaque. Null in a writer that has no use for it,
    // and then not called.
    void (*set_transparency)(void* state, const uint8_t* alpha, int count);
};

// An image of at most this many bytes of samples is handed over and
// written a row at a time, through memory used again for each row: a
// batch's memory would be fresh pages, a page fault each, and for a small
// image they cost more than the calls they save.
constexpr size_t image_writer_small_image_bytes = size_t{1} << 20;

// --- PPM: raw (P6), maximum value 255 ---
//
// Index rows are looked up in the palette, pixels of colour rows with
// alpha lose their alpha. Nothing is held back: each call's rows are
// written before it returns.

union SampleTable;

struct PpmWriterState {
    FILE* out;
    int width;
    int bit_depth;  // index rows; 0 for colour rows
    bool alpha;
    size_t row_bytes;     // 3 * width
    size_t image_bytes;   // row_bytes * height
    uint8_t* buffer;      // rows of samples, each row_bytes, and slack behind
    int buffer_rows;
    SampleTable* samples_of;  // rows' memory, once the palette is set
};

// A writer to out. state lives as long as the writer is used.
ImageWriter ppm_image_writer(PpmWriterState* state, FILE* out);

// --- PNG ---
//
// Index rows become an indexed PNG of the same bit depth with the palette
// as it is given, entry for entry; colour rows 8-bit RGB or RGBA. The bytes
// depend on nothing but the image and the compression: no time stamp, and
// the same on any number of threads.

// Smaller files or a faster run.
enum class PngCompression { fast, small };

struct PngEncoder;
struct PngModule;

// A PNG encoder kept from one image to the next on one thread (a job of
// many files), with the memory the last image left it; all zeros to begin
// with. It lives across conversions and needs no destructor.
struct PngEncoderStore {
    PngEncoder* encoder;  // or null
};

struct PngWriterState {
    FILE* out;
    PngCompression compression;
    int threads;  // the encoder's, the caller's among them
    int width;
    int height;
    int bit_depth;  // index rows; 0 for colour rows
    bool alpha;
    uint8_t palette[256 * 3];
    int colours;
    // An index rows' entry written fully transparent, or -1; set after
    // png_image_writer.
    int transparent;
    const PngModule* module;
    PngEncoder* encoder;  // once begun
    PngEncoderStore* store;  // where the encoder is kept after the image, or null
};

// A writer to out, whose encoder compresses on up to threads threads. state
// lives as long as the writer is used. The PNG encoder is loaded with the
// first PNG written. With a store, the encoder it keeps (if any) writes the
// image and is kept there after it; a failure frees it.
ImageWriter png_image_writer(PngWriterState* state, FILE* out, PngCompression compression,
                             int threads, PngEncoderStore* store);

// Frees the encoder the store keeps, if any.
void png_encoder_store_release(PngEncoderStore* store);
