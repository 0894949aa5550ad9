// The PNG reader: the PNG decoder of png_decoder_module.h, which is loaded
// with the first PNG a process reads, and what turns the rows it stores
// into the rows an image writer takes.
#include "png_reader.h"

#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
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

struct Decoding;
[[noreturn]] void worker_fail(Decoding& d, const char* message);
void worker_warn(Decoding& d, const char* message);
bool on_worker(const Decoding* d);

// The context is the decoding on a second thread, or null. While the
// worker runs, only the worker calls the decoder.
void fail_png(void* context, const char* message) {
    auto* d = static_cast<Decoding*>(context);
    if (on_worker(d)) worker_fail(*d, message);
    pm_error("%s", message);
}

void show_warning(const char* message) {
    pm_message("warning - while reading the PNG image: %s", message);
}

void warn_png(void* context, const char* message) {
    auto* d = static_cast<Decoding*>(context);
    if (on_worker(d))
        worker_warn(*d, message);
    else
        show_warning(message);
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

// --- decoding on a second thread ---
//
// The worker decodes batches of rows into a ring while the calling thread
// hands the batches before them to the writer. The batches are the ones
// the calling thread would decode itself, and whatever the decoder says
// travels with the batch it said it in: its warnings are shown, and its
// failure raised, by the calling thread once every batch before is
// written, so that the writer gets the same rows and messages come in the
// same order as on one thread.

constexpr int ring_batches = 3;

// The PNG library and zlib need little stack.
constexpr size_t worker_stack_bytes = size_t{256} << 10;

// A decoder's message, as long as the module makes one.
constexpr size_t message_size = 256;

struct Batch {
    uint8_t* rows;
    int count;     // rows decoded into it
    bool ready;    // the calling thread's, until it gives it back
    bool end;      // no rows: the PNG was read to its end after the last row
    bool failed;   // the decoder failed in it, saying failure
    bool warned;   // warning waits to be shown before the batch's rows
    char warning[message_size];
    char failure[message_size];
};

// What the threads share. It is row memory, which a failing conversion
// frees only after its clean-ups have stopped the worker.
struct Decoding {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    pthread_t worker;
    bool running;  // from before the worker starts until it is joined
    bool stop;     // the calling thread takes no more batches
    const PngDecoderModule* module;
    PngDecoder* decoder;
    int height;
    int batch_rows;
    size_t row_bytes;
    int filling;      // the worker's batch
    jmp_buf failure;  // where a failure leaves the worker
    Batch batches[ring_batches];
};

bool on_worker(const Decoding* d) {
    return d != nullptr && d->running;
}

void worker_fail(Decoding& d, const char* message) {
    pthread_mutex_lock(&d.lock);
    Batch& b = d.batches[d.filling];
    snprintf(b.failure, sizeof b.failure, "%s", message);
    b.failed = true;
    b.ready = true;
    pthread_cond_broadcast(&d.changed);
    pthread_mutex_unlock(&d.lock);
    longjmp(d.failure, 1);
}

// One warning at a time waits in a batch; the next waits until it is shown.
void worker_warn(Decoding& d, const char* message) {
    pthread_mutex_lock(&d.lock);
    Batch& b = d.batches[d.filling];
    while (b.warned && !d.stop) pthread_cond_wait(&d.changed, &d.lock);
    if (!d.stop) {
        snprintf(b.warning, sizeof b.warning, "%s", message);
        b.warned = true;
        pthread_cond_broadcast(&d.changed);
    }
    pthread_mutex_unlock(&d.lock);
}

// Waits until batch k is the worker's again; false when it is to stop.
bool take_empty(Decoding& d, int k) {
    pthread_mutex_lock(&d.lock);
    while (d.batches[k].ready && !d.stop) pthread_cond_wait(&d.changed, &d.lock);
    const bool stop = d.stop;
    pthread_mutex_unlock(&d.lock);
    d.filling = k;
    return !stop;
}

void hand_ready(Decoding& d, Batch& b, int count, bool end) {
    pthread_mutex_lock(&d.lock);
    b.count = count;
    b.end = end;
    b.ready = true;
    pthread_cond_broadcast(&d.changed);
    pthread_mutex_unlock(&d.lock);
}

void decode_batches(Decoding& d) {
    int y = 0;
    for (int k = 0;; k = (k + 1) % ring_batches) {
        if (!take_empty(d, k)) return;
        Batch& b = d.batches[k];
        if (y == d.height) {
            d.module->finish(d.decoder);
            hand_ready(d, b, 0, true);
            return;
        }
        const int count = d.height - y < d.batch_rows ? d.height - y : d.batch_rows;
        d.module->read_rows(d.decoder, b.rows, count, d.row_bytes);
        hand_ready(d, b, count, false);
        y += count;
    }
}

void* decode_ahead(void* decoding) {
    Decoding& d = *static_cast<Decoding*>(decoding);
    if (setjmp(d.failure) == 0) decode_batches(d);
    return nullptr;
}

// Stops the worker, wherever it is, and joins it: the conversion's
// clean-up, and the end of a conversion that read every row.
void stop_decoding(void* decoding) {
    Decoding& d = *static_cast<Decoding*>(decoding);
    if (!d.running) return;
    pthread_mutex_lock(&d.lock);
    d.stop = true;
    pthread_cond_broadcast(&d.changed);
    pthread_mutex_unlock(&d.lock);
    pthread_join(d.worker, nullptr);
    d.running = false;
    pthread_cond_destroy(&d.changed);
    pthread_mutex_destroy(&d.lock);
}

// Starts the worker on the rows; false, with nothing started, when no
// thread can be had (the rows are then decoded here, to the same end).
bool start_decoding(Decoding& d, const Reading& r, int batch_rows) {
    d.module = r.module;
    d.decoder = r.decoder;
    d.height = static_cast<int>(r.header->height);
    d.batch_rows = batch_rows;
    d.row_bytes = r.header->row_bytes;
    auto* rows = static_cast<uint8_t*>(
        pm_allocrow(batch_rows * ring_batches, static_cast<int>(d.row_bytes)));
    for (int k = 0; k < ring_batches; ++k)
        d.batches[k].rows = rows + static_cast<size_t>(k) * batch_rows * d.row_bytes;
    if (pthread_mutex_init(&d.lock, nullptr) != 0) {
        pm_freerow(rows);
        return false;
    }
    if (pthread_cond_init(&d.changed, nullptr) != 0) {
        pthread_mutex_destroy(&d.lock);
        pm_freerow(rows);
        return false;
    }
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        pthread_attr_setstacksize(&attributes, worker_stack_bytes);
        // Signals stay with the calling thread, whose handlers expect them.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        d.running = true;
        error = pthread_create(&d.worker, &attributes, decode_ahead, &d);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        pthread_attr_destroy(&attributes);
    }
    if (error != 0) {
        d.running = false;
        pthread_cond_destroy(&d.changed);
        pthread_mutex_destroy(&d.lock);
        pm_freerow(rows);
        return false;
    }
    pm_at_conversion_end(stop_decoding, &d);
    return true;
}

// Batch k once it is ready, after the warnings the decoder gave in it;
// fails as the decoder did there.
Batch& take_ready(Decoding& d, int k) {
    Batch& b = d.batches[k];
    char warning[message_size];
    pthread_mutex_lock(&d.lock);
    for (;;) {
        if (b.warned) {
            memcpy(warning, b.warning, sizeof warning);
            b.warned = false;
            pthread_cond_broadcast(&d.changed);
            pthread_mutex_unlock(&d.lock);
            show_warning(warning);
            pthread_mutex_lock(&d.lock);
        } else if (b.ready) {
            break;
        } else {
            pthread_cond_wait(&d.changed, &d.lock);
        }
    }
    pthread_mutex_unlock(&d.lock);
    if (b.failed) pm_error("%s", b.failure);
    return b;
}

void give_back(Decoding& d, Batch& b) {
    pthread_mutex_lock(&d.lock);
    b.ready = false;
    pthread_cond_broadcast(&d.changed);
    pthread_mutex_unlock(&d.lock);
}

void read_rows_ahead(Reading& r, Decoding& d, uint8_t* converted) {
    int y = 0;
    for (int k = 0;; k = (k + 1) % ring_batches) {
        Batch& b = take_ready(d, k);
        if (b.end) break;
        hand_over(r, b.rows, r.header->row_bytes, y, b.count, converted);
        y += b.count;
        give_back(d, b);
    }
    stop_decoding(&d);
    pm_cancel_clean_up(stop_decoding, &d);
    pm_freerow(d.batches[0].rows);
}

// The rows, and the rest of the PNG up to its end.
void read_rows(Reading& r, Decoding* decoding) {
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
        r.module->finish(r.decoder);
    } else if (decoding != nullptr && batch_rows < height &&
               start_decoding(*decoding, r, batch_rows)) {
        read_rows_ahead(r, *decoding, converted);
    } else {
        auto* stored = static_cast<uint8_t*>(pm_allocrow(batch_rows,
                                                         static_cast<int>(h.row_bytes)));
        for (int y = 0; y < height; y += batch_rows) {
            const int count = height - y < batch_rows ? height - y : batch_rows;
            r.module->read_rows(r.decoder, stored, count, h.row_bytes);
            hand_over(r, stored, h.row_bytes, y, count, converted);
        }
        pm_freerow(stored);
        r.module->finish(r.decoder);
    }
    if (converted != nullptr) pm_freerow(converted);
}

}  // namespace

void png_read_image(FILE* file, const ImageWriter& out, const PngReadSettings& settings) {
    const PngDecoderModule& module = decoder_module();
    Decoding* decoding = nullptr;
    if (settings.threads >= 2) {
        decoding = static_cast<Decoding*>(pm_allocrow(1, static_cast<int>(sizeof(Decoding))));
        memset(decoding, 0, sizeof *decoding);
    }
    const PngDecoderCallbacks callbacks = {decoding, fail_png, warn_png};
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

    read_rows(r, decoding);
    pm_cancel_clean_up(destroy_decoder, decoder);
    module.destroy(decoder);
    if (decoding != nullptr) pm_freerow(decoding);
    out.finish(out.state);
}
