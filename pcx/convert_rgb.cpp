#include <cstdint>

#include "pcx/convert.h"
#include "pcx/decoder.h"
#include "pcx/output.h"

void pcx_convert_rgb(FILE* in, int width, int height, int bytes_per_line, int planes) {
    width = pcx_begin_output(width, height, bytes_per_line, bytes_per_line);

    auto* red = static_cast<uint8_t*>(pm_allocrow(bytes_per_line, 1));
    auto* green = static_cast<uint8_t*>(pm_allocrow(bytes_per_line, 1));
    auto* blue = static_cast<uint8_t*>(pm_allocrow(bytes_per_line, 1));
    uint8_t* intensity =
        planes == 4 ? static_cast<uint8_t*>(pm_allocrow(bytes_per_line, 1)) : nullptr;
    auto* row = static_cast<RgbPixel*>(pm_allocrow(width, sizeof(RgbPixel)));

    for (int y = 0; y < height; ++y) {
        pcx_read_line(in, red, bytes_per_line);
        pcx_read_line(in, green, bytes_per_line);
        pcx_read_line(in, blue, bytes_per_line);
        if (intensity) {
            pcx_read_line(in, intensity, bytes_per_line);
            // The divisor is 256: full intensity turns 255 into 254.
            for (int x = 0; x < width; ++x) {
                const uint32_t i = intensity[x];
                row[x] = {red[x] * i / 256, green[x] * i / 256, blue[x] * i / 256};
            }
        } else {
            for (int x = 0; x < width; ++x) row[x] = {red[x], green[x], blue[x]};
        }
        ppm_writeppmrow(stdout, row, width, 255, 0);
    }

    pm_freerow(row);
    if (intensity) pm_freerow(intensity);
    pm_freerow(blue);
    pm_freerow(green);
    pm_freerow(red);
}
