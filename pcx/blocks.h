// The decoder's block engine: decoding, or passing over, 64 input bytes at
// a time. Where the window holds enough bytes, the decoder works on blocks
// of 64 input bytes that begin with a token. One pass over the block finds
// its run headers; then each run costs the same few steps whatever its
// length and whatever precedes it (the literals before it are copied a
// whole store at a time), so there is no branch per byte or per token that
// data could make unpredictable. Blocks whose runs and literal stretches
// are all short, as in photographs, take cheaper stores (decode_short_block).
//
// Every function here is a loop body, inlined into both builds of the
// decoder's loop (pcx/simd.h); only pcx/decoder.cpp includes this file.
// The blocks keep the token rule described there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pcx/simd.h"
#include "pcx/source.h"

#if PCX_AVX2_TOO
#include <immintrin.h>
#endif

namespace {

constexpr int block_size = 64;

// Bytes a block may read: its 64, the value byte of a header in the last
// of them, and the rest of a 32-byte literal copy that starts at the last
// literal (a copy of more than 32 starts within the first 32 bytes).
constexpr ptrdiff_t block_reach = 95;
static_assert(block_reach == (block_size - 1) + 32, "a 32-byte copy from the block's last byte");

// The most bytes a block decodes to: a literal and 32 runs of 63 (the last
// header in byte 63, its value behind the block): 1 + 32 * 63 = 2017.
constexpr ptrdiff_t block_most_output = 1 + 32 * 63;
// The widest store of a block (a run's 64 bytes) begins at most at the
// block's last output byte, so a block writes at most 2017 + 64 = 2081
// bytes from where it begins. A request that lacks at least that many is
// never full after a block, so the block takes only tokens it needs.
constexpr ptrdiff_t block_room = block_most_output + 64;
static_assert(block_room == 2081 && block_room > block_most_output,
              "room for a block's widest store behind its most output");

// A short block: every run is 0 to 8 bytes long (one 8-byte store), and
// no stretch of literals is longer than 16 (one 16-byte copy).
constexpr int short_run = 8;
constexpr int short_literals = 16;
// It decodes to at most 1 + 32 * 8 = 257 bytes and writes at most 16
// behind them.
constexpr ptrdiff_t short_most_output = 1 + 32 * short_run;
constexpr ptrdiff_t short_room = short_most_output + short_literals;
static_assert(short_room > short_most_output && short_room < block_room,
              "a short block needs less room than any block");
static_assert(short_literals + block_size + 1 <= block_reach,
              "the short block's last literal copy reads inside the block's reach");

// Of the bytes of a block: which have both top bits set (headers or high
// values), and which are above C8 (a header there is a run longer than 8).
struct BlockBytes {
    uint64_t high;
    uint64_t above_short;
};

#if defined(__SSE2__)
PCX_LOOP_BODY BlockBytes block_bytes(const uint8_t* p) {
    const __m128i top = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i above = _mm_set1_epi8(static_cast<char>(0xC0 + short_run + 1));
    uint64_t high = 0, above_short = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i is_high = _mm_cmpeq_epi8(_mm_and_si128(v, top), top);
        const __m128i is_above = _mm_cmpeq_epi8(_mm_max_epu8(v, above), v);
        high |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(is_high)))
                << (16 * k);
        above_short |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(is_above)))
                       << (16 * k);
    }
    return {high, above_short};
}
#else
PCX_LOOP_BODY BlockBytes block_bytes(const uint8_t* p) {
    uint64_t high = 0, above_short = 0;
    for (int i = 0; i < block_size; ++i) {
        high |= static_cast<uint64_t>((p[i] & 0xC0) == 0xC0) << i;
        above_short |= static_cast<uint64_t>(p[i] > 0xC0 + short_run) << i;
    }
    return {high, above_short};
}
#endif

#if PCX_AVX2_TOO
// The same, 32 bytes a step; only the AVX2 loops call it.
PCX_FOR_AVX2 inline BlockBytes block_bytes_avx2(const uint8_t* p) {
    const __m256i top = _mm256_set1_epi8(static_cast<char>(0xC0));
    const __m256i above = _mm256_set1_epi8(static_cast<char>(0xC0 + short_run + 1));
    uint64_t high = 0, above_short = 0;
    for (int k = 0; k < 2; ++k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
        const __m256i is_high = _mm256_cmpeq_epi8(_mm256_and_si256(v, top), top);
        const __m256i is_above = _mm256_cmpeq_epi8(_mm256_max_epu8(v, above), v);
        high |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(is_high)))
                << (32 * k);
        above_short |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(is_above)))
                       << (32 * k);
    }
    return {high, above_short};
}
#endif

// Of the high bytes of a block, the run headers. The block must begin with
// a token (no run header waiting for its value byte); then in every
// stretch of high bytes the first is a header, the second its value, the
// third a header again, and so on: the headers are the bits of each
// stretch with the parity of its first bit. Adding the first bits of the
// stretches that start at even positions carries through those stretches
// and clears them, which tells them from the others.
//
// With 8 bytes 41 C1 C5 C2 C2 10 C3 C3 (bit i for byte i, written from
// bit 7 down to bit 0):
//   high               11011110  stretches at bits 1-4 and 6-7
//   firsts             01000010  their first bits, 1 and 6
//   firsts & even      01000000  the one at an even position
//   high + that      1 00011110  the carry clears bits 6-7
//   from_even          11000000  high & ~sum: the stretch that starts even
//   headers            01001010  bits 6 (even) and 1, 3 (odd): C1, C2, C3
PCX_LOOP_BODY uint64_t run_headers(uint64_t high) {
    constexpr uint64_t even = 0x5555555555555555ull;
    const uint64_t firsts = high & ~(high << 1);
    const uint64_t from_even = high & ~(high + (firsts & even));
    return (from_even & even) | (high & ~from_even & ~even);
}

// Whether every run of the block is at most short_run long and every
// stretch of literals at most short_literals.
PCX_LOOP_BODY bool is_short_block(const BlockBytes& bytes, uint64_t headers) {
    static_assert(short_literals == 16, "the shifts below find 17 literals in a row");
    const uint64_t literals = ~(headers | (headers << 1));
    uint64_t in_a_row = literals & (literals >> 1);  // bit i: literals i to i + 1
    in_a_row &= in_a_row >> 2;                       // i to i + 3
    in_a_row &= in_a_row >> 4;                       // i to i + 7
    in_a_row &= in_a_row >> 8;                       // i to i + 15
    in_a_row &= literals >> 16;                      // i to i + 16
    return (in_a_row | (headers & bytes.above_short)) == 0;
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

// Where a block ends: 64 bytes on, or 65 when its last byte is a header.
PCX_LOOP_BODY const uint8_t* block_end(const uint8_t* block, const uint8_t* literals) {
    return literals > block + block_size ? literals : block + block_size;
}

// Decodes the block into out, which it moves on; needs block_reach bytes
// of input and block_room bytes of room. Returns where the next block
// begins.
PCX_LOOP_BODY const uint8_t* decode_block(const uint8_t* block, uint8_t*& out, uint64_t headers) {
    const uint8_t* literals = block;  // the literals not yet copied begin here
    for (; headers; headers &= headers - 1) {
        const uint8_t* header = block + __builtin_ctzll(headers);
        out = copy_literals(out, literals, static_cast<size_t>(header - literals));
        out = fill_run(out, header[1], header[0] & 0x3F);
        literals = header + 2;
    }
    if (literals < block + block_size)
        out = copy_literals(out, literals, static_cast<size_t>(block + block_size - literals));
    return block_end(block, literals);
}

// Decodes the short block into out, as decode_block does. Each token
// costs one 8-byte store of its run and one 16-byte copy of the literals
// behind it, at places that follow from the header's place in the block
// and from how far output has drifted from input: each run moves it by
// its length less the two bytes it takes. Needs block_reach bytes of
// input and short_room bytes of room.
PCX_LOOP_BODY const uint8_t* decode_short_block(const uint8_t* block, uint8_t*& out,
                                                uint64_t headers) {
    const ptrdiff_t taken = block_size + static_cast<ptrdiff_t>(headers >> 63);
    // The literal block[i] goes to the address shifted + i. (An integer:
    // the shifted address itself may lie before out.)
    uintptr_t shifted = reinterpret_cast<uintptr_t>(out);
    memcpy(out, block, short_literals);  // the literals before the first header
    for (; headers; headers &= headers - 1) {
        const size_t at = static_cast<size_t>(__builtin_ctzll(headers));
        const uint64_t run = block[at + 1] * 0x0101010101010101ull;
        memcpy(reinterpret_cast<uint8_t*>(shifted + at), &run, short_run);
        shifted += static_cast<uintptr_t>(block[at] & 0x3F) - 2;
        memcpy(reinterpret_cast<uint8_t*>(shifted + at + 2), block + at + 2, short_literals);
    }
    out = reinterpret_cast<uint8_t*>(shifted + static_cast<uintptr_t>(taken));
    return block + taken;
}

// The sum of the run lengths of the block at p: the low six bits of its
// header bytes, picked out by a byte mask made from the header bits.
#if defined(__SSE2__)
PCX_LOOP_BODY size_t run_lengths(const uint8_t* p, uint64_t headers) {
    const __m128i bit_of_byte = _mm_set1_epi64x(0x8040201008040201ll);  // byte i: bit i % 8
    const __m128i length_bits = _mm_set1_epi8(0x3F);
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    for (int k = 0; k < 4; ++k) {
        const uint64_t bits = headers >> (16 * k);
        constexpr uint64_t every_byte = 0x0101010101010101ull;
        const __m128i spread =
            _mm_set_epi64x(static_cast<long long>(((bits >> 8) & 0xFF) * every_byte),
                           static_cast<long long>((bits & 0xFF) * every_byte));
        const __m128i is_header = _mm_cmpeq_epi8(_mm_and_si128(spread, bit_of_byte), bit_of_byte);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i lengths = _mm_and_si128(v, _mm_and_si128(is_header, length_bits));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(lengths, zero));
    }
    return static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}
#else
PCX_LOOP_BODY size_t run_lengths(const uint8_t* p, uint64_t headers) {
    size_t length = 0;
    for (uint64_t h = headers; h; h &= h - 1) length += p[__builtin_ctzll(h)] & 0x3F;
    return length;
}
#endif

#if PCX_AVX2_TOO
// The same, 32 bytes a step; only the AVX2 loops call it.
PCX_FOR_AVX2 inline size_t run_lengths_avx2(const uint8_t* p, uint64_t headers) {
    // Byte i of a 32-bit mask's byte spread picks its bit: bytes 0-7 from
    // the mask's first byte, 8-15 from its second, and so on.
    const __m256i which_byte = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                                2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit_of_byte = _mm256_set1_epi64x(0x8040201008040201ll);
    const __m256i length_bits = _mm256_set1_epi8(0x3F);
    const __m256i zero = _mm256_setzero_si256();
    __m256i sums = zero;
    for (int k = 0; k < 2; ++k) {
        const int bits = static_cast<int>(static_cast<uint32_t>(headers >> (32 * k)));
        const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32(bits), which_byte);
        const __m256i is_header =
            _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit_of_byte), bit_of_byte);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
        const __m256i lengths = _mm256_and_si256(v, _mm256_and_si256(is_header, length_bits));
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(lengths, zero));
    }
    const __m128i half =
        _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<size_t>(_mm_cvtsi128_si64(half)) +
           static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
}
#endif

// The length a block decodes to, from the sum of its run lengths: every
// byte but the headers and their value bytes is a literal, and a header in
// the last byte has its value behind the block.
PCX_LOOP_BODY size_t block_length(size_t run_lengths, uint64_t headers) {
    const int runs = __builtin_popcountll(headers);
    const int last = static_cast<int>(headers >> 63);
    return run_lengths + static_cast<size_t>(block_size - 2 * runs + last);
}

// Whether the last token of the block at p is a run of zero: a header in
// byte 62 (its value in 63) or in byte 63 (its value behind the block).
PCX_LOOP_BODY bool ends_in_empty_run(const uint8_t* p, uint64_t headers) {
    const uint64_t last_two = headers >> 62;
    if (last_two == 0) return false;
    return (p[last_two & 2 ? 63 : 62] & 0x3F) == 0;
}

// --- the two builds, and decoding a stretch of blocks ---

template <bool avx2>
PCX_LOOP_BODY BlockBytes bytes_of_block(const uint8_t* p) {
#if PCX_AVX2_TOO
    if constexpr (avx2) return block_bytes_avx2(p);
#endif
    return block_bytes(p);
}

template <bool avx2>
PCX_LOOP_BODY size_t run_lengths_of_block(const uint8_t* p, uint64_t headers) {
#if PCX_AVX2_TOO
    if constexpr (avx2) return run_lengths_avx2(p, headers);
#endif
    return run_lengths(p, headers);
}

// Decodes whole blocks into out while the window holds them and the
// request has room for them (the token rule: room for a block's most
// output, so it is never full after one). Returns where out got to.
// (The window's ends are held in locals: stores through out could
// change s for all the compiler knows.)
template <bool avx2>
PCX_LOOP_BODY uint8_t* decode_blocks(PcxSource& s, uint8_t* out, size_t left) {
    const uint8_t* next = s.next;
    const uint8_t* const end = s.end;
    uint8_t* const last = out + left;  // one past the request's last byte
    while (end - next >= block_reach) {
        const ptrdiff_t room = last - out;
        if (room < short_room) break;
        const BlockBytes bytes = bytes_of_block<avx2>(next);
        const uint64_t headers = run_headers(bytes.high);
        if (is_short_block(bytes, headers)) {
            next = decode_short_block(next, out, headers);
        } else {
            if (room < block_room) break;
            next = decode_block(next, out, headers);
        }
    }
    s.next = next;
    return out;
}

// Passes over whole blocks while the window holds them and the token rule
// lets the request take them whole. Returns the bytes they decode to.
template <bool avx2>
PCX_LOOP_BODY size_t pass_over_blocks(PcxSource& s, size_t left) {
    const size_t wanted = left;
    const uint8_t* next = s.next;
    const uint8_t* const end = s.end;
    while (end - next >= block_reach) {
        const uint64_t headers = run_headers(bytes_of_block<avx2>(next).high);
        const size_t length = block_length(run_lengths_of_block<avx2>(next, headers), headers);
        if (length > left || (length == left && ends_in_empty_run(next, headers))) break;
        left -= length;
        next += block_size + static_cast<ptrdiff_t>(headers >> 63);
    }
    s.next = next;
    return wanted - left;
}

}  // namespace
