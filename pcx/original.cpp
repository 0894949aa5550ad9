#include "pcx/original.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imagelib/kestrix.h"
#include "pcx/convert.h"
#include "pcx/decoder.h"
#include "pcx/header.h"
#include "pcx/layout.h"
#include "pcx/trace.h"

namespace {

// What a failure while reading the original leaves to close, and to say.
// It lives in row memory, which outlasts the conversion's clean-ups, not
// on the stack, which a failure leaves.
struct OriginalFile {
    FILE* file;
    FILE* header;  // the header's bytes as a stream, while it is read
    const char* name;
};

void close_original(void* argument) {
    auto* original = static_cast<OriginalFile*>(argument);
    if (original->header) fclose(original->header);
    fclose(original->file);
    pm_message("(in the original, '%s', given by --like)", original->name);
}


struct Capture {
    PcxOriginal* original;
    bool keep_indices;
    int bit_depth;
    int rows;
};

Capture& capture(void* state) {
    return *static_cast<Capture*>(state);
}

void capture_begin_indexed(void* state, int width, int height, int bit_depth) {
    Capture& c = capture(state);
    c.bit_depth = bit_depth;
    c.original->width = width;
    c.original->height = height;
    if (c.keep_indices)
        c.original->indices = static_cast<uint8_t*>(pm_allocrow(height > 0 ? height : 1,
                                                                width > 0 ? width : 1));
}

void capture_set_palette(void* state, const uint8_t* samples, int colours) {
    Capture& c = capture(state);
    memcpy(c.original->palette, samples, 3 * static_cast<size_t>(colours));
    c.original->colours = colours;
}

void capture_begin_colour(void* state, int width, int height, bool) {
    Capture& c = capture(state);
    c.original->width = width;
    c.original->height = height;
    c.original->colours = 0;
}

void capture_write_rows(void* state, uint8_t* rows, int count, size_t stride) {
    Capture& c = capture(state);
    PcxOriginal& o = *c.original;
    if (o.indices == nullptr) return;
    const int depth = c.bit_depth;
    const unsigned mask = (1u << depth) - 1;
    for (int r = 0; r < count && c.rows < o.height; ++r, ++c.rows) {
        const uint8_t* row = rows + static_cast<size_t>(r) * stride;
        uint8_t* out = o.indices + static_cast<size_t>(c.rows) * static_cast<size_t>(o.width);
        for (int x = 0; x < o.width; ++x) {
            const size_t bit = static_cast<size_t>(x) * static_cast<size_t>(depth);
            out[x] = static_cast<uint8_t>((row[bit / 8] >> (8 - depth - bit % 8)) & mask);
        }
    }
}

void capture_finish(void*) {}

int16_t short_at(const uint8_t* bytes) {
    return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | bytes[1] << 8));
}

void read_original(const char* name, PcxOriginal* original, bool keep_indices) {
    // Not through pm_openr: the image itself may still be on standard
    // input, whose stream a conversion's pm_openr takes over.
    FILE* const file = fopen(name, "rb");
    if (file == nullptr)
        pm_error("can't open the original, '%s' (--like): %s", name, strerror(errno));
    uint8_t raw[PCX_HEADER_SIZE];
    const size_t got = fread(raw, 1, sizeof raw, file);
    if (got < sizeof raw || raw[0] != 0x0A) {
        fclose(file);
        pm_error("the original, '%s' (--like), is not a PCX file", name);
    }
    auto* opened = static_cast<OriginalFile*>(pm_allocrow(1, sizeof(OriginalFile)));
    *opened = OriginalFile{file, nullptr, name};
    pm_at_conversion_end(close_original, opened);

    // The header is checked as any input's; the fields the decoder has no
    // use for come from the bytes themselves.
    opened->header = fmemopen(raw, sizeof raw, "rb");
    if (opened->header == nullptr) pm_error("out of memory for the original's header");
    PcxHeader header;
    pcx_read_header(opened->header, &header);
    fclose(opened->header);
    opened->header = nullptr;

    PcxLikeFields& f = original->fields;
    f.bits_per_pixel = header.BitsPerPixel;
    f.planes = header.Planes;
    f.version = header.Version;
    f.xmin = header.Xmin;
    f.ymin = header.Ymin;
    f.hres = header.HRes;
    f.vres = header.VRes;
    f.palette_info = header.PaletteInfo;
    f.hscreen_size = short_at(raw + 70);
    f.vscreen_size = short_at(raw + 72);
    memcpy(f.color_map, raw + 16, sizeof f.color_map);

    const PcxConverter converter = pcx_converter_for(header.BitsPerPixel, header.Planes);
    if (converter == PcxConverter::none)
        pm_error("can't handle %d bits per pixel image with %d planes", header.BitsPerPixel,
                 header.Planes);
    if (header.BytesPerLine < 0)
        pm_error("Invalid PCX input:  BytesPerLine (%d) is negative.", header.BytesPerLine);
    const int width = header.Xmax - header.Xmin + 1;
    const int height = header.Ymax - header.Ymin + 1;

    original->colours = 0;
    original->indices = nullptr;
    Capture state = {original, keep_indices, 0, 0};
    const ImageWriter writer = {&state,           capture_begin_indexed, capture_set_palette,
                                capture_begin_colour, capture_write_rows, capture_finish,
                                nullptr,          nullptr};
    PcxInput in = pcx_image_data(file);
    // The trace is the image's: the original's requests are counted from
    // past the traced one.
    in.decoder.lines = pcx_traced_request + 1;
    switch (converter) {
    case PcxConverter::paletted:
        pcx_convert_paletted(&in, writer, width, height, header.BytesPerLine, header.BitsPerPixel,
                             header.Planes, header.ColorMap);
        break;
    case PcxConverter::colours256:
        pcx_convert_256(&in, writer, width, height, header.BytesPerLine);
        break;
    case PcxConverter::rgb:
        pcx_convert_rgb(&in, writer, width, height, header.BytesPerLine, header.Planes, false);
        break;
    case PcxConverter::none:
        break;
    }
    pm_cancel_clean_up(close_original, opened);
    pm_freerow(opened);
    fclose(file);
}

}  // namespace

void pcx_read_original(const char* name, PcxOriginal* original) {
    original->name = name;
    read_original(name, original, false);
}

void pcx_read_original_indices(PcxOriginal* original) {
    auto* again = static_cast<PcxOriginal*>(pm_allocrow(1, sizeof(PcxOriginal)));
    pm_mute_messages(true);
    read_original(original->name, again, true);
    pm_mute_messages(false);
    if (again->width != original->width || again->height != original->height ||
        again->colours != original->colours ||
        memcmp(again->palette, original->palette, 3 * static_cast<size_t>(original->colours)) != 0)
        pm_error("the original, '%s' (--like), changed while it was read", original->name);
    original->indices = again->indices;
    pm_freerow(again);
}
