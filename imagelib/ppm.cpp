// The PPM writer: header and rows, raw (P6) or plain (P3).
#include <cerrno>
#include <initializer_list>

#include "internal.h"
#include "kestrix.h"

namespace {

void write_bytes(FILE* file, const void* bytes, size_t count) {
    if (fwrite(bytes, 1, count, file) != count) pm_output_error(errno);
}

// Five pixels to a line keeps lines under 70 characters.
void write_plain_pixel(FILE* file, unsigned r, unsigned g, unsigned b, int x, int cols) {
    if (fprintf(file, "%u %u %u%c", r, g, b, (x + 1) % 5 == 0 || x + 1 == cols ? '\n' : ' ') < 0)
        pm_output_error(errno);
}

void write_plain_row(FILE* file, const RgbPixel* row, int cols) {
    for (int x = 0; x < cols; ++x) write_plain_pixel(file, row[x].r, row[x].g, row[x].b, x, cols);
}

// The digits of value at out; returns the end.
char* put_decimal(char* out, unsigned value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

}  // namespace

// The header is put together by hand: the only formatted output of most
// runs, it would otherwise bring in the whole of printf.
void ppm_writeppminit(FILE* file, int cols, int rows, unsigned maxval, int forceplain) {
    if (cols < 0 || rows < 0) pm_error("invalid PPM size %d x %d", cols, rows);
    if (maxval == 0 || maxval > 65535) pm_error("invalid PPM maximum value %u", maxval);
    char header[48];
    char* end = header;
    *end++ = 'P';
    *end++ = forceplain ? '3' : '6';
    *end++ = '\n';
    end = put_decimal(end, static_cast<unsigned>(cols));
    *end++ = ' ';
    end = put_decimal(end, static_cast<unsigned>(rows));
    *end++ = '\n';
    end = put_decimal(end, maxval);
    *end++ = '\n';
    write_bytes(file, header, static_cast<size_t>(end - header));
}

void ppm_writeppmrow(FILE* file, const RgbPixel* row, int cols, unsigned maxval,
                     int forceplain) {
    if (forceplain) {
        write_plain_row(file, row, cols);
        return;
    }
    // Samples are packed into a stack buffer a chunk at a time. A row of
    // pixels is one array of samples, red, green, blue, red, ...: with one
    // byte per sample, packing takes the low byte of each, a loop that the
    // compiler turns into vector instructions.
    static_assert(sizeof(RgbPixel) == 3 * sizeof(uint32_t), "RgbPixel is three samples");
    const int bytes_per_sample = maxval > 255 ? 2 : 1;
    constexpr int chunk_pixels = 2048;
    unsigned char chunk[chunk_pixels * 6];
    for (int start = 0; start < cols; start += chunk_pixels) {
        int count = cols - start < chunk_pixels ? cols - start : chunk_pixels;
        const RgbPixel* pixel = row + start;
        unsigned char* out = chunk;
        if (bytes_per_sample == 1) {
            const uint32_t* samples = reinterpret_cast<const uint32_t*>(pixel);
            const int sample_count = 3 * count;
            for (int k = 0; k < sample_count; ++k)
                out[k] = static_cast<unsigned char>(samples[k]);
            out += sample_count;
        } else {
            for (int x = 0; x < count; ++x) {
                for (uint32_t sample : {pixel[x].r, pixel[x].g, pixel[x].b}) {
                    *out++ = static_cast<unsigned char>(sample >> 8);
                    *out++ = static_cast<unsigned char>(sample);
                }
            }
        }
        write_bytes(file, chunk, static_cast<size_t>(out - chunk));
    }
}

void ppm_writeppmrow_packed(FILE* file, const unsigned char* samples, int cols, unsigned maxval,
                            int forceplain) {
    if (cols < 0) pm_error("invalid PPM row width %d", cols);
    if (maxval == 0 || maxval > 255) pm_error("invalid maximum value %u for 8-bit samples", maxval);
    if (forceplain) {
        for (int x = 0; x < cols; ++x) {
            const unsigned char* pixel = samples + 3 * static_cast<size_t>(x);
            write_plain_pixel(file, pixel[0], pixel[1], pixel[2], x, cols);
        }
        return;
    }
    write_bytes(file, samples, 3 * static_cast<size_t>(cols));
}

void pm_flush_output(FILE* file) {
    if (fflush(file) != 0) pm_output_error(errno);
}
