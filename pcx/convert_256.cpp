#include <cstdint>

#include "pcx/convert.h"
#include "pcx/decoder.h"
#include "pcx/output.h"

namespace {

constexpr unsigned palette_signature = 12;

}  // namespace

// The palette follows the image data, so the whole image is decoded before
// any row can be written. Rows are allocated one by one as they are decoded:
// memory follows what the file holds, not what its header claims, so a
// short file claiming a huge image fails at its end instead of reserving
// gigabytes first.
void pcx_convert_256(FILE* in, int width, int height, int bytes_per_line) {
    width = pcx_begin_output(width, height, bytes_per_line, bytes_per_line);

    auto** image = static_cast<uint8_t**>(pm_allocrow(height, sizeof(uint8_t*)));
    for (int y = 0; y < height; ++y) {
        image[y] = static_cast<uint8_t*>(pm_allocrow(bytes_per_line, 1));
        pcx_read_line(in, image[y], bytes_per_line);
    }

    // Straight from the stream: a run still pending in the decoder is ignored.
    const unsigned signature = static_cast<unsigned>(pcx_read_byte(in));
    if (signature != palette_signature)
        pm_error("bad color map signature.  In a 1-plane PCX image such as this, we expect a "
                 "magic number of %u in the byte following the raster, to introduce the color "
                 "map.  Instead, this image has %u.",
                 palette_signature, signature);
    RgbPixel palette[256];
    for (RgbPixel& entry : palette) {
        entry.r = static_cast<uint32_t>(pcx_read_byte(in));
        entry.g = static_cast<uint32_t>(pcx_read_byte(in));
        entry.b = static_cast<uint32_t>(pcx_read_byte(in));
    }

    auto* row = static_cast<RgbPixel*>(pm_allocrow(width, sizeof(RgbPixel)));
    for (int y = 0; y < height; ++y) {
        const uint8_t* indices = image[y];
        for (int x = 0; x < width; ++x) row[x] = palette[indices[x]];
        ppm_writeppmrow(stdout, row, width, 255, 0);
    }

    pm_freerow(row);
    for (int y = height - 1; y >= 0; --y) pm_freerow(image[y]);
    pm_freerow(image);
}
