#include <cstdint>

#include "pcx/convert.h"
#include "pcx/decoder.h"
#include "pcx/output.h"
#include "pcx/unpack.h"

namespace {

// A palette whose entries in use are all alike is no palette at all;
// such images get the standard one.
void check_palette(Palette16& palette, int colours) {
    for (int i = 0; i + 1 < colours; ++i) {
        const RgbPixel& a = palette[i];
        const RgbPixel& b = palette[i + 1];
        if (a.r != b.r || a.g != b.g || a.b != b.b) return;
    }
    pm_message("warning - useless header palette, using builtin standard palette");
    pcx_fill_standard_palette(palette, colours);
}

}  // namespace

void pcx_convert_paletted(FILE* in, int width, int height, int bytes_per_line,
                          int bits_per_pixel, int planes, Palette16& palette) {
    const int colours = 1 << (bits_per_pixel * planes);
    const int capacity = bytes_per_line * 8 / bits_per_pixel;

    check_palette(palette, colours);
    width = pcx_begin_output(width, height, bytes_per_line, capacity);

    const int line_bytes = planes * bytes_per_line;
    auto* line = static_cast<uint8_t*>(pm_allocrow(line_bytes, 1));
    auto* indices = static_cast<uint8_t*>(pm_allocrow(capacity, 1));
    auto* row = static_cast<RgbPixel*>(pm_allocrow(width, sizeof(RgbPixel)));

    for (int y = 0; y < height; ++y) {
        pcx_read_line(in, line, line_bytes);
        if (planes == 1)
            pcx_unpack_pixels(indices, line, bytes_per_line, planes, bits_per_pixel);
        else
            pcx_merge_planes(indices, line, bytes_per_line, planes, bits_per_pixel);
        for (int x = 0; x < width; ++x) row[x] = palette[indices[x]];
        ppm_writeppmrow(stdout, row, width, 255, 0);
    }

    pm_freerow(row);
    pm_freerow(indices);
    pm_freerow(line);
}
