/*
 * Converts paletted images of up to 16 colours: the header palette, or the standard one when its
 * entries in use are all alike, becomes the output palette, and rows are read in batches and
 * written as indices. A one-plane row is written as decoded; with more planes each row is first
 * repacked by pcx_pack_planes into a buffer of its own.
 */
#include <cstdint>
#include <cstring>

#include "imagelib/kestrix.h"
#include "pcx/convert.h"
#include "pcx/decoder.h"
#include "pcx/output.h"
#include "pcx/rows.h"
#include "pcx/unpack.h"

namespace {

// A palette whose entries in use are all alike is no palette at all;
// such images get the standard one.
void check_palette(Palette16& palette, int colours) {
    // Only neighbours are compared, so one differing pair keeps the palette; with a single colour
    // there is no pair and the standard palette is used.
    for (int i = 0; i + 1 < colours; ++i) {
        const RgbPixel& a = palette[i];
        const RgbPixel& b = palette[i + 1];
        if (a.r != b.r || a.g != b.g || a.b != b.b) return;
    }
    pm_message("warning - useless header palette, using builtin standard palette");
    pcx_fill_standard_palette(palette, colours);
}

}  // namespace

void pcx_convert_paletted(PcxInput* in, const ImageWriter& out, int width, int height,
                          int bytes_per_line, int bits_per_pixel, int planes, Palette16& palette) {
    // E.g. 1 bit and 4 planes give 16 colours, 2 bits and 1 plane give 4.
    const int colours = 1 << (bits_per_pixel * planes);
    // Pixels one plane line holds, e.g. 40 bytes of 1-bit pixels hold 320.
    const int capacity = bytes_per_line * 8 / bits_per_pixel;
    const int depth = pcx_index_depth(bits_per_pixel, planes);

    check_palette(palette, colours);
    width = pcx_settle_width(width, bytes_per_line, capacity);
    out.begin_indexed(out.state, width, height, depth);
    uint8_t samples[16 * 3];
    for (int i = 0; i < colours; ++i) {
        samples[3 * i] = static_cast<uint8_t>(palette[i].r);
        samples[3 * i + 1] = static_cast<uint8_t>(palette[i].g);
        samples[3 * i + 2] = static_cast<uint8_t>(palette[i].b);
    }
    out.set_palette(out.state, samples, colours);

    // A single plane holds its indices packed already; planes are packed
    // into a row of their own.
    const size_t row_bytes = static_cast<size_t>(planes) * bytes_per_line;
    PcxRowReader* reader = pcx_open_rows(in, 1, static_cast<int>(row_bytes), height);
    const size_t packed_bytes = static_cast<size_t>(bytes_per_line) * depth;
    uint8_t* packed = nullptr;
    // Sized for a whole batch of rows, as each batch is packed row by row before one write.
    if (planes > 1)
        packed = static_cast<uint8_t*>(
            pm_allocrow(pcx_batch_rows(reader), static_cast<int>(packed_bytes)));
    PcxRows got;
    while (uint8_t* batch = pcx_next_rows(reader, &got)) {
        if (planes == 1) {
            out.write_rows(out.state, batch, got.rows, row_bytes);
        } else {
            for (int r = 0; r < got.rows; ++r)
                pcx_pack_planes(packed + r * packed_bytes, batch + r * row_bytes, bytes_per_line,
                                planes);
            out.write_rows(out.state, packed, got.rows, packed_bytes);
        }
        // Only after the delivered rows are written, so a truncated image keeps them.
        if (got.ended) pcx_end_of_rows(reader);
    }
    if (packed) pm_freerow(packed);
    pcx_close_rows(reader);
    out.finish(out.state);
}
