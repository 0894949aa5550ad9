// The PNG writer: the image writer on the PNG encoder of png_module.h,
// which is loaded with the first PNG a process writes.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "image_writer.h"
#include "internal.h"
#include "kestrix.h"
#include "png_module.h"

#if !defined(KESTRIX_PNG_LINKED) && !defined(KESTRIX_PNG_MODULE_NAME)
#error "the build must name the PNG module"
#endif

namespace {

// --- loading the module, once per process ---

struct LoadedModule {
    const PngModule* module;
    char error[PATH_MAX + 256];  // why there is none
};
LoadedModule loaded;
pthread_once_t load_once = PTHREAD_ONCE_INIT;

#ifdef KESTRIX_PNG_LINKED

void load_module() {
    loaded.module = pcxconv_png_module(png_module_interface);
    if (loaded.module == nullptr)
        snprintf(loaded.error, sizeof loaded.error, "the PNG encoder built in is of another kind");
}

#else

const void* call_entry(void* symbol, int interface) {
    using Entry = const PngModule* (*)(int);
    return reinterpret_cast<Entry>(symbol)(interface);
}

void load_module() {
    const void* module =
        pm_load_module(KESTRIX_PNG_MODULE_NAME, "pcxconv_png_module", call_entry,
                   png_module_interface, "PNG module", loaded.error, sizeof loaded.error);
    loaded.module = static_cast<const PngModule*>(module);
}

#endif

const PngModule& png_module() {
    pthread_once(&load_once, load_module);
    if (loaded.module == nullptr) pm_error("can't load the PNG encoder: %s", loaded.error);
    return *loaded.module;
}

// --- the writer ---

PngWriterState& png_state(void* state) {
    return *static_cast<PngWriterState*>(state);
}

void write_png_bytes(void* state, const uint8_t* bytes, size_t count) {
    if (fwrite(bytes, 1, count, png_state(state).out) != count) pm_output_error(errno);
}

void fail_png(void*, const char* message) {
    pm_error("can't write the PNG image: %s", message);
}

void destroy_encoder(void* encoder) {
    loaded.module->destroy(static_cast<PngEncoder*>(encoder));
}

// A PNG can't be 0 pixels wide: such an image gets no encoder, and
// finish says why it fails once the rows are read, with every message a
// PPM of it would give before that.
void png_writer_begin(PngWriterState& s, int width, int height, int bit_depth, bool alpha) {
    s.width = width;
    s.height = height;
    s.bit_depth = bit_depth;
    s.alpha = alpha;
    if (width <= 0) return;
    const PngModule& module = png_module();
    s.module = &module;
    const PngModuleCallbacks callbacks = {&s, write_png_bytes, fail_png};
    // A kept encoder is taken out of its store while it writes, so that a
    // failure, which frees it, leaves the store empty.
    if (s.store != nullptr && s.store->encoder != nullptr) {
        s.encoder = s.store->encoder;
        s.store->encoder = nullptr;
        module.set_callbacks(s.encoder, &callbacks);
    } else {
        s.encoder = module.create(&callbacks);
    }
    if (s.encoder == nullptr) pm_error("out of memory for the PNG encoder");
    pm_at_conversion_end(destroy_encoder, s.encoder);
}

// Writes everything up to the first row.
void png_writer_start(PngWriterState& s) {
    if (s.encoder == nullptr) return;
    PngModuleImage image;
    image.width = static_cast<uint32_t>(s.width);
    image.height = static_cast<uint32_t>(s.height);
    image.kind = s.bit_depth > 0 ? png_module_indexed : s.alpha ? png_module_rgba : png_module_rgb;
    image.bit_depth = s.bit_depth > 0 ? s.bit_depth : 8;
    image.palette = s.palette;
    image.colours = s.colours;
    image.transparent = s.bit_depth > 0 ? s.transparent : -1;
    image.compression =
        s.compression == PngCompression::small ? png_module_small : png_module_fast;
    image.threads = s.threads;
    s.module->begin(s.encoder, &image);
    // The image data leaves in parts of hundreds of rows: an output that
    // can't be written fails here, before any row, as a PPM's fails with
    // its first rows.
    pm_flush_output(s.out);
}

void png_writer_begin_indexed(void* state, int width, int height, int bit_depth) {
    if (bit_depth != 1 && bit_depth != 2 && bit_depth != 4 && bit_depth != 8)
        pm_error("invalid bit depth %d for palette indices", bit_depth);
    png_writer_begin(png_state(state), width, height, bit_depth, false);
}

void png_writer_set_palette(void* state, const uint8_t* samples, int colours) {
    PngWriterState& s = png_state(state);
    if (colours < 1 || colours > 1 << s.bit_depth)
        pm_error("invalid palette of %d colours for %d-bit indices", colours, s.bit_depth);
    if (s.transparent >= colours)
        pm_error("transparent entry %d of a palette of %d colours", s.transparent, colours);
    memcpy(s.palette, samples, 3 * static_cast<size_t>(colours));
    s.colours = colours;
    png_writer_start(s);
}

void png_writer_begin_colour(void* state, int width, int height, bool alpha) {
    PngWriterState& s = png_state(state);
    png_writer_begin(s, width, height, 0, alpha);
    png_writer_start(s);
}

void png_writer_write_rows(void* state, uint8_t* rows, int count, size_t stride) {
    PngWriterState& s = png_state(state);
    if (s.encoder == nullptr) return;
    // The bits behind the last index of a row are set to zero.
    const size_t bits = static_cast<size_t>(s.width) * static_cast<size_t>(s.bit_depth);
    const size_t last = bits / 8;
    const auto keep = static_cast<uint8_t>(0xFF << (8 - bits % 8));
    for (int r = 0; r < count; ++r) {
        uint8_t* row = rows + static_cast<size_t>(r) * stride;
        if (bits % 8 != 0) row[last] &= keep;
        s.module->write_row(s.encoder, row);
    }
}

void png_writer_finish(void* state) {
    PngWriterState& s = png_state(state);
    if (s.width <= 0) pm_error("a PNG image can't be 0 pixels wide");
    s.module->finish(s.encoder);
    pm_cancel_clean_up(destroy_encoder, s.encoder);
    if (s.store != nullptr)
        s.store->encoder = s.encoder;
    else
        s.module->destroy(s.encoder);
    s.encoder = nullptr;
}

}  // namespace

void png_encoder_store_release(PngEncoderStore* store) {
    if (store->encoder == nullptr) return;
    loaded.module->destroy(store->encoder);
    store->encoder = nullptr;
}

ImageWriter png_image_writer(PngWriterState* state, FILE* out, PngCompression compression,
                             int threads, PngEncoderStore* store) {
    state->out = out;
    state->compression = compression;
    state->threads = threads;
    state->width = 0;
    state->height = 0;
    state->bit_depth = 0;
    state->alpha = false;
    state->colours = 0;
    state->transparent = -1;
    state->module = nullptr;
    state->encoder = nullptr;
    state->store = store;
    return ImageWriter{state,
                       png_writer_begin_indexed,
                       png_writer_set_palette,
                       png_writer_begin_colour,
                       png_writer_write_rows,
                       png_writer_finish,
                       nullptr,
                       nullptr};
}
