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
#include "png_module.h"

#include <pthread.h>
#include <zlib.h>
#ifdef KESTRIX_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t part_bytes = size_t{256} << 10;
constexpr size_t window_bytes = size_t{32} << 10;  // deflate's look-back

enum Filter : int {
    filter_none,
    filter_sub,
    filter_up,
    filter_average,
    filter_paeth,
    filter_each_row,  // per row, the one whose bytes sum smallest as signed values
};

enum Deflater : int { deflater_zlib, deflater_isal };

struct CompressionSettings {
    int deflater;  // Deflater
    int level;     // zlib's 1 to 9, or ISA-L's 0 to 3
    int strategy;  // zlib's
    int filter;    // Filter
    int second_strategy;  // zlib's, tried too on every part, the smaller kept; or -1
    // The kind whose fast setting every part is also compressed with, the
    // smaller kept, so that the small setting is never the larger; or -1.
    int fast_kind;
    int memory_level;  // zlib's memLevel, or 0 for the one that suits the part's size
};

// Kinds of image, as the settings tell them apart.
enum SettingsKind : int { kind_packed, kind_indexed8, kind_rgb, kind_rgba, kind_count };

// What each PngModuleCompression does with each kind of image: the one
// place where these are chosen (doc/png-compression.md has the
// measurements behind them). Without ISA-L the fast setting takes zlib's
// nearest.
constexpr CompressionSettings compression_settings[2][kind_count] = {
#ifdef KESTRIX_HAVE_ISAL
    /* fast */ {
        /* 1, 2, 4-bit */ {deflater_isal, 2, 0, filter_none, -1, -1, 0},
        /* 8-bit index */ {deflater_isal, 1, 0, filter_each_row, -1, -1, 0},
        /* RGB */ {deflater_zlib, 1, Z_RLE, filter_each_row, -1, -1, 0},
        /* RGBA */ {deflater_zlib, 1, Z_RLE, filter_each_row, -1, -1, 0},
    },
#else
    /* fast */ {
        /* 1, 2, 4-bit */ {deflater_zlib, 2, Z_DEFAULT_STRATEGY, filter_none, -1, -1, 0},
        /* 8-bit index */ {deflater_zlib, 1, Z_RLE, filter_each_row, -1, -1, 0},
        /* RGB */ {deflater_zlib, 1, Z_RLE, filter_each_row, -1, -1, 0},
        /* RGBA */ {deflater_zlib, 1, Z_RLE, filter_each_row, -1, -1, 0},
    },
#endif
    /* small */ {
        /* 1, 2, 4-bit */ {deflater_zlib, 9, Z_DEFAULT_STRATEGY, filter_none, -1, 0, 0},
        /* 8-bit index */ {deflater_zlib, 9, Z_FILTERED, filter_each_row, -1, 1, 0},
        /* RGB */ {deflater_zlib, 9, Z_FILTERED, filter_each_row, Z_RLE, 2, 0},
        /* RGBA */ {deflater_zlib, 9, Z_FILTERED, filter_each_row, Z_RLE, 3, 0},
    },
};

// An image of at most tried_image_bytes filtered bytes is compressed in
// several ways, each part (of whole rows) by each of the tries, and the
// smallest kept; the next part's dictionary is the kept one's end. The
// tries were chosen on real files (doc/png-compression.md): their indexed
// images compress best unfiltered, their true colour filtered per row, and
// level 6 now and then beats 9; level 7 costs a third of 9's time for
// little more size. The small setting's tries begin with the default's, so
// that on an image of one part it is never the larger.
struct Try {
    int filter;    // Filter
    int level;     // zlib's
    int strategy;  // zlib's
    // zlib's memLevel, or 0 for the one that suits the part's size. A lower
    // one ends deflate's blocks sooner, each with codes of its own.
    int memory_level;
};

constexpr int max_tries = 6;

struct Tries {
    int count;
    Try tries[max_tries];
};

constexpr size_t tried_image_bytes = size_t{2} << 20;

constexpr Tries compression_tries[2] = {
    /* fast */ {2, {{filter_none, 7, Z_DEFAULT_STRATEGY, 0}, {filter_each_row, 7, Z_FILTERED, 0}}},
    /* small */ {6,
                 {{filter_none, 7, Z_DEFAULT_STRATEGY, 0},
                  {filter_each_row, 7, Z_FILTERED, 0},
                  {filter_none, 9, Z_DEFAULT_STRATEGY, 0},
                  {filter_each_row, 9, Z_FILTERED, 0},
                  {filter_none, 6, Z_DEFAULT_STRATEGY, 0},
                  {filter_none, 9, Z_DEFAULT_STRATEGY, 5}}},
};

// A zlib stream whose memory is its own block, kept from one image to the
// next: a run of many small files then allocates nothing for deflate once
// the first files have grown it. The stream is made afresh for every
// part's parameters (deflateInit2 in the block), so that it writes exactly
// what a new stream writes.
struct ZlibStream {
    z_stream z;
    bool ready;          // z is made and not yet ended
    uint8_t* block;      // what z's allocations come from
    size_t block_room;
    size_t block_used;
    bool block_short;    // an allocation didn't fit: make z again in a larger block
};

// One part of the filtered rows and what it compresses to.
struct Part {
    uint8_t* buffer;   // window_bytes, then part_bytes
    size_t buffer_room;
    size_t window;     // bytes of dictionary just before the data
    size_t size;       // filtered bytes after buffer + window_bytes
    bool last;         // the end of the image data
    uint8_t* output;   // the raw deflate
    size_t output_room;
    size_t output_size;
    uint32_t adler;    // Adler-32 of the data
    const char* error;  // why it couldn't be compressed
    ZlibStream zlib;
    // The second strategy's stream and output; the output is also where
    // the fast setting's way goes when that is tried.
    ZlibStream second;
    ZlibStream fast;  // the fast setting's zlib stream, when it is tried
    uint8_t* second_output;
    size_t second_room;
#ifdef KESTRIX_HAVE_ISAL
    // On the heap once used: its buffers make it large, and the
    // encoder is cleared for every image.
    isal_zstream* isal;
    uint8_t* level_buffer;
    uint32_t level_buffer_room;
#endif
};

// Two for the worker's part and the one being filled, or one a try.
constexpr int slot_count = max_tries;

// Deflate needs little stack; the default (ulimit -s, often 8 MiB) would
// take more address space than the whole encoder, and under ulimit -v a
// run that starts the worker would fail where one without it converts.
constexpr size_t worker_stack_bytes = size_t{256} << 10;

}  // namespace

struct PngEncoder {
    PngModuleCallbacks callbacks;
    CompressionSettings settings;
    size_t row_bytes;       // without the filter type
    size_t pixel_bytes;     // the distance sub, average and paeth look back, at least 1
    uint8_t* previous_row;  // the last row as given, or zeros
    size_t previous_room;
    uint8_t* filtered;      // 1 + row_bytes for each filter type
    size_t filtered_room;
    size_t image_bytes;     // filtered bytes of the whole image
    size_t gathered;        // of them, so far
    Part slots[slot_count];
    int filling;            // the slot that takes the rows
    const Tries* tries;     // for an image compressed in several ways, or null
    uint32_t adler;         // of what has been written
    bool adler_started;
    bool header_written;    // the zlib header, at the start of the first image data chunk
    // The worker, once started.
    int threads;
    bool worker_started;
    pthread_t worker;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int job;                // slot handed to the worker, or -1
    bool job_done;
    bool quit;
};

namespace {

void put32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

void write(PngEncoder& e, const uint8_t* bytes, size_t count) {
    e.callbacks.write(e.callbacks.context, bytes, count);
}

[[noreturn]] void fail(PngEncoder& e, const char* message) {
    e.callbacks.fail(e.callbacks.context, message);
    abort();  // fail doesn't return
}

// A chunk of the PNG whose data is the pieces one after another.
void write_chunk(PngEncoder& e, const char* type, const uint8_t* const* pieces,
                 const size_t* sizes, int count) {
    size_t length = 0;
    for (int i = 0; i < count; ++i) length += sizes[i];
    if (length > 0x7FFFFFFF) fail(e, "chunk too long");
    uint8_t head[8];
    put32(head, static_cast<uint32_t>(length));
    memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    write(e, head, 8);
    for (int i = 0; i < count; ++i) {
        if (sizes[i] == 0) continue;
        crc = crc32_z(crc, pieces[i], sizes[i]);
        write(e, pieces[i], sizes[i]);
    }
    uint8_t tail[4];
    put32(tail, static_cast<uint32_t>(crc));
    write(e, tail, 4);
}

void write_chunk(PngEncoder& e, const char* type, const uint8_t* data, size_t size) {
    write_chunk(e, type, &data, &size, 1);
}

// --- compressing a part (on either thread) ---

// Makes buffer (of room bytes) at least need bytes long; its bytes are not
// kept. False when there is no memory for it.
bool have_room(uint8_t*& buffer, size_t& room, size_t need) {
    if (buffer != nullptr && room >= need) return true;
    free(buffer);
    room = 0;
    buffer = static_cast<uint8_t*>(malloc(need > 0 ? need : 1));
    if (buffer == nullptr) return false;
    room = need;
    return true;
}

bool grow(uint8_t*& output, size_t& room) {
    auto* grown = static_cast<uint8_t*>(realloc(output, room * 2));
    if (grown == nullptr) return false;
    output = grown;
    room *= 2;
    return true;
}

void* zlib_allocate(void* stream, uInt items, uInt size) {
    ZlibStream& s = *static_cast<ZlibStream*>(stream);
    const size_t align = alignof(max_align_t);
    const size_t at = (s.block_used + align - 1) / align * align;
    const size_t bytes = size_t{items} * size;
    if (at > s.block_room || s.block_room - at < bytes) {
        s.block_short = true;
        return Z_NULL;
    }
    s.block_used = at + bytes;
    return s.block + at;
}

void zlib_free(void*, void*) {}  // the block is given back whole

void end_zlib(ZlibStream& s) {
    if (s.ready) deflateEnd(&s.z);
    s.ready = false;
}

// Makes the stream s for a part of data_bytes, dictionary included, in
// its block, grown when too small: false when there is no memory for it.
bool make_zlib(int level, int strategy, int memory_level, ZlibStream& s, size_t data_bytes) {
    end_zlib(s);
    // A window and hash table no larger than the image needs: zlib
    // clears them for every stream, which costs a small image more
    // than its deflate.
    int window_bits = 9;
    while (window_bits < 15 && size_t{1} << window_bits < data_bytes) ++window_bits;
    if (memory_level == 0) memory_level = window_bits == 15 ? 9 : window_bits - 7;
    // The window twice over, the chains, the hash heads and the pending
    // symbols, and the state.
    size_t room = (size_t{4} << window_bits) + (size_t{2} << (memory_level + 7)) +
                  (size_t{4} << (memory_level + 6)) + (size_t{16} << 10);
    for (;;) {
        if (s.block_room < room) {
            free(s.block);
            s.block_room = 0;
            s.block = static_cast<uint8_t*>(malloc(room));
            if (s.block == nullptr) return false;
            s.block_room = room;
        }
        s.block_used = 0;
        s.block_short = false;
        memset(&s.z, 0, sizeof s.z);
        s.z.zalloc = zlib_allocate;
        s.z.zfree = zlib_free;
        s.z.opaque = &s;
        if (deflateInit2(&s.z, level, Z_DEFLATED, -window_bits, memory_level, strategy) == Z_OK) {
            s.ready = true;
            return true;
        }
        if (!s.block_short) return false;
        room = s.block_room * 2;
    }
}

void free_zlib(ZlibStream& s) {
    end_zlib(s);
    free(s.block);
}

// Compresses the part with a new stream of s (made here, in s's block)
// into output; its size, or 0 with p.error set.
size_t compress_zlib(Part& p, int level, int strategy, int memory_level, ZlibStream& s,
                     uint8_t*& output, size_t& room) {
    if (!make_zlib(level, strategy, memory_level, s, p.window + p.size)) {
        p.error = "out of memory for deflate";
        return 0;
    }
    z_stream& z = s.z;
    if (p.window > 0 &&
        deflateSetDictionary(&z, p.buffer + window_bytes - p.window,
                             static_cast<uInt>(p.window)) != Z_OK) {
        p.error = "deflate failed";
        return 0;
    }
    z.next_in = p.buffer + window_bytes;
    z.avail_in = static_cast<uInt>(p.size);
    z.next_out = output;
    z.avail_out = static_cast<uInt>(room);
    const int flush = p.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        const int status = deflate(&z, flush);
        if (status == Z_STREAM_ERROR) {
            p.error = "deflate failed";
            return 0;
        }
        if (status == Z_STREAM_END || (!p.last && z.avail_out > 0)) break;
        if (z.avail_out > 0) continue;
        const size_t written = static_cast<size_t>(z.next_out - output);
        if (!grow(output, room)) {
            p.error = "out of memory for the compressed image data";
            return 0;
        }
        z.next_out = output + written;
        z.avail_out = static_cast<uInt>(room - written);
    }
    return static_cast<size_t>(z.next_out - output);
}

#ifdef KESTRIX_HAVE_ISAL
constexpr uint32_t isal_level_buffer_bytes[] = {0, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                                ISAL_DEF_LVL3_DEFAULT};

// The part's ISA-L stream and level buffer: false when there is no memory
// for them.
bool make_isal(const CompressionSettings& settings, Part& p) {
    const uint32_t level_bytes = isal_level_buffer_bytes[settings.level];
    if (level_bytes > p.level_buffer_room) {
        free(p.level_buffer);
        p.level_buffer_room = 0;
        p.level_buffer = static_cast<uint8_t*>(malloc(level_bytes));
        if (p.level_buffer != nullptr) p.level_buffer_room = level_bytes;
    }
    if (p.isal == nullptr) p.isal = static_cast<isal_zstream*>(malloc(sizeof(isal_zstream)));
    return p.isal != nullptr && (level_bytes == 0 || p.level_buffer != nullptr);
}

// ISA-L picks the code for this processor in each of its functions on the
// first call, in the calling thread, with nothing to stop a second thread
// from calling it meanwhile: once in many runs that thread's first part
// came out of the generic code, valid but other bytes. So the first use in
// the process compresses a small sample at every level and with a
// dictionary, as a part does, before anything else uses ISA-L: every
// function a part calls has then made its pick.
constexpr size_t isal_sample_bytes = size_t{64} << 10;

void settle_isal(uint8_t* sample, uint8_t* output, uint8_t* level_buffer, isal_zstream& s) {
    for (size_t i = 0; i < isal_sample_bytes; ++i)
        sample[i] = static_cast<uint8_t>((i * 7 + (i >> 9) * 13) ^ (i >> 4));
    const size_t half = isal_sample_bytes / 2;
    static const int flushes[2] = {SYNC_FLUSH, NO_FLUSH};
    for (uint32_t level = 0; level <= 3; ++level) {
        for (int flush : flushes) {
            isal_deflate_init(&s);
            s.level = level;
            s.level_buf = level_buffer;
            s.level_buf_size = isal_level_buffer_bytes[level];
            s.gzip_flag = IGZIP_DEFLATE;
            isal_deflate_set_dict(&s, sample, static_cast<uint32_t>(half));
            s.next_in = sample + half;
            s.avail_in = static_cast<uint32_t>(half);
            s.end_of_stream = flush == NO_FLUSH ? 1 : 0;
            s.flush = flush;
            s.next_out = output;
            s.avail_out = static_cast<uint32_t>(2 * isal_sample_bytes);
            isal_deflate(&s);
        }
    }
    isal_adler32(1, sample, isal_sample_bytes);
}

void settle_isal_once() {
    auto* sample = static_cast<uint8_t*>(malloc(3 * isal_sample_bytes));
    auto* level_buffer = static_cast<uint8_t*>(malloc(ISAL_DEF_LVL3_DEFAULT));
    auto* s = static_cast<isal_zstream*>(malloc(sizeof(isal_zstream)));
    // Without the memory the parts' compression would fail too.
    if (sample && level_buffer && s)
        settle_isal(sample, sample + isal_sample_bytes, level_buffer, *s);
    free(s);
    free(level_buffer);
    free(sample);
}

pthread_once_t isal_settled = PTHREAD_ONCE_INIT;

void compress_isal(const CompressionSettings& settings, Part& p) {
    const uint32_t level_bytes = isal_level_buffer_bytes[settings.level];
    if (!make_isal(settings, p)) {
        p.error = "out of memory for deflate";
        return;
    }
    isal_zstream& s = *p.isal;
    isal_deflate_init(&s);
    s.level = static_cast<uint32_t>(settings.level);
    s.level_buf = p.level_buffer;
    s.level_buf_size = level_bytes;
    s.gzip_flag = IGZIP_DEFLATE;
    if (p.window > 0 &&
        isal_deflate_set_dict(&s, p.buffer + window_bytes - p.window,
                              static_cast<uint32_t>(p.window)) != COMP_OK) {
        p.error = "deflate failed";
        return;
    }
    s.next_in = p.buffer + window_bytes;
    s.avail_in = static_cast<uint32_t>(p.size);
    s.end_of_stream = p.last ? 1 : 0;
    s.flush = p.last ? NO_FLUSH : SYNC_FLUSH;
    s.next_out = p.output;
    s.avail_out = static_cast<uint32_t>(p.output_room);
    for (;;) {
        if (isal_deflate(&s) != COMP_OK) {
            p.error = "deflate failed";
            return;
        }
        const bool done = p.last ? s.internal_state.state == ZSTATE_END
                                 : s.avail_in == 0 && s.avail_out > 0;
        if (done) break;
        if (s.avail_out > 0) continue;
        const size_t written = static_cast<size_t>(s.next_out - p.output);
        if (!grow(p.output, p.output_room)) {
            p.error = "out of memory for the compressed image data";
            return;
        }
        s.next_out = p.output + written;
        s.avail_out = static_cast<uint32_t>(p.output_room - written);
    }
    p.output_size = static_cast<size_t>(s.next_out - p.output);
}
#endif

// Makes the part's deflate state as compress makes it for 32 KiB or more
// of data and dictionary: false when there is no memory for it.
bool make_deflater(const CompressionSettings& settings, Part& p) {
#ifdef KESTRIX_HAVE_ISAL
    if (settings.deflater == deflater_isal) return make_isal(settings, p);
#endif
    const size_t data_bytes = window_bytes + part_bytes;
    if (!make_zlib(settings.level, settings.strategy, settings.memory_level, p.zlib,
                   data_bytes) ||
        (settings.second_strategy >= 0 &&
         !make_zlib(settings.level, settings.second_strategy, settings.memory_level, p.second,
                    data_bytes)))
        return false;
    if (settings.fast_kind < 0) return true;
    const CompressionSettings& fast = compression_settings[0][settings.fast_kind];
#ifdef KESTRIX_HAVE_ISAL
    if (fast.deflater == deflater_isal) return make_isal(fast, p);
#endif
    return make_zlib(fast.level, fast.strategy, fast.memory_level, p.fast, data_bytes);
}

// The part's output and its spare change places.
void swap_outputs(Part& p) {
    uint8_t* const output = p.output;
    const size_t room = p.output_room;
    p.output = p.second_output;
    p.output_room = p.second_room;
    p.second_output = output;
    p.second_room = room;
}

void compress(const CompressionSettings& settings, Part& p) {
    p.error = nullptr;
    p.output_size = 0;
#ifdef KESTRIX_HAVE_ISAL
    if (settings.deflater == deflater_isal) {
        p.adler = isal_adler32(1, p.buffer + window_bytes, p.size);
        compress_isal(settings, p);
        return;
    }
#endif
    p.adler = static_cast<uint32_t>(adler32_z(1, p.buffer + window_bytes, p.size));
    p.output_size = compress_zlib(p, settings.level, settings.strategy, settings.memory_level,
                                  p.zlib, p.output, p.output_room);
    if (!p.error && settings.second_strategy >= 0) {
        const size_t second =
            compress_zlib(p, settings.level, settings.second_strategy, settings.memory_level,
                          p.second, p.second_output, p.second_room);
        if (!p.error && second < p.output_size) {
            swap_outputs(p);
            p.output_size = second;
        }
    }
    if (p.error || settings.fast_kind < 0) return;
    // The fast setting's way, into the spare output.
    const CompressionSettings& fast = compression_settings[0][settings.fast_kind];
    const size_t kept = p.output_size;
    swap_outputs(p);
#ifdef KESTRIX_HAVE_ISAL
    if (fast.deflater == deflater_isal) {
        compress_isal(fast, p);
    } else
#endif
    {
        p.output_size = compress_zlib(p, fast.level, fast.strategy, fast.memory_level, p.fast,
                                      p.output, p.output_room);
    }
    if (p.error) return;
    if (p.output_size >= kept) {
        swap_outputs(p);
        p.output_size = kept;
    }
}

// --- the worker ---

void* work(void* encoder) {
    PngEncoder& e = *static_cast<PngEncoder*>(encoder);
    pthread_mutex_lock(&e.lock);
    for (;;) {
        while (!e.quit && (e.job < 0 || e.job_done)) pthread_cond_wait(&e.changed, &e.lock);
        if (e.quit) break;
        Part& p = e.slots[e.job];
        pthread_mutex_unlock(&e.lock);
        compress(e.settings, p);
        pthread_mutex_lock(&e.lock);
        e.job_done = true;
        pthread_cond_broadcast(&e.changed);
    }
    pthread_mutex_unlock(&e.lock);
    return nullptr;
}

bool worker_done(PngEncoder& e) {
    pthread_mutex_lock(&e.lock);
    const bool done = e.job_done;
    pthread_mutex_unlock(&e.lock);
    return done;
}

void wait_for_worker(PngEncoder& e) {
    pthread_mutex_lock(&e.lock);
    while (!e.job_done) pthread_cond_wait(&e.changed, &e.lock);
    pthread_mutex_unlock(&e.lock);
}

void hand_to_worker(PngEncoder& e, int slot) {
    pthread_mutex_lock(&e.lock);
    e.job = slot;
    e.job_done = false;
    pthread_cond_broadcast(&e.changed);
    pthread_mutex_unlock(&e.lock);
}

void stop_worker(PngEncoder& e) {
    if (!e.worker_started) return;
    pthread_mutex_lock(&e.lock);
    while (e.job >= 0 && !e.job_done) pthread_cond_wait(&e.changed, &e.lock);
    e.quit = true;
    pthread_cond_broadcast(&e.changed);
    pthread_mutex_unlock(&e.lock);
    pthread_join(e.worker, nullptr);
    e.worker_started = false;
}

// Whether there is a worker to hand parts to, starting it the first time.
bool have_worker(PngEncoder& e) {
    if (e.worker_started) return true;
    if (e.threads < 2) return false;
    e.job = -1;
    e.job_done = false;
    e.quit = false;
    // Without a thread the parts are compressed here, to the same bytes;
    // so too when there is no memory for both parts' deflate, which is
    // made here, before the thread, so that a run the one thread could
    // finish doesn't fail on the worker's. In an image of more than one
    // part, the first part either slot takes is a full one or follows a
    // full dictionary: deflate gets the window compress would give it.
    for (int s = 0; s < 2; ++s) {
        if (!make_deflater(e.settings, e.slots[s])) {
            e.threads = 1;
            return false;
        }
    }
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        e.threads = 1;
        return false;
    }
    pthread_attr_setstacksize(&attributes, worker_stack_bytes);
    const int error = pthread_create(&e.worker, &attributes, work, &e);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        e.threads = 1;
        return false;
    }
    e.worker_started = true;
    return true;
}

// --- writing the parts, in order, on the calling thread ---

void write_part(PngEncoder& e, Part& p) {
    if (p.error) fail(e, p.error);
    // The zlib header: deflate with a 32 KiB window, and the level's rank.
    static const uint8_t fast_header[2] = {0x78, 0x01};
    static const uint8_t small_header[2] = {0x78, 0xDA};
    uint8_t trailer[4];
    if (e.adler_started) {
        e.adler = static_cast<uint32_t>(adler32_combine(e.adler, p.adler,
                                                        static_cast<z_off_t>(p.size)));
    } else {
        e.adler = p.adler;
        e.adler_started = true;
    }
    put32(trailer, e.adler);
    const uint8_t* pieces[3] = {
        e.settings.deflater == deflater_zlib && e.settings.level >= 7 ? small_header
                                                                      : fast_header,
        p.output, trailer};
    size_t sizes[3] = {e.header_written ? 0u : 2u, p.output_size, p.last ? 4u : 0u};
    e.header_written = true;
    write_chunk(e, "IDAT", pieces, sizes, 3);
}

// The slot that takes the next part, with the end of the part just
// gathered in from as its dictionary.
void start_part(PngEncoder& e, int slot, const Part& from) {
    Part& p = e.slots[slot];
    const uint8_t* from_end = from.buffer + window_bytes + from.size;
    const size_t available = from.window + from.size;
    const size_t kept = available < window_bytes ? available : window_bytes;
    memmove(p.buffer + window_bytes - kept, from_end - kept, kept);
    p.window = kept;
    p.size = 0;
    p.last = false;
    e.filling = slot;
}

// The filling part is complete: compress it, here or on the worker, and
// write what is done.
void part_complete(PngEncoder& e) {
    const int slot = e.filling;
    Part& p = e.slots[slot];
    p.last = e.gathered == e.image_bytes;
    const int other = 1 - slot;
    const bool worker_busy = e.worker_started && e.job >= 0;
    if (worker_busy && !(p.last || !worker_done(e))) {
        // The worker's part is done: write it, and hand it this one.
        write_part(e, e.slots[e.job]);
        hand_to_worker(e, slot);
        start_part(e, other, p);
        return;
    }
    if (worker_busy) {
        // Both threads compress; the worker's part comes first.
        compress(e.settings, p);
        wait_for_worker(e);
        const int job = e.job;
        e.job = -1;
        write_part(e, e.slots[job]);
        write_part(e, p);
        if (!p.last) start_part(e, job, p);
        return;
    }
    if (!p.last && have_worker(e)) {
        hand_to_worker(e, slot);
        start_part(e, other, p);
        return;
    }
    compress(e.settings, p);
    write_part(e, p);
    if (!p.last) start_part(e, slot, p);
}

// Appends filtered bytes to the parts.
void gather(PngEncoder& e, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        Part& p = e.slots[e.filling];
        size_t room = part_bytes - p.size;
        const size_t take = count < room ? count : room;
        memcpy(p.buffer + window_bytes + p.size, bytes, take);
        p.size += take;
        e.gathered += take;
        bytes += take;
        count -= take;
        if (p.size == part_bytes || e.gathered == e.image_bytes) part_complete(e);
    }
}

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

// --- filters ---

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = a + b - c;
    const int pa = abs(p - a);
    const int pb = abs(p - b);
    const int pc = abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Filters row (with prior, the row above) by type into out: the type byte
// then the bytes.
void filter_row(int type, const uint8_t* row, const uint8_t* prior, size_t n, size_t bpp,
                uint8_t* out) {
    out[0] = static_cast<uint8_t>(type);
    uint8_t* o = out + 1;
    const size_t lead = bpp < n ? bpp : n;
    switch (type) {
    case filter_none:
        memcpy(o, row, n);
        break;
    case filter_sub:
        for (size_t i = 0; i < lead; ++i) o[i] = row[i];
        for (size_t i = lead; i < n; ++i) o[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
        break;
    case filter_up:
        for (size_t i = 0; i < n; ++i) o[i] = static_cast<uint8_t>(row[i] - prior[i]);
        break;
    case filter_average:
        for (size_t i = 0; i < lead; ++i) o[i] = static_cast<uint8_t>(row[i] - (prior[i] >> 1));
        for (size_t i = lead; i < n; ++i)
            o[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + prior[i]) >> 1));
        break;
    case filter_paeth:
        for (size_t i = 0; i < lead; ++i) o[i] = static_cast<uint8_t>(row[i] - prior[i]);
        for (size_t i = lead; i < n; ++i)
            o[i] = static_cast<uint8_t>(row[i] - paeth(row[i - bpp], prior[i], prior[i - bpp]));
        break;
    }
}

size_t signed_sum(const uint8_t* bytes, size_t n) {
    size_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const int v = static_cast<int8_t>(bytes[i]);
        sum += static_cast<size_t>(v < 0 ? -v : v);
    }
    return sum;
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
    const bool isal_used = e.settings.deflater == deflater_isal ||
                           (e.settings.fast_kind >= 0 &&
                            compression_settings[0][e.settings.fast_kind].deflater == deflater_isal);
    if (isal_used) pthread_once(&isal_settled, settle_isal_once);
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
