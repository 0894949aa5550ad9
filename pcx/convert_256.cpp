#include <cstdint>

#include "pcx/convert.h"
#include "pcx/decoder.h"
#include "pcx/header.h"
#include "pcx/output.h"
#include "pcx/rows.h"

// The palette follows the image data. A first pass over the data reaches
// it without keeping the image; a second pass decodes the data again and
// writes the rows. Memory stays the same for any image size: a file is
// read a second time, and from a pipe only the encoded bytes are kept.
void pcx_convert_256(PcxInput* in, const ImageWriter& out, int width, int height,
                     int bytes_per_line) {
    width = pcx_settle_width(width, bytes_per_line, bytes_per_line);
    out.begin_indexed(out.state, width, height, 8);

    PcxSecondPass pass;
    pcx_begin_first_pass(in, &pass);
    for (int y = 0; y < height;) {
        const PcxRows got = pcx_skip_rows(&pass, 1, bytes_per_line, height - y);
        if (got.ended) pcx_end_of_input();
        y += got.rows;
    }

    // Straight from the stream: a run still pending in the decoder is ignored.
    const unsigned signature = static_cast<unsigned>(pcx_read_byte(in->file));
    if (signature != PCX_PALETTE_256_SIGNATURE)
        pm_error("bad color map signature.  In a 1-plane PCX image such as this, we expect a "
                 "magic number of %u in the byte following the raster, to introduce the color "
                 "map.  Instead, this image has %u.",
                 PCX_PALETTE_256_SIGNATURE, signature);
    uint8_t palette[PCX_PALETTE_256_SIZE];
    for (uint8_t& sample : palette) sample = static_cast<uint8_t>(pcx_read_byte(in->file));
    out.set_palette(out.state, palette, 256);

    // The decoded rows are the index rows.
    PcxRowReader* reader = pcx_open_second_pass(&pass, 1, bytes_per_line, height);
    PcxRows got;
    while (uint8_t* batch = pcx_next_rows(reader, &got)) {
        out.write_rows(out.state, batch, got.rows, static_cast<size_t>(bytes_per_line));
        if (got.ended) pcx_end_of_rows(reader);
    }
    pcx_close_rows(reader);
    pcx_end_second_pass(&pass);
    out.finish(out.state);
}
