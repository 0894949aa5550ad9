#include <cstdint>
#include <cstring>

#include "pcx/convert.h"
#include "pcx/decoder.h"
#include "pcx/output.h"
#include "pcx/rows.h"

namespace {

constexpr unsigned palette_signature = 12;

}  // namespace

// The palette follows the image data. A first pass over the data reaches
// it without keeping the image; a second pass decodes the data again and
// writes the rows. Memory stays the same for any image size: a file is
// read a second time, and from a pipe only the encoded bytes are kept.
void pcx_convert_256(PcxInput* in, FILE* out, int width, int height, int bytes_per_line) {
    width = pcx_begin_output(out, width, height, bytes_per_line, bytes_per_line);

    PcxSecondPass pass;
    pcx_begin_first_pass(in, &pass);
    for (int y = 0; y < height;) {
        const PcxRows got = pcx_skip_rows(&pass, 1, bytes_per_line, height - y);
        if (got.ended) pcx_end_of_input();
        y += got.rows;
    }

    // Straight from the stream: a run still pending in the decoder is ignored.
    const unsigned signature = static_cast<unsigned>(pcx_read_byte(in->file));
    if (signature != palette_signature)
        pm_error("bad color map signature.  In a 1-plane PCX image such as this, we expect a "
                 "magic number of %u in the byte following the raster, to introduce the color "
                 "map.  Instead, this image has %u.",
                 palette_signature, signature);
    // Each entry as r, g, b and a spare byte, so that a pixel is one 4-byte copy.
    uint8_t palette[256][4] = {};
    for (auto& entry : palette) {
        entry[0] = static_cast<uint8_t>(pcx_read_byte(in->file));
        entry[1] = static_cast<uint8_t>(pcx_read_byte(in->file));
        entry[2] = static_cast<uint8_t>(pcx_read_byte(in->file));
    }

    PcxRowReader* reader = pcx_open_second_pass(&pass, 1, bytes_per_line, height);
    // A batch's rows are written with one call: the stream passes most of
    // so large a write straight on instead of copying it into its buffer.
    // One pixel of slack behind them for the last 4-byte copy.
    const size_t row_bytes = 3 * static_cast<size_t>(width);
    const int batch_rows = pcx_batch_rows(reader);
    auto* rows =
        static_cast<uint8_t*>(pm_allocrow(1, static_cast<int>(row_bytes * batch_rows + 3)));
    PcxRows got;
    while (const uint8_t* lines = pcx_next_rows(reader, &got)) {
        for (int r = 0; r < got.rows; ++r) {
            const uint8_t* indices = lines + static_cast<size_t>(r) * bytes_per_line;
            uint8_t* row = rows + static_cast<size_t>(r) * row_bytes;
            // Eight pixels a step: three instructions each, and the loop's
            // own steps once for all eight.
#pragma GCC unroll 8
            for (int x = 0; x < width; ++x) memcpy(row + 3 * x, palette[indices[x]], 4);
        }
        // Raw rows back to back are one row of all their pixels.
        ppm_writeppmrow_packed(out, rows, width * got.rows, 255, 0);
        if (got.ended) {
            pm_freerow(rows);
            pcx_end_of_rows(reader);
        }
    }
    pm_freerow(rows);
    pcx_close_rows(reader);
    pcx_end_second_pass(&pass);
}
