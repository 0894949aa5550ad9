// The PNG encoder of pcxconv-png.so (see png_module.h), on zlib and, where
// the build found it, ISA-L's deflate. It writes the PNG's chunks itself
// and uses nothing of the C++ runtime.
//
// The filtered rows are gathered into parts of part_bytes; each part is
// compressed on its own into raw deflate that ends on a byte boundary
// (the last one ends the stream), with the 32 KiB of filtered bytes
// before it as its dictionary, and the parts follow one another in the
// image data. A part's bytes depend on nothing but the image, so the PNG
// is the same whichever thread compressed which part. With two threads a
// worker compresses one part while the calling thread filters the next,
// or compresses it too when the worker is still busy.
//
// Every callback is called from the calling thread while the worker is
// idle: fail never returns, and destroy, which may follow it or any other
// failure of the program at any point, stops the worker before freeing.
#include "png_encoder.h"

#include <cstdlib>
#include <cstring>

using namespace png_encoding;

namespace {

// --- an image compressed in several ways (on the calling thread) ---

CompressionSettings try_settings(const Try& t) {
    return {deflater_zlib, t.level, t.strategy, t.filter, -1, -1, t.memory_level};
}

// Every try's part is complete: compress each, write the smallest (the
// first of equals), and start the next parts behind it.
void tried_parts_complete(PngEncoder& e) {
    const int count = e.tries->count;
    int kept = 0;
    for (int t = 0; t < count; ++t) {
        Part& p = e.slots[t];
        p.last = e.gathered == e.image_bytes;
        compress(try_settings(e.tries->tries[t]), p);
        if (p.error) fail(e, p.error);
        if (p.output_size < e.slots[kept].output_size) kept = t;
    }
    Part& chosen = e.slots[kept];
    write_part(e, chosen);
    if (chosen.last) return;
    // The kept part's own slot last: its bytes are the others' dictionary.
    for (int t = 0; t < count; ++t)
        if (t != kept) start_part(e, t, chosen);
    start_part(e, kept, chosen);
}

// One row as each try filtered it (rows[t], 1 + row_bytes each); a part
// ends where the next row wouldn't fit.
void gather_tried(PngEncoder& e, const uint8_t* const* rows, size_t stride) {
    if (e.slots[0].size + stride > part_bytes) tried_parts_complete(e);
    for (int t = 0; t < e.tries->count; ++t) {
        Part& p = e.slots[t];
        memcpy(p.buffer + window_bytes + p.size, rows[t], stride);
        p.size += stride;
    }
    e.gathered += stride;
    if (e.gathered == e.image_bytes) tried_parts_complete(e);
}

// --- the module's entry points ---

void free_encoder(PngEncoder* e) {
    for (Part& p : e->slots) {
        free_zlib(p.zlib);
        free_zlib(p.second);
        free_zlib(p.fast);
        free(p.second_output);
#ifdef KESTRIX_HAVE_ISAL
        free(p.isal);
        free(p.level_buffer);
#endif
        free(p.buffer);
        free(p.output);
    }
    free(e->previous_row);
    free(e->filtered);
    pthread_cond_destroy(&e->changed);
    pthread_mutex_destroy(&e->lock);
    free(e);
}

PngEncoder* create(const PngModuleCallbacks* callbacks) {
    auto* e = static_cast<PngEncoder*>(calloc(1, sizeof(PngEncoder)));
    if (e == nullptr) return nullptr;
    e->callbacks = *callbacks;
    e->job = -1;
    pthread_mutex_init(&e->lock, nullptr);
    pthread_cond_init(&e->changed, nullptr);
    return e;
}

void set_callbacks(PngEncoder* encoder, const PngModuleCallbacks* callbacks) {
    encoder->callbacks = *callbacks;
}

void begin(PngEncoder* encoder, const PngModuleImage* image) {
    PngEncoder& e = *encoder;
    const bool indexed = image->kind == png_module_indexed;
    const int choice = image->compression == png_module_small ? 1 : 0;
    const int kind = indexed ? (image->bit_depth == 8 ? kind_indexed8 : kind_packed)
                     : image->kind == png_module_rgba ? kind_rgba
                                                       : kind_rgb;
    e.settings = compression_settings[choice][kind];
    const size_t channels = indexed ? 1 : image->kind == png_module_rgba ? 4 : 3;
    const size_t bits = size_t{image->width} * channels * static_cast<size_t>(image->bit_depth);
    e.row_bytes = (bits + 7) / 8;
    e.pixel_bytes = indexed ? 1 : channels;
    e.image_bytes = (1 + e.row_bytes) * image->height;
    e.threads = image->threads < 2 ? 1 : 2;
    // Tried on one thread: what one try costs an image this small is less
    // than starting a thread.
    e.tries = e.image_bytes <= tried_image_bytes && 1 + e.row_bytes <= part_bytes
                  ? &compression_tries[choice]
                  : nullptr;
    if (e.tries) e.settings = {deflater_zlib, 9, Z_DEFAULT_STRATEGY, filter_each_row, -1, -1, 0};
    const int candidates = e.settings.filter == filter_each_row ? 5 : 1;
    // One part will do for a small image.
    const size_t part_room = e.image_bytes < part_bytes ? e.image_bytes : part_bytes;
    const int slots = e.tries                                        ? e.tries->count
                      : e.image_bytes > part_bytes && e.threads > 1 ? 2
                                                                     : 1;
    // What the image before left (in many files, one encoder does every
    // image of a job) is kept where it is large enough.
    bool ok = have_room(e.previous_row, e.previous_room, e.row_bytes) &&
              have_room(e.filtered, e.filtered_room, (1 + e.row_bytes) * candidates);
    if (ok) memset(e.previous_row, 0, e.row_bytes);
    const size_t output_room = part_room + part_room / 8 + 1024;
    for (int s = 0; s < slots && ok; ++s) {
        Part& p = e.slots[s];
        p.window = 0;
        p.size = 0;
        p.last = false;
        ok = have_room(p.buffer, p.buffer_room, window_bytes + part_room) &&
             have_room(p.output, p.output_room, output_room);
        if (ok && (e.settings.second_strategy >= 0 || e.settings.fast_kind >= 0))
            ok = have_room(p.second_output, p.second_room, output_room);
    }
    if (!ok) fail(e, "out of memory for the PNG encoder");
    e.filling = 0;
    e.gathered = 0;
    e.adler_started = false;
    e.header_written = false;
    e.job = -1;
#ifdef KESTRIX_HAVE_ISAL
    const bool fast_on_isal =
        e.settings.fast_kind >= 0 &&
        compression_settings[0][e.settings.fast_kind].deflater == deflater_isal;
    const bool isal_used = e.settings.deflater == deflater_isal || fast_on_isal;
    if (isal_used) settle_isal_once();
#endif

    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    write(e, signature, 8);
    uint8_t header[13];
    put32(header, image->width);
    put32(header + 4, image->height);
    header[8] = static_cast<uint8_t>(image->bit_depth);
    header[9] = indexed ? 3 : image->kind == png_module_rgba ? 6 : 2;
    header[10] = 0;  // deflate
    header[11] = 0;  // the five filter types
    header[12] = 0;  // not interlaced
    write_chunk(e, "IHDR", header, sizeof header);
    if (indexed) {
        const int colours = image->colours < 256 ? image->colours : 256;
        write_chunk(e, "PLTE", image->palette, 3 * static_cast<size_t>(colours));
        // Every entry before it opaque, those after it too.
        if (image->transparent >= 0 && image->transparent < colours) {
            uint8_t alpha[256];
            memset(alpha, 255, sizeof alpha);
            alpha[image->transparent] = 0;
            write_chunk(e, "tRNS", alpha, static_cast<size_t>(image->transparent) + 1);
        }
    }
}

void write_row(PngEncoder* encoder, const uint8_t* row) {
    PngEncoder& e = *encoder;
    const size_t n = e.row_bytes;
    const size_t stride = 1 + n;
    const int filter = e.settings.filter;
    const uint8_t* out = e.filtered;
    if (filter != filter_each_row) {
        filter_row(filter, row, e.previous_row, n, e.pixel_bytes, e.filtered);
    } else {
        size_t best_sum = 0;
        for (int type = filter_none; type <= filter_paeth; ++type) {
            uint8_t* candidate = e.filtered + stride * static_cast<size_t>(type);
            filter_row(type, row, e.previous_row, n, e.pixel_bytes, candidate);
            const size_t sum = signed_sum(candidate + 1, n);
            if (type == filter_none || sum < best_sum) {
                best_sum = sum;
                out = candidate;
            }
        }
    }
    if (filter != filter_none) memcpy(e.previous_row, row, n);
    if (e.tries == nullptr) {
        gather(e, out, stride);
        return;
    }
    const uint8_t* rows[max_tries];
    for (int t = 0; t < e.tries->count; ++t) {
        const int type = e.tries->tries[t].filter;
        rows[t] = type == filter_each_row ? out
                                          : e.filtered + stride * static_cast<size_t>(type);
    }
    gather_tried(e, rows, stride);
}

void finish(PngEncoder* encoder) {
    PngEncoder& e = *encoder;
    stop_worker(e);
    if (e.gathered != e.image_bytes) fail(e, "fewer rows than the image has");
    write_chunk(e, "IEND", nullptr, 0);
}

void destroy(PngEncoder* encoder) {
    if (encoder == nullptr) return;
    stop_worker(*encoder);
    free_encoder(encoder);
}

constexpr PngModule module = {png_module_interface, create, set_callbacks, begin,
                              write_row,           finish, destroy};

}  // namespace

extern "C" __attribute__((visibility("default"))) const PngModule* pcxconv_png_module(
    int interface) {
    return interface == png_module_interface ? &module : nullptr;
}
