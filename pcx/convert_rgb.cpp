#include <cstdint>

#include "pcx/convert.h"
#include "pcx/decoder.h"
#include "pcx/output.h"
#include "pcx/rows.h"
#include "pcx/simd.h"

namespace {

// One row from the plane lines: red, green, blue and, where intensity isn't
// null, each sample times intensity / 256 (full intensity turns 255 into
// 254).
PCX_LOOP_BODY void interleave_loop(uint8_t* out, const uint8_t* red, const uint8_t* green,
                                   const uint8_t* blue, const uint8_t* intensity, int width) {
    if (!intensity) {
        for (int x = 0; x < width; ++x) {
            out[3 * x] = red[x];
            out[3 * x + 1] = green[x];
            out[3 * x + 2] = blue[x];
        }
        return;
    }
    for (int x = 0; x < width; ++x) {
        const unsigned i = intensity[x];
        out[3 * x] = static_cast<uint8_t>(red[x] * i / 256);
        out[3 * x + 1] = static_cast<uint8_t>(green[x] * i / 256);
        out[3 * x + 2] = static_cast<uint8_t>(blue[x] * i / 256);
    }
}

void interleave_on_any(uint8_t* out, const uint8_t* red, const uint8_t* green,
                       const uint8_t* blue, const uint8_t* intensity, int width) {
    interleave_loop(out, red, green, blue, intensity, width);
}

#if PCX_AVX2_TOO
PCX_FOR_AVX2 void interleave_on_avx2(uint8_t* out, const uint8_t* red, const uint8_t* green,
                                     const uint8_t* blue, const uint8_t* intensity, int width) {
    interleave_loop(out, red, green, blue, intensity, width);
}
#endif

}  // namespace

// A scan line holds its planes one after another: red, green, blue and,
// with four planes, the intensity.
void pcx_convert_rgb(PcxInput* in, FILE* out, int width, int height, int bytes_per_line,
                     int planes) {
    width = pcx_begin_output(out, width, height, bytes_per_line, bytes_per_line);

    const size_t line_bytes = static_cast<size_t>(planes) * bytes_per_line;
#if PCX_AVX2_TOO
    auto* interleave = pcx_has_avx2() ? interleave_on_avx2 : interleave_on_any;
#else
    auto* interleave = interleave_on_any;
#endif
    auto* row = static_cast<uint8_t*>(pm_allocrow(width, 3));
    PcxRowReader* reader = pcx_open_rows(in, planes, bytes_per_line, height);
    PcxRows got;
    while (const uint8_t* lines = pcx_next_rows(reader, &got)) {
        for (int r = 0; r < got.rows; ++r) {
            const uint8_t* red = lines + static_cast<size_t>(r) * line_bytes;
            const uint8_t* green = red + bytes_per_line;
            const uint8_t* blue = green + bytes_per_line;
            interleave(row, red, green, blue, planes == 4 ? blue + bytes_per_line : nullptr, width);
            ppm_writeppmrow_packed(out, row, width, 255, 0);
        }
        if (got.ended) pcx_end_of_rows(reader);
    }
    pcx_close_rows(reader);
    pm_freerow(row);
}
