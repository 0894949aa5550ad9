// The decoder's loop: tokens, the byte path, and the blocks (pcx/blocks.h)
// where the window holds enough bytes, built twice (pcx/simd.h). Where the
// converters' time goes: this file alone gets the decoder's compile options
// (CMakeLists.txt), so the loop and all it inlines are compiled here. The
// window lives in pcx/source.cpp, the trace in pcx/trace.cpp, the row
// interface in pcx/read_rows.cpp.
#include <cstring>

#include "pcx/source.h"
#include "pcx/blocks.h"
#include "pcx/simd.h"

namespace {

// --- the token rule ---
//
// A token is a literal byte, or a run header with its value byte. A
// request takes tokens one at a time while it still lacks bytes, and none
// once it has them all: not even a run of zero (C0 and a value), which
// delivers nothing. A run that doesn't fit is taken whole, and what is
// left of it stays pending for the next request. Every path of the decoder
// takes exactly these tokens, so that what it consumes, what it leaves for
// the reader behind the image and what the trace shows are the same
// whichever path ran:
//
// - take_token takes one token at a time, and the loops call it only while
//   the request lacks bytes (so does the trace's own, pcx/trace.cpp);
// - a block of input (pcx/blocks.h) is taken as one piece only when the
//   request would take every one of its tokens and every run in it ends
//   inside the request: its bytes fit into what the request lacks, and
//   when they fill it exactly, the block's last token delivers the last of
//   them (runs of zero behind it would belong to the next request).

// One token from the stream: a literal, delivered to out (unless out is
// null) and counted off left, or a run header and its value byte, left
// pending. False at the end of the input.
inline bool take_token(PcxSource& s, int32_t& pending, uint8_t& value, uint8_t*& out,
                       size_t& left) {
    const int byte = pcx_take(s);
    if (byte == EOF) return false;
    value = static_cast<uint8_t>(byte);
    if (byte < 0xC0) {
        if (out) *out++ = value;
        --left;
        return true;
    }
    pending = byte & 0x3F;  // both top bits set: a run header
    const int repeated = pcx_take(s);
    if (repeated == EOF) return false;
    value = static_cast<uint8_t>(repeated);
    return true;
}

// --- the byte path and the loop ---

// pcx_decode_bytes, in one build.
template <bool avx2>
PCX_LOOP_BODY size_t decode_loop(PcxSource& s, LineDecoder& state, uint8_t* out, size_t length) {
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
                uint8_t* const end = decode_blocks<avx2>(s, out, left);
                left -= static_cast<size_t>(end - out);
                out = end;
            } else {
                left -= pass_over_blocks<avx2>(s, left);
            }
            if (s.next != before) {
                // Blocks end behind a token, with no run pending. The byte
                // path leaves the last byte it took in value (a literal or
                // a run's value byte); so do the blocks, so that the
                // decoder's state is the same whichever path ran.
                value = s.next[-1];
                continue;
            }
        }
        if (s.next == s.end && !s.windowless) {
            // A fresh window, so that whole blocks start where it begins.
            const PcxRefill filled = pcx_refill(s);
            if (filled == PcxRefill::ended) break;
            if (filled == PcxRefill::filled) continue;
        }
        if (!take_token(s, pending, value, out, left)) break;
    }
    state.pending = pending;
    state.value = value;
    return length - left;
}

// Out of line, as a function of this file alone: inlined into
// pcx_decode_bytes, the loop takes more instructions (callgrind).
__attribute__((noinline)) size_t decode_on_any(PcxSource& s, LineDecoder& state, uint8_t* out,
                                               size_t length) {
    return decode_loop<false>(s, state, out, length);
}

#if PCX_AVX2_TOO
PCX_FOR_AVX2 size_t decode_on_avx2(PcxSource& s, LineDecoder& state, uint8_t* out, size_t length) {
    return decode_loop<true>(s, state, out, length);
}
#endif

}  // namespace

size_t pcx_decode_bytes(PcxSource& s, LineDecoder& state, uint8_t* out, size_t length) {
#if PCX_AVX2_TOO
    if (pcx_has_avx2()) return decode_on_avx2(s, state, out, length);
#endif
    return decode_on_any(s, state, out, length);
}
