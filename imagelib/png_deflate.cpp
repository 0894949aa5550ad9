// The deflaters: zlib's and ISA-L's, compressing one part at a time on
// either thread.
#include "png_encoder.h"

#include <cstdlib>
#include <cstring>

namespace png_encoding {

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

void settle_isal_in_process() {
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

void settle_isal_once() {
    pthread_once(&isal_settled, settle_isal_in_process);
}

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

}  // namespace png_encoding
