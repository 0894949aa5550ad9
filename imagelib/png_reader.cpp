// The PNG reader: the PNG decoder of png_decoder_module.h, which is loaded
// with the first PNG a process reads, and what turns the rows it stores
// into the rows an image writer takes.
#include "png_reader.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "internal.h"
#include "kestrix.h"
#include "png_decoder_module.h"

#if !defined(KESTRIX_PNG_LINKED) && !defined(KESTRIX_PNG_DECODER_MODULE_NAME)
#error "the build must name the PNG decoder module"
#endif

namespace {

// --- loading the module, once per process ---

struct LoadedModule {
    const PngDecoderModule* module;
    char error[PATH_MAX + 256];  // why there is none
};
LoadedModule loaded;
pthread_once_t load_once = PTHREAD_ONCE_INIT;

#ifdef KESTRIX_PNG_LINKED

void load_module() {
    loaded.module = pcxconv_png_decoder_module(png_decoder_module_interface);
    if (loaded.module == nullptr)
        snprintf(loaded.error, sizeof loaded.error, "the PNG decoder built in is of another kind");
}

#else

const void* call_entry(void* symbol, int interface) {
    using Entry = const PngDecoderModule* (*)(int);
    return reinterpret_cast<Entry>(symbol)(interface);
}

void load_module() {
    const void* module =
        pm_load_module(KESTRIX_PNG_DECODER_MODULE_NAME, "pcxconv_png_decoder_module", call_entry,
                   png_decoder_module_interface, "PNG decoder", loaded.error, sizeof loaded.error);
    loaded.module = static_cast<const PngDecoderModule*>(module);
}

#endif

const PngDecoderModule& decoder_module() {
    pthread_once(&load_once, load_module);
    if (loaded.module == nullptr) pm_error("can't load the PNG decoder: %s", loaded.error);
    return *loaded.module;
}

void fail_png(void*, const char* message) {
    pm_error("%s", message);
}

void warn_png(void*, const char* message) {
    pm_message("warning - while reading the PNG image: %s", message);
}

void destroy_decoder(void* decoder) {
    loaded.module->destroy(static_cast<PngDecoder*>(decoder));
}

// --- rows ---

// The largest image a PCX file holds, in each direction.
constexpr uint32_t largest_side = 65535;

// An interlaced image is decoded whole before its first row is written:
// at most this many bytes of it as stored.
constexpr size_t interlaced_image_bytes_max = size_t{256} << 20;

// Rows are converted and handed over about this many bytes at a time.
constexpr size_t batch_bytes = size_t{256} << 10;

// What the rows become.
struct Conversion {
    int width;
    int channels;   // stored samples a pixel
    int bit_depth;  // stored
    bool grey;
    bool key_as_alpha;  // a pixel of the key colour gets alpha 0
    const uint16_t* key;
    bool out_grey;      // grey rows for the writer, else colour rows
    bool out_alpha;
    uint8_t scaled[256];  // a sample of fewer than 8 bits, scaled to 8
};

int out_channels(const Conversion& c) {
    return (c.out_grey ? 1 : 3) + (c.out_alpha ? 1 : 0);
}

// Sample i of a stored row.
unsigned stored_sample(const uint8_t* row, size_t i, int bit_depth) {
    switch (bit_depth) {
    case 16: return static_cast<unsigned>(row[2 * i] << 8 | row[2 * i + 1]);
    case 8: return row[i];
    default: {
        const size_t bit = i * static_cast<size_t>(bit_depth);
        const int shift = 8 - bit_depth - static_cast<int>(bit % 8);
        return static_cast<unsigned>(row[bit / 8] >> shift) & ((1u << bit_depth) - 1);
    }
    }
}

uint8_t to_8_bits(const Conversion& c, unsigned sample) {
    if (c.bit_depth == 16) return static_cast<uint8_t>((sample * 255 + 32767) / 65535);
    if (c.bit_depth == 8) return static_cast<uint8_t>(sample);
    return c.scaled[sample];
}

void convert_row(const Conversion& c, const uint8_t* stored, uint8_t* out) {
    const int colour_channels = c.grey ? 1 : 3;
    size_t i = 0;
    for (int x = 0; x < c.width; ++x) {
        unsigned samples[4];
        for (int k = 0; k < c.channels; ++k) samples[k] = stored_sample(stored, i++, c.bit_depth);
        bool keyed = c.key_as_alpha;
        for (int k = 0; k < colour_channels && keyed; ++k) keyed = samples[k] == c.key[k];
        uint8_t colour[3];
        for (int k = 0; k < colour_channels; ++k) colour[k] = to_8_bits(c, samples[k]);
        if (c.grey) colour[1] = colour[2] = colour[0];
        const int write = c.out_grey ? 1 : 3;
        for (int k = 0; k < write; ++k) *out++ = colour[k];
        if (c.out_alpha) {
            if (c.channels > colour_channels)
                *out++ = to_8_bits(c, samples[colour_channels]);
            else
                *out++ = keyed ? 0 : 255;
        }
    }
}

// Fails on the first index that the palette has no entry for.
void check_indices(const uint8_t* row, int width, int bit_depth, int colours, int y) {
    if (colours >= 1 << bit_depth) return;
    for (int x = 0; x < width; ++x) {
        const unsigned index = stored_sample(row, static_cast<size_t>(x), bit_depth);
        if (index >= static_cast<unsigned>(colours))
            pm_error("damaged PNG: the pixel at column %d, row %d has index %u, "
                     "but the palette (PLTE) has only %d colours",
                     x, y, index, colours);
    }
}

struct Reading {
    const PngDecoderModule* module;
    PngDecoder* decoder;
    const PngDecoderHeader* header;
    const ImageWriter* out;
    Conversion conversion;
    bool pass_through;  // the stored rows are the writer's rows
    size_t out_row_bytes;
};

// Hands rows first to first + count - 1, stored in stored, to the writer.
void hand_over(Reading& r, uint8_t* stored, size_t stored_stride, int first, int count,
               uint8_t* converted) {
    const PngDecoderHeader& h = *r.header;
    if (h.colour_type == png_decoder_indexed)
        for (int k = 0; k < count; ++k)
            check_indices(stored + static_cast<size_t>(k) * stored_stride,
                          static_cast<int>(h.width), h.bit_depth, h.colours, first + k);
    if (r.pass_through) {
        r.out->write_rows(r.out->state, stored, count, stored_stride);
        return;
    }
    for (int k = 0; k < count; ++k)
        convert_row(r.conversion, stored + static_cast<size_t>(k) * stored_stride,
                    converted + static_cast<size_t>(k) * r.out_row_bytes);
    r.out->write_rows(r.out->state, converted, count, r.out_row_bytes);
}

void read_rows(Reading& r) {
    const PngDecoderHeader& h = *r.header;
    const int height = static_cast<int>(h.height);
    const size_t widest = h.row_bytes > r.out_row_bytes ? h.row_bytes : r.out_row_bytes;
    size_t batch = batch_bytes / widest;
    if (batch < 1) batch = 1;
    if (batch > h.height) batch = h.height;
    const int batch_rows = static_cast<int>(batch);
    uint8_t* converted = r.pass_through ? nullptr
                             : static_cast<uint8_t*>(pm_allocrow(batch_rows,
                                                     static_cast<int>(r.out_row_bytes)));
    if (h.interlaced) {
        if (h.row_bytes * h.height > interlaced_image_bytes_max)
            pm_error("the interlaced PNG image needs %zu MiB of memory to decode; "
                     "at most %zu MiB are allowed",
                     (h.row_bytes * h.height + (size_t{1} << 20) - 1) >> 20,
                     interlaced_image_bytes_max >> 20);
        auto* image = static_cast<uint8_t*>(pm_allocrow(height, static_cast<int>(h.row_bytes)));
        memset(image, 0, h.row_bytes * h.height);
        r.module->read_image(r.decoder, image);
        for (int y = 0; y < height; y += batch_rows) {
            const int count = height - y < batch_rows ? height - y : batch_rows;
            hand_over(r, image + static_cast<size_t>(y) * h.row_bytes, h.row_bytes, y, count,
                      converted);
        }
        pm_freerow(image);
    } else {
        auto* stored = static_cast<uint8_t*>(pm_allocrow(batch_rows,
                                                         static_cast<int>(h.row_bytes)));
        for (int y = 0; y < height; y += batch_rows) {
            const int count = height - y < batch_rows ? height - y : batch_rows;
            r.module->read_rows(r.decoder, stored, count, h.row_bytes);
            hand_over(r, stored, h.row_bytes, y, count, converted);
        }
        pm_freerow(stored);
    }
    if (converted != nullptr) pm_freerow(converted);
}

}  // namespace

void png_read_image(FILE* file, const ImageWriter& out, const PngReadSettings& settings) {
    const PngDecoderModule& module = decoder_module();
    const PngDecoderCallbacks callbacks = {nullptr, fail_png, warn_png};
    PngDecoder* const decoder = module.create(file, &callbacks);
    if (decoder == nullptr) pm_error("out of memory for the PNG decoder");
    pm_at_conversion_end(destroy_decoder, decoder);

    PngDecoderHeader header;
    module.read_header(decoder, &header);
    if (header.width > largest_side || header.height > largest_side)
        pm_error("the PNG image is %u x %u pixels; a PCX image holds at most %u x %u",
                 header.width, header.height, largest_side, largest_side);

    Reading r{};
    r.module = &module;
    r.decoder = decoder;
    r.header = &header;
    r.out = &out;
    const int width = static_cast<int>(header.width);
    const int height = static_cast<int>(header.height);
    Conversion& c = r.conversion;
    c.width = width;
    c.bit_depth = header.bit_depth;
    c.key = header.key;

    switch (header.colour_type) {
    case png_decoder_indexed:
        if (header.colours == 0) pm_error("damaged PNG: an indexed image without a palette");
        // A PLTE longer than the bit depth reaches is cut to what it reaches.
        if (header.colours > 1 << header.bit_depth) header.colours = 1 << header.bit_depth;
        if (header.alpha_count > header.colours) header.alpha_count = header.colours;
        out.begin_indexed(out.state, width, height, header.bit_depth);
        out.set_palette(out.state, header.palette, header.colours);
        if (header.alpha_count > 0 && out.set_transparency != nullptr)
            out.set_transparency(out.state, header.palette_alpha, header.alpha_count);
        r.pass_through = true;
        break;
    case png_decoder_grey:
    case png_decoder_grey_alpha:
        c.grey = true;
        c.channels = header.colour_type == png_decoder_grey ? 1 : 2;
        c.key_as_alpha = c.channels == 1 && header.has_colour_key && settings.colour_key_as_alpha;
        c.out_alpha = c.channels == 2 || c.key_as_alpha;
        c.out_grey = out.begin_grey != nullptr;
        if (c.out_grey)
            out.begin_grey(out.state, width, height, c.out_alpha);
        else
            out.begin_colour(out.state, width, height, c.out_alpha);
        break;
    default:  // RGB or RGBA: the decoder takes no other colour type
        c.channels = header.colour_type == png_decoder_rgb ? 3 : 4;
        c.key_as_alpha = c.channels == 3 && header.has_colour_key && settings.colour_key_as_alpha;
        c.out_alpha = c.channels == 4 || c.key_as_alpha;
        out.begin_colour(out.state, width, height, c.out_alpha);
        break;
    }
    if (header.colour_type != png_decoder_indexed) {
        if (header.bit_depth < 8) {
            const unsigned most = (1u << header.bit_depth) - 1;
            for (unsigned s = 0; s <= most; ++s)
                c.scaled[s] = static_cast<uint8_t>((s * 255 + most / 2) / most);
        }
        r.out_row_bytes = static_cast<size_t>(width) * static_cast<size_t>(out_channels(c));
        r.pass_through = header.bit_depth == 8 && !c.key_as_alpha &&
                         (!c.grey || c.out_grey) && r.out_row_bytes == header.row_bytes;
    }

    read_rows(r);
    module.finish(decoder);
    pm_cancel_clean_up(destroy_decoder, decoder);
    module.destroy(decoder);
    out.finish(out.state);
}
