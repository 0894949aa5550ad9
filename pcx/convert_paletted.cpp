#include <cstdint>
#include <cstring>

#include "pcx/convert.h"
#include "pcx/decoder.h"
#include "pcx/output.h"
#include "pcx/rows.h"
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

// Two pixels at a time: for each pair of indices (first | second << 4),
// the six samples of both, and two spare bytes so that a pair is one
// 8-byte copy.
struct PairTable {
    uint8_t samples[256][8];
};

void make_pair_table(PairTable& table, const Palette16& palette) {
    for (int pair = 0; pair < 256; ++pair) {
        const RgbPixel& first = palette[pair & 15];
        const RgbPixel& second = palette[pair >> 4];
        const uint8_t samples[8] = {
            static_cast<uint8_t>(first.r),  static_cast<uint8_t>(first.g),
            static_cast<uint8_t>(first.b),  static_cast<uint8_t>(second.r),
            static_cast<uint8_t>(second.g), static_cast<uint8_t>(second.b),
            0,
            0};
        memcpy(table.samples[pair], samples, 8);
    }
}

// out needs two bytes of slack behind 3 * width.
void look_up(uint8_t* out, const uint8_t* indices, int width, const PairTable& table) {
    int x = 0;
    for (; x + 1 < width; x += 2)
        memcpy(out + 3 * x, table.samples[indices[x] | indices[x + 1] << 4], 8);
    if (x < width) memcpy(out + 3 * x, table.samples[indices[x]], 3);
}

}  // namespace

void pcx_convert_paletted(PcxInput* in, FILE* out, int width, int height, int bytes_per_line,
                          int bits_per_pixel, int planes, Palette16& palette) {
    const int colours = 1 << (bits_per_pixel * planes);
    const int capacity = bytes_per_line * 8 / bits_per_pixel;

    check_palette(palette, colours);
    width = pcx_begin_output(out, width, height, bytes_per_line, capacity);
    PairTable table;
    make_pair_table(table, palette);

    const size_t line_bytes = static_cast<size_t>(planes) * bytes_per_line;
    auto* indices = static_cast<uint8_t*>(pm_allocrow(capacity, 1));
    auto* row = static_cast<uint8_t*>(pm_allocrow(3 * width + 2, 1));
    PcxRowReader* reader = pcx_open_rows(in, 1, static_cast<int>(line_bytes), height);
    PcxRows got;
    while (const uint8_t* lines = pcx_next_rows(reader, &got)) {
        for (int r = 0; r < got.rows; ++r) {
            const uint8_t* line = lines + static_cast<size_t>(r) * line_bytes;
            if (planes == 1)
                pcx_unpack_pixels(indices, line, bytes_per_line, planes, bits_per_pixel);
            else
                pcx_merge_planes(indices, line, bytes_per_line, planes, bits_per_pixel);
            look_up(row, indices, width, table);
            ppm_writeppmrow_packed(out, row, width, 255, 0);
        }
        if (got.ended) pcx_end_of_rows(reader);
    }
    pcx_close_rows(reader);
    pm_freerow(row);
    pm_freerow(indices);
}
