// libFuzzer target for the PNG reader: each input is a PNG file, read by
// one conversion into a writer that checks what it is handed, as the PCX
// writer would take it. A failure ends the conversion, not the process,
// and the conversion frees what it held, so that the leak checker sees
// anything the reader or its decoder keeps across a failure.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "imagelib/kestrix.h"
#include "imagelib/png_reader.h"

namespace {

PmConversion* conversion = nullptr;

struct Sink {
    int width;
    int height;
    size_t row_bytes;
    int colours;
    int bit_depth;
    int rows;
    uint64_t sum;  // of every byte handed over, so that each is read
};

Sink& sink(void* state) {
    return *static_cast<Sink*>(state);
}

void begin(Sink& s, int width, int height, size_t row_bytes) {
    if (width < 1 || height < 1 || width > 65535 || height > 65535) abort();
    s.width = width;
    s.height = height;
    s.row_bytes = row_bytes;
}

void begin_indexed(void* state, int width, int height, int bit_depth) {
    if (bit_depth != 1 && bit_depth != 2 && bit_depth != 4 && bit_depth != 8) abort();
    sink(state).bit_depth = bit_depth;
    begin(sink(state), width, height, (static_cast<size_t>(width) * bit_depth + 7) / 8);
}

void set_palette(void* state, const uint8_t* samples, int colours) {
    if (colours < 1 || colours > 1 << sink(state).bit_depth) abort();
    for (int i = 0; i < 3 * colours; ++i) sink(state).sum += samples[i];
    sink(state).colours = colours;
}

void set_transparency(void* state, const uint8_t* alpha, int count) {
    if (count < 1 || count > sink(state).colours) abort();
    for (int i = 0; i < count; ++i) sink(state).sum += alpha[i];
}

void begin_colour(void* state, int width, int height, bool alpha) {
    begin(sink(state), width, height, static_cast<size_t>(width) * (alpha ? 4 : 3));
}

void begin_grey(void* state, int width, int height, bool alpha) {
    begin(sink(state), width, height, static_cast<size_t>(width) * (alpha ? 2 : 1));
}

void write_rows(void* state, uint8_t* rows, int count, size_t stride) {
    Sink& s = sink(state);
    if (count < 1 || s.rows + count > s.height || stride < s.row_bytes) abort();
    for (int r = 0; r < count; ++r) {
        const uint8_t* row = rows + static_cast<size_t>(r) * stride;
        const size_t bits = static_cast<size_t>(s.width) * static_cast<size_t>(s.bit_depth);
        for (size_t i = 0; i < s.row_bytes; ++i) s.sum += row[i];
        // Every index has a palette entry.
        for (size_t x = 0; s.bit_depth > 0 && x < bits / static_cast<size_t>(s.bit_depth); ++x) {
            const size_t bit = x * static_cast<size_t>(s.bit_depth);
            const int index = (row[bit / 8] >> (8 - s.bit_depth - static_cast<int>(bit % 8))) &
                              ((1 << s.bit_depth) - 1);
            if (index >= s.colours) abort();
        }
    }
    s.rows += count;
}

void finish(void* state) {
    if (sink(state).rows != sink(state).height) abort();
}

struct Job {
    FILE* file;
    bool colour_key_as_alpha;
    Sink sink;
};

void read_job(void* argument) {
    auto& job = *static_cast<Job*>(argument);
    const ImageWriter out{&job.sink,    begin_indexed, set_palette, begin_colour,
                          write_rows,   finish,        begin_grey,  set_transparency};
    png_read_image(job.file, out, PngReadSettings{job.colour_key_as_alpha, 1});
}

// The stored size a header claims, so that a tiny file can't ask for
// gigabytes of rows to be decoded from a few bytes of deflate: such an
// input only costs time.
bool too_large(const uint8_t* data, size_t size) {
    if (size < 33) return false;
    const auto word = [data](size_t at) {
        return static_cast<uint64_t>(data[at]) << 24 | data[at + 1] << 16 | data[at + 2] << 8 |
               data[at + 3];
    };
    return word(16) * word(20) > (uint64_t{1} << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (conversion == nullptr) conversion = pm_conversion_create();
    if (size == 0 || too_large(data + 1, size - 1)) return 0;
    // The first byte chooses the setting; the rest is the file.
    FILE* file = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb");
    if (file == nullptr) return 0;
    Job job{file, (data[0] & 1) != 0, {}};
    pm_convert(conversion, {nullptr, false, "standard output", false, true}, read_job, &job);
    fclose(file);
    return 0;
}
