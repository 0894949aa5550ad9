// The PNM reader. The header is "P" and a digit (1 to 3 plain, 4 to 6
// raw: PBM, PGM, PPM), then width, height and, but for PBM, the maximum
// value, as decimal numbers apart by white space; "#" starts a comment up
// to the end of its line. A raw image has one white space byte behind the
// header, then its rows: PBM 1 bit a pixel, 1 black, each row a whole
// number of bytes; PGM and PPM one byte a sample, or two (high byte
// first) for a maximum value above 255. A plain image has its samples as
// decimal numbers (PBM: the digits 0 and 1, spaces optional).
#include "imagelib/pnm_reader.h"

#include <cstdint>

#include "imagelib/kestrix.h"

namespace {

constexpr int widest = 1 << 28;  // keeps every row's size an int

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

[[noreturn]] void ended(const char* where) {
    pm_error("the PNM image ends early, in its %s", where);
}

// The next byte that isn't white space or inside a comment.
int next_visible(FILE* file) {
    for (;;) {
        int c = getc(file);
        if (c == '#') {
            while (c != '\n' && c != '\r' && c != EOF) c = getc(file);
        }
        if (c == EOF || !is_space(c)) return c;
    }
}

// A header number, from 1 to limit.
int header_number(FILE* file, const char* what, long limit) {
    int c = next_visible(file);
    if (c == EOF) ended("header");
    if (c < '0' || c > '9')
        pm_error("the PNM header's %s is not a number (it starts with byte 0x%02x)", what, c);
    long value = 0;
    for (; c >= '0' && c <= '9'; c = getc(file)) {
        value = value * 10 + (c - '0');
        if (value > limit) pm_error("the PNM header's %s is more than %ld", what, limit);
    }
    if (value < 1) pm_error("the PNM header's %s is 0", what);
    // The white space byte behind the number is the header's last one.
    if (c == '#') {
        while (c != '\n' && c != '\r' && c != EOF) c = getc(file);
    }
    if (c == EOF) ended("header");
    if (!is_space(c)) pm_error("the PNM header's %s is followed by byte 0x%02x", what, c);
    return static_cast<int>(value);
}

// A plain image's next sample, at most maxval.
unsigned plain_sample(FILE* file, unsigned maxval) {
    int c = next_visible(file);
    if (c == EOF) ended("image data");
    if (c < '0' || c > '9') pm_error("the PNM image data holds byte 0x%02x, not a number", c);
    unsigned long value = 0;
    for (; c >= '0' && c <= '9'; c = getc(file)) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > maxval) break;
    }
    if (value > maxval) pm_error("a PNM sample is more than the maximum value %u", maxval);
    if (c != EOF) ungetc(c, file);
    return static_cast<unsigned>(value);
}

// A PBM row: 1 black in the file, index 0 black in the row.
void read_bitmap_row(FILE* file, bool plain, uint8_t* row, int width) {
    const size_t bytes = (static_cast<size_t>(width) + 7) / 8;
    if (!plain) {
        if (fread(row, 1, bytes, file) != bytes) ended("image data");
        for (size_t k = 0; k < bytes; ++k) row[k] = static_cast<uint8_t>(~row[k]);
        return;
    }
    for (size_t k = 0; k < bytes; ++k) row[k] = 0;
    for (int x = 0; x < width; ++x) {
        const int c = next_visible(file);
        if (c == EOF) ended("image data");
        if (c != '0' && c != '1') pm_error("the PBM image data holds byte 0x%02x, not 0 or 1", c);
        if (c == '0') row[x / 8] = static_cast<uint8_t>(row[x / 8] | 0x80 >> (x % 8));
    }
}

// A PGM or PPM row of count samples, scaled to 8 bits.
void read_sample_row(FILE* file, bool plain, unsigned maxval, uint8_t* row, size_t count) {
    const unsigned half = maxval / 2;
    if (plain) {
        for (size_t k = 0; k < count; ++k) {
            const unsigned s = plain_sample(file, maxval);
            row[k] = static_cast<uint8_t>(maxval == 255 ? s : (s * 255 + half) / maxval);
        }
        return;
    }
    if (maxval < 256) {
        if (fread(row, 1, count, file) != count) ended("image data");
        for (size_t k = 0; k < count; ++k) {
            const unsigned s = row[k];
            if (s > maxval) pm_error("a PNM sample is more than the maximum value %u", maxval);
            if (maxval != 255) row[k] = static_cast<uint8_t>((s * 255 + half) / maxval);
        }
        return;
    }
    for (size_t k = 0; k < count; ++k) {
        const int high = getc(file);
        const int low = getc(file);
        if (low == EOF) ended("image data");
        const unsigned long s = static_cast<unsigned>(high) << 8 | static_cast<unsigned>(low);
        if (s > maxval) pm_error("a PNM sample is more than the maximum value %u", maxval);
        row[k] = static_cast<uint8_t>((s * 255 + half) / maxval);
    }
}

}  // namespace

void pnm_read_image(FILE* file, const ImageWriter& out) {
    const int p = getc(file);
    const int digit = getc(file);
    if (p != 'P' || digit < '1' || digit > '6')
        pm_error("not a PNM image (no P1 to P6 at its start)");
    const int kind = (digit - '1') % 3;  // 0 PBM, 1 PGM, 2 PPM
    const bool plain = digit <= '3';
    const int width = header_number(file, "width", widest);
    const int height = header_number(file, "height", 0x7FFFFFFF);
    const unsigned maxval =
        kind == 0 ? 1 : static_cast<unsigned>(header_number(file, "maximum value", 65535));

    const size_t samples = static_cast<size_t>(width) * (kind == 2 ? 3 : 1);
    const size_t row_bytes = kind == 0 ? (static_cast<size_t>(width) + 7) / 8 : samples;
    if (kind == 0) {
        out.begin_indexed(out.state, width, height, 1);
        const uint8_t black_and_white[6] = {0, 0, 0, 255, 255, 255};
        out.set_palette(out.state, black_and_white, 2);
    } else if (kind == 1) {
        if (!out.begin_grey) pm_error("a grey image can't be written in this format");
        out.begin_grey(out.state, width, height, false);
    } else {
        out.begin_colour(out.state, width, height, false);
    }
    // Taken once the writer has accepted the image's size.
    uint8_t* row = static_cast<uint8_t*>(pm_allocrow(static_cast<int>(row_bytes), 1));
    for (int y = 0; y < height; ++y) {
        if (kind == 0)
            read_bitmap_row(file, plain, row, width);
        else
            read_sample_row(file, plain, maxval, row, samples);
        out.write_rows(out.state, row, 1, row_bytes);
    }
    pm_freerow(row);
    out.finish(out.state);
}
