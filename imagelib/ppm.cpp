// The PPM writer: header and rows, in the raw form (P6) with one byte a
// sample, the only one the program writes.
#include <cerrno>
#include <cstring>

#include "image_writer.h"
#include "internal.h"
#include "kestrix.h"
#include "sample_table.h"

namespace {

void write_bytes(FILE* file, const void* bytes, size_t count) {
    if (fwrite(bytes, 1, count, file) != count) pm_output_error(errno);
}

void refuse_plain(int forceplain) {
    if (forceplain) pm_error("the plain PPM form is not written");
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

// The header is put together by hand, so that a run that writes no
// message runs none of the C library's formatting (the messages do use
// it).
void ppm_writeppminit(FILE* file, int cols, int rows, unsigned maxval, int forceplain) {
    if (cols < 0 || rows < 0) pm_error("invalid PPM size %d x %d", cols, rows);
    if (maxval == 0 || maxval > 255) pm_error("invalid PPM maximum value %u", maxval);
    refuse_plain(forceplain);
    char header[48];
    char* end = header;
    *end++ = 'P';
    *end++ = '6';
    *end++ = '\n';
    end = put_decimal(end, static_cast<unsigned>(cols));
    *end++ = ' ';
    end = put_decimal(end, static_cast<unsigned>(rows));
    *end++ = '\n';
    end = put_decimal(end, maxval);
    *end++ = '\n';
    write_bytes(file, header, static_cast<size_t>(end - header));
}

void pm_flush_output(FILE* file) {
    if (fflush(file) != 0) pm_output_error(errno);
}

void pm_write_output(FILE* file, const void* bytes, size_t count) {
    write_bytes(file, bytes, count);
}

// --- the image writer ---

namespace {

// The samples of a call's rows are put together in a buffer of about this
// many bytes and written with one call: the stream passes so large a write
// straight on instead of copying it into its own buffer.
constexpr size_t ppm_buffer_bytes = size_t{384} << 10;
// A row looked up in whole steps runs past its end into the next row,
// which is looked up after it, or into the buffer's slack
// (sample_table_slack).

PpmWriterState& ppm_state(void* state) {
    return *static_cast<PpmWriterState*>(state);
}

void ppm_begin(PpmWriterState& s, int width, int height, int bit_depth, bool alpha) {
    ppm_writeppminit(s.out, width, height, 255, 0);
    s.width = width;
    s.bit_depth = bit_depth;
    s.alpha = alpha;
    s.row_bytes = 3 * static_cast<size_t>(width);
    s.image_bytes = s.row_bytes * static_cast<size_t>(height);
}

void ppm_begin_indexed(void* state, int width, int height, int bit_depth) {
    if (bit_depth != 1 && bit_depth != 2 && bit_depth != 4 && bit_depth != 8)
        pm_error("invalid bit depth %d for palette indices", bit_depth);
    ppm_begin(ppm_state(state), width, height, bit_depth, false);
}

void ppm_begin_colour(void* state, int width, int height, bool alpha) {
    ppm_begin(ppm_state(state), width, height, 0, alpha);
}

void ppm_set_palette(void* state, const uint8_t* samples, int colours) {
    PpmWriterState& s = ppm_state(state);
    if (colours < 1 || colours > 1 << s.bit_depth)
        pm_error("invalid palette of %d colours for %d-bit indices", colours, s.bit_depth);
    // Off the stack, and only the part of it in use is touched: a small
    // file's run then needs no page for it.
    if (s.samples_of == nullptr)
        s.samples_of = static_cast<SampleTable*>(pm_allocrow(1, sizeof(SampleTable)));
    sample_table_fill(s.samples_of, samples, colours, s.bit_depth, false);
}

// Rows of indices, count of them at stride, to rows of samples back to
// back at out; see sample_table_slack.
template <int depth>
void look_up_rows(const PpmWriterState& s, uint8_t* out, const uint8_t* rows, int count,
                  size_t stride) {
    for (int r = 0; r < count; ++r, out += s.row_bytes, rows += stride)
        sample_table_row<depth, false>(*s.samples_of, rows, s.width, out);
}

void look_up_rows(const PpmWriterState& s, uint8_t* out, const uint8_t* rows, int count,
                  size_t stride) {
    switch (s.bit_depth) {
    case 8:
        look_up_rows<8>(s, out, rows, count, stride);
        break;
    case 4:
        look_up_rows<4>(s, out, rows, count, stride);
        break;
    case 2:
        look_up_rows<2>(s, out, rows, count, stride);
        break;
    case 1:
        look_up_rows<1>(s, out, rows, count, stride);
        break;
    }
}

void drop_alpha(uint8_t* out, const uint8_t* pixels, int width) {
    for (int x = 0; x < width; ++x) {
        out[3 * x] = pixels[4 * x];
        out[3 * x + 1] = pixels[4 * x + 1];
        out[3 * x + 2] = pixels[4 * x + 2];
    }
}

void ppm_write_rows(void* state, uint8_t* rows, int count, size_t stride) {
    PpmWriterState& s = ppm_state(state);
    if (count <= 0) return;
    const bool as_given = s.bit_depth == 0 && !s.alpha;
    if (as_given && stride == s.row_bytes) {
        write_bytes(s.out, rows, s.row_bytes * static_cast<size_t>(count));
        return;
    }
    if (as_given) {
        for (int r = 0; r < count; ++r) write_bytes(s.out, rows + r * stride, s.row_bytes);
        return;
    }
    if (s.buffer == nullptr) {
        const size_t budget = s.image_bytes <= image_writer_small_image_bytes ? 0 : ppm_buffer_bytes;
        const size_t fit = s.row_bytes > 0 ? budget / s.row_bytes : budget;
        s.buffer_rows = fit < 1                            ? 1
                        : fit < static_cast<size_t>(count) ? static_cast<int>(fit)
                                                           : count;
        s.buffer = static_cast<uint8_t*>(
            pm_allocrow(1, static_cast<int>(s.row_bytes * s.buffer_rows + sample_table_slack)));
    }
    for (int first = 0; first < count; first += s.buffer_rows) {
        const int rows_now = count - first < s.buffer_rows ? count - first : s.buffer_rows;
        const uint8_t* from = rows + static_cast<size_t>(first) * stride;
        if (s.bit_depth != 0) {
            look_up_rows(s, s.buffer, from, rows_now, stride);
        } else {
            for (int r = 0; r < rows_now; ++r)
                drop_alpha(s.buffer + r * s.row_bytes, from + r * stride, s.width);
        }
        write_bytes(s.out, s.buffer, s.row_bytes * static_cast<size_t>(rows_now));
    }
}

void ppm_finish(void* state) {
    PpmWriterState& s = ppm_state(state);
    if (s.buffer) pm_freerow(s.buffer);
    s.buffer = nullptr;
    if (s.samples_of) pm_freerow(s.samples_of);
    s.samples_of = nullptr;
}

}  // namespace

ImageWriter ppm_image_writer(PpmWriterState* state, FILE* out) {
    state->out = out;
    state->width = 0;
    state->bit_depth = 0;
    state->alpha = false;
    state->row_bytes = 0;
    state->image_bytes = 0;
    state->buffer = nullptr;
    state->buffer_rows = 0;
    state->samples_of = nullptr;
    return ImageWriter{state,          ppm_begin_indexed, ppm_set_palette, ppm_begin_colour,
                       ppm_write_rows, ppm_finish,        nullptr,         nullptr};
}
