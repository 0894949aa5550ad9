#include "pcx/decoder.h"

#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imagelib/kestrix.h"
#include "pcx/header.h"
#include "pcx/rows.h"
#include "pcx/simd.h"
#include "pcx/source.h"

namespace {

// The request that is traced: the 242nd, once 241 have completed.
constexpr int32_t traced_request = 241;

// --- where the bytes come from ---

using Source = PcxSource;

// The kept bytes are row memory, which a conversion that fails gives back.
void keep_bytes(PcxSecondPass& pass, const uint8_t* bytes, size_t count) {
    if (count > pass.kept_capacity - pass.kept_size) {
        size_t capacity = pass.kept_capacity > 0 ? pass.kept_capacity : size_t{1} << 20;
        while (count > capacity - pass.kept_size) {
            if (capacity > size_t{1} << 40) pm_error("image data too large to hold in memory");
            capacity *= 2;
        }
        constexpr size_t unit = 1024;  // capacity is a multiple of it
        auto* kept = static_cast<uint8_t*>(pm_allocrow(static_cast<int>(capacity / unit), unit));
        if (pass.kept_size > 0) memcpy(kept, pass.kept, pass.kept_size);
        pm_freerow(pass.kept);
        pass.kept = kept;
        pass.kept_capacity = capacity;
    }
    memcpy(pass.kept + pass.kept_size, bytes, count);
    pass.kept_size += count;
}

void open_window(Source& s) {
    if (s.file) {
        const InputWindow window = pm_input_window(s.file);
        s.next = window.next;
        s.end = window.end;
    }
    s.start = s.next;
}

// The bytes taken from the window are now read.
void hand_back(Source& s) {
    const size_t taken = static_cast<size_t>(s.next - s.start);
    if (taken == 0) return;
    if (s.keep) keep_bytes(*s.keep, s.start, taken);
    if (s.file) pm_consume_input(s.file, s.next);
    s.offset += static_cast<long>(taken);
    s.start = s.next;
}

long offset_of_next(const Source& s) {
    return s.offset + (s.next - s.start);
}

// Refills the empty window: 1 when it holds bytes again, EOF at the end of
// the input (or after a read error), 0 where the stream's buffer can't be
// seen (from then on the bytes come one by one).
int refill(Source& s) {
    hand_back(s);
    if (!s.file || !pm_refill_input(s.file)) return EOF;
    open_window(s);
    s.windowless = s.next == s.end;
    return s.windowless ? 0 : 1;
}

int take_through_getc(Source& s) {
    const int byte = getc_unlocked(s.file);
    if (byte == EOF) return EOF;
    ++s.offset;
    if (s.keep) {
        const uint8_t kept = static_cast<uint8_t>(byte);
        keep_bytes(*s.keep, &kept, 1);
    }
    return byte;
}

int refill_and_take(Source& s) {
    if (s.windowless) return take_through_getc(s);
    const int filled = refill(s);
    if (filled == EOF) return EOF;
    if (filled == 0) return take_through_getc(s);
    return *s.next++;
}

inline int take(Source& s) {
    if (__builtin_expect(s.next < s.end, 1)) return *s.next++;
    return refill_and_take(s);
}

// --- 64 bytes at a time ---
//
// Where the window holds enough bytes, the decoder works on blocks of 64
// input bytes that begin with a token. One pass over the block finds its
// run headers; then each run costs the same few steps whatever its length
// and whatever precedes it (the literals before it are copied 32 bytes at
// a time), so there is no branch per byte or per token that data could
// make unpredictable.

// Bytes a block may read: 64, the value byte of a header in the last of
// them, and the tail of a 32-byte literal copy that starts at the last
// (a copy of more than 32 starts within the first 32).
constexpr ptrdiff_t block_reach = 95;

// Output room a block may need: at most 32 runs of 63 and a literal, and
// the 64 bytes a run's store may write from where the run begins.
constexpr ptrdiff_t block_room = 2176;

// Bit i set where byte i of the 64 at p has both top bits set.
PCX_LOOP_BODY uint64_t high_bytes(const uint8_t* p) {
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi8(static_cast<char>(0xC0));
    uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i high = _mm_cmpeq_epi8(_mm_and_si128(v, top), top);
        mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(high))) << (16 * k);
    }
    return mask;
#else
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>((p[i] & 0xC0) == 0xC0) << i;
    return mask;
#endif
}

// Of the high bytes of a block, the run headers. A block begins with a
// token, so in every stretch of high bytes the first is a header, the
// second its value, the third a header again, and so on: the headers are
// the bits of each stretch with the parity of its first bit. Adding the
// first bits of the stretches that start at even positions carries through
// those stretches and clears them, which tells them from the others.
PCX_LOOP_BODY uint64_t run_headers(uint64_t high) {
    constexpr uint64_t even = 0x5555555555555555ull;
    const uint64_t firsts = high & ~(high << 1);
    const uint64_t from_even = high & ~(high + (firsts & even));
    return (from_even & even) | (high & ~from_even & ~even);
}

// Copies count literals (0 to 64) in one or two stores of 32 bytes; the
// compiler makes each one instruction where the processor has them.
PCX_LOOP_BODY uint8_t* copy_literals(uint8_t* out, const uint8_t* from, size_t count) {
    memcpy(out, from, 32);
    if (count > 32) memcpy(out + 32, from + 32, 32);
    return out + count;
}

// Stores a run of count (0 to 63) bytes, as 64.
PCX_LOOP_BODY uint8_t* fill_run(uint8_t* out, uint8_t value, int count) {
    memset(out, value, 64);
    return out + count;
}

// Decodes the block at s.next into out; needs block_reach bytes in the
// window and block_room bytes of room.
PCX_LOOP_BODY uint8_t* decode_block(Source& s, uint8_t* out) {
    const uint8_t* const block = s.next;
    const uint8_t* literals = block;  // the literals not yet copied begin here
    for (uint64_t headers = run_headers(high_bytes(block)); headers; headers &= headers - 1) {
        const uint8_t* header = block + __builtin_ctzll(headers);
        out = copy_literals(out, literals, static_cast<size_t>(header - literals));
        out = fill_run(out, header[1], header[0] & 0x3F);
        literals = header + 2;
    }
    if (literals < block + 64) {
        out = copy_literals(out, literals, static_cast<size_t>(block + 64 - literals));
        literals = block + 64;
    }
    s.next = literals;  // 64 bytes on, or 65 when the last was a run header
    return out;
}

// The length the block at p decodes to, and the bytes it takes (64, or 65).
PCX_LOOP_BODY size_t block_length(const uint8_t* p, uint64_t headers, ptrdiff_t* taken) {
    size_t length = 0;
    int runs = 0;
    for (uint64_t h = headers; h; h &= h - 1, ++runs) length += p[__builtin_ctzll(h)] & 0x3F;
    // Every header but one in the last byte has its value inside the block.
    const int last = static_cast<int>(headers >> 63);
    *taken = 64 + last;
    return length + static_cast<size_t>(64 - 2 * runs + last);
}

// --- decoding a stretch of requests ---

// One token from the stream: a literal, delivered to out (unless out is
// null) and counted off left, or a run header and its value byte, left
// pending. Traced, every byte taken is announced with its offset, except
// the value byte of a run, whose header's message names it instead.
// False at the end of the input.
template <bool traced>
inline bool take_token(Source& s, int32_t& pending, uint8_t& value, uint8_t*& out, size_t& left) {
    if (traced) pm_message("Reading Byte %ld", offset_of_next(s));
    const int byte = take(s);
    if (byte == EOF) return false;
    value = static_cast<uint8_t>(byte);
    if (byte < 0xC0) {
        if (out) *out++ = value;
        --left;
        return true;
    }
    pending = byte & 0x3F;  // both top bits set: a run header
    if (traced)
        pm_message("doing run of %d of Byte %ld in Row 241", pending, offset_of_next(s));
    const int repeated = take(s);
    if (repeated == EOF) return false;
    value = static_cast<uint8_t>(repeated);
    return true;
}

// Decodes length bytes into out, or, with out null, passes over them.
// Returns the number of bytes delivered: length, or fewer where the input
// ended. The state carries the pending run from one call to the next.
PCX_LOOP_BODY size_t decode_loop(Source& s, LineDecoder& state, uint8_t* out, size_t length) {
    int32_t pending = state.pending;
    uint8_t value = state.value;
    size_t left = length;
    while (left > 0) {
        if (pending > 0) {
            const size_t count = static_cast<size_t>(pending) < left ? pending : left;
            if (out) {
                if (left >= 64)
                    fill_run(out, value, 0);
                else
                    memset(out, value, count);
                out += count;
            }
            left -= count;
            pending -= static_cast<int32_t>(count);
            continue;
        }
        if (s.end - s.next >= block_reach) {
            const uint8_t* const before = s.next;
            if (out) {
                uint8_t* const start = out;
                while (static_cast<ptrdiff_t>(left - static_cast<size_t>(out - start)) >= block_room &&
                       s.end - s.next >= block_reach)
                    out = decode_block(s, out);
                left -= static_cast<size_t>(out - start);
            } else {
                while (s.end - s.next >= block_reach) {
                    ptrdiff_t taken;
                    const size_t produced =
                        block_length(s.next, run_headers(high_bytes(s.next)), &taken);
                    if (produced > left) break;
                    left -= produced;
                    s.next += taken;
                }
            }
            if (s.next != before) {
                value = s.next[-1];
                continue;
            }
        }
        if (s.next == s.end && !s.windowless) {
            // A fresh window, so that whole blocks start where it begins.
            const int filled = refill(s);
            if (filled == EOF) break;
            if (filled == 1) continue;
        }
        if (!take_token<false>(s, pending, value, out, left)) break;
    }
    state.pending = pending;
    state.value = value;
    return length - left;
}

size_t decode_on_any(Source& s, LineDecoder& state, uint8_t* out, size_t length) {
    return decode_loop(s, state, out, length);
}

#if PCX_AVX2_TOO
PCX_FOR_AVX2 size_t decode_on_avx2(Source& s, LineDecoder& state, uint8_t* out, size_t length) {
    return decode_loop(s, state, out, length);
}
#endif

size_t decode(Source& s, LineDecoder& state, uint8_t* out, size_t length) {
#if PCX_AVX2_TOO
    if (pcx_has_avx2()) return decode_on_avx2(s, state, out, length);
#endif
    return decode_on_any(s, state, out, length);
}

// The traced request: every byte taken from the stream is announced, and
// the bytes of runs are delivered one at a time.
size_t decode_traced(Source& s, LineDecoder& state, uint8_t* out, size_t length) {
    // Thousands of trace lines: written in batches, not one by one.
    pm_message_hold();
    size_t left = length;
    while (left > 0) {
        if (state.pending > 0) {
            if (out) *out++ = state.value;
            --left;
            --state.pending;
            continue;
        }
        if (!take_token<true>(s, state.pending, state.value, out, left)) break;
    }
    pm_message_release();
    return length - left;
}

}  // namespace

PcxRows pcx_decode_rows(Source& s, LineDecoder& state, bool traced, uint8_t* out,
                        int requests_per_row, int request_length, int rows) {
    if (rows <= 0 || requests_per_row <= 0) return {0, false};
    const size_t request = request_length > 0 ? static_cast<size_t>(request_length) : 0;

    // The traced request, counted from the first of this call; -1: none.
    long long requests = static_cast<long long>(rows) * requests_per_row;
    long long trace_at = -1;
    if (traced && state.lines <= traced_request) {
        trace_at = traced_request - state.lines;
        if (trace_at >= requests) {
            trace_at = -1;
        } else if (trace_at / requests_per_row > 0) {
            rows = static_cast<int>(trace_at / requests_per_row);  // stop before its scan line
            requests = static_cast<long long>(rows) * requests_per_row;
            trace_at = -1;
        }
    }

    s.offset = state.offset;
    open_window(s);
    long long done = 0;  // whole requests delivered
    bool ended = false;
    auto run = [&](long long count, bool trace) {
        if (count <= 0 || ended) return;
        const size_t length = static_cast<size_t>(count) * request;
        uint8_t* target = out ? out + static_cast<size_t>(done) * request : nullptr;
        const size_t delivered =
            trace ? decode_traced(s, state, target, length) : decode(s, state, target, length);
        const long long whole =
            delivered == length ? count : static_cast<long long>(delivered / request);
        done += whole;
        state.lines += static_cast<int32_t>(whole);
        ended = delivered < length;
    };
    if (trace_at < 0) {
        run(requests, false);
    } else {
        run(trace_at, false);
        run(1, true);
        run(requests - trace_at - 1, false);
    }
    hand_back(s);
    state.offset = s.offset;
    return {static_cast<int>(done / requests_per_row), ended};
}

PcxSource pcx_stream_source(FILE* in, PcxSecondPass* keep) {
    return {in, nullptr, nullptr, nullptr, 0, false, keep};
}

PcxSource pcx_memory_source(const uint8_t* bytes, size_t size) {
    return {nullptr, bytes, bytes + size, bytes, 0, false, nullptr};
}

PcxInput pcx_image_data(FILE* file) {
    return {file, {0, 0, 0, PCX_HEADER_SIZE}};
}

PcxRows pcx_read_rows(PcxInput* in, uint8_t* buffer, int requests_per_row, int request_length,
                      int rows) {
    Source s = pcx_stream_source(in->file, nullptr);
    return pcx_decode_rows(s, in->decoder, true, buffer, requests_per_row, request_length, rows);
}

void pcx_read_line(PcxInput* in, uint8_t* buffer, int length) {
    if (pcx_read_rows(in, buffer, 1, length, 1).ended) pcx_end_of_input();
}

void pcx_end_of_input() {
    pm_error("unexpected end of file");
}
