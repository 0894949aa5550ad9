#include <cstdint>

#include "pcx/convert.h"
#include "pcx/decoder.h"
#include "pcx/output.h"

namespace {

constexpr unsigned palette_signature = 12;

// Rows of the decoded image are allocated in bands of about 32 MiB.
constexpr size_t band_bytes = size_t{32} << 20;

}  // namespace

// The palette follows the image data, so the whole image is decoded before
// any row can be written. Rows are allocated band by band as decoding
// reaches them: memory follows what the file holds, not what its header
// claims, so a short file claiming a huge image fails at its end instead of
// reserving gigabytes first. A band is large enough for the library to back
// most of it with huge pages, which spares a page fault for every 4 KiB of
// image.
void pcx_convert_256(FILE* in, int width, int height, int bytes_per_line) {
    width = pcx_begin_output(width, height, bytes_per_line, bytes_per_line);

    const size_t row_cost = static_cast<size_t>(bytes_per_line) + sizeof(void*);
    const int band_rows = static_cast<int>(band_bytes / row_cost);  // at least 1023
    const int bands = height / band_rows + (height % band_rows != 0);
    auto rows_in_band = [&](int b) {
        return height - b * band_rows < band_rows ? height - b * band_rows : band_rows;
    };
    auto** band = static_cast<uint8_t***>(pm_allocrow(bands, sizeof(uint8_t**)));
    auto** image = static_cast<uint8_t**>(pm_allocrow(height, sizeof(uint8_t*)));
    for (int b = 0; b < bands; ++b) {
        const int first = b * band_rows;
        band[b] = reinterpret_cast<uint8_t**>(pm_allocarray(bytes_per_line, rows_in_band(b), 1));
        for (int y = first; y < first + rows_in_band(b); ++y) {
            image[y] = band[b][y - first];
            pcx_read_line(in, image[y], bytes_per_line);
        }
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
    for (int b = bands - 1; b >= 0; --b)
        pm_freearray(reinterpret_cast<void**>(band[b]), rows_in_band(b));
    pm_freerow(image);
    pm_freerow(band);
}
