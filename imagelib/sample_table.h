// Palette indices to samples through a table: for each index byte the
// samples of the pixels it holds, in entries as narrow as they can be, so
// that an index is scaled in the address and a step is one store.
//
// A step's store is a whole entry. Without alpha an entry is wider than
// the samples it holds (4 bytes for a pixel's 3, 8 for two pixels' 6, 16
// for four pixels' 12), and its store runs past them into the next step's
// bytes, which are written after it. Whole steps of a row therefore need
// room behind the row (sample_table_slack); sample_table_row_exact writes
// not a byte past the row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// With 8 bits an entry is one pixel, with 4 bits two, with 2 bits four.
// With 1 bit, a byte is looked up a half at a time, so that the entries
// stay 16 bytes: entries 0 to 15 hold the four pixels of each half byte.
union SampleTable {
    uint8_t one[256][4];    // 8 bits
    uint8_t two[256][8];    // 4 bits
    uint8_t four[256][16];  // 2 bits, and 1 bit a half byte at a time
};

// The most bytes that whole steps write past a row's samples: the last
// index byte's steps with 1 bit per index may stand for up to 7 pixels
// behind the row (21 bytes), and its second store runs 4 bytes further.
constexpr size_t sample_table_slack = 25;

// The table for depth-bit indices (1, 2, 4 or 8) into palette, colours
// entries of red, green and blue (colours at most 2 to the power of
// depth); with alpha every pixel gets a fourth sample, 255. The samples
// of indices from colours on are zero.
inline void sample_table_fill(SampleTable* table, const uint8_t* palette, int colours,
                              int depth, bool alpha) {
    const size_t pixel = alpha ? 4 : 3;
    uint8_t samples[256][4] = {};
    for (int i = 0; i < colours; ++i) {
        memcpy(samples[i], palette + 3 * i, 3);
        samples[i][3] = 255;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(table);
    const int pixels = depth == 1 ? 4 : 8 / depth;
    const int entries = depth == 1 ? 16 : 256;
    const size_t entry_bytes = depth == 8 ? 4 : depth == 4 ? 8 : 16;
    const unsigned mask = (1u << depth) - 1;
    memset(bytes, 0, entries * entry_bytes);
    for (int entry = 0; entry < entries; ++entry) {
        for (int k = 0; k < pixels; ++k) {
            const unsigned index =
                (static_cast<unsigned>(entry) >> (depth * (pixels - 1 - k))) & mask;
            memcpy(bytes + entry * entry_bytes + pixel * k, samples[index], pixel);
        }
    }
}

// Samples of the pixels of the first `count` index bytes of a row, each
// byte's in whole steps: up to sample_table_slack bytes are written past
// the 8 / depth * count pixels.
template <int depth, bool alpha>
inline void sample_table_steps(const SampleTable& table, const uint8_t* indices, size_t count,
                               uint8_t* out) {
    constexpr size_t pixel = alpha ? 4 : 3;
    if (depth == 8) {
        // Eight pixels a step: three instructions each, and the loop's
        // own steps once for all eight.
#pragma GCC unroll 8
        for (size_t i = 0; i < count; ++i) memcpy(out + pixel * i, table.one[indices[i]], 4);
    } else if (depth == 4) {
        for (size_t i = 0; i < count; ++i) memcpy(out + 2 * pixel * i, table.two[indices[i]], 8);
    } else if (depth == 2) {
        for (size_t i = 0; i < count; ++i)
            memcpy(out + 4 * pixel * i, table.four[indices[i]], 16);
    } else {
        for (size_t i = 0; i < count; ++i) {
            memcpy(out + 8 * pixel * i, table.four[indices[i] >> 4], 16);
            memcpy(out + 8 * pixel * i + 4 * pixel, table.four[indices[i] & 15], 16);
        }
    }
}

// A row of width pixels, needing sample_table_slack bytes of room behind it.
template <int depth, bool alpha>
inline void sample_table_row(const SampleTable& table, const uint8_t* indices, int width,
                             uint8_t* out) {
    constexpr size_t per_byte = 8 / depth;
    const size_t count = (static_cast<size_t>(width) + per_byte - 1) / per_byte;
    sample_table_steps<depth, alpha>(table, indices, count, out);
}

// A row of width pixels, written exactly: whole steps as far as their
// stores stay within the row, then the samples of the last pixels copied
// out of their entries.
template <int depth, bool alpha>
inline void sample_table_row_exact(const SampleTable& table, const uint8_t* indices, int width,
                                   uint8_t* out) {
    constexpr size_t pixel = alpha ? 4 : 3;
    constexpr size_t per_byte = 8 / depth;
    constexpr size_t byte_samples = per_byte * pixel;  // of one index byte
    // How far a byte's last store reaches past its own samples.
    constexpr size_t overlap = alpha ? 0 : depth == 8 ? 1 : depth == 4 ? 2 : 4;
    const size_t row_bytes = pixel * static_cast<size_t>(width);
    const size_t whole = row_bytes > overlap ? (row_bytes - overlap) / byte_samples : 0;
    sample_table_steps<depth, alpha>(table, indices, whole, out);
    for (size_t at = whole * byte_samples, i = whole; at < row_bytes; at += byte_samples, ++i) {
        const size_t left = row_bytes - at < byte_samples ? row_bytes - at : byte_samples;
        const uint8_t index = indices[i];
        if (depth == 1) {
            // Two half bytes of four pixels each.
            constexpr size_t half = 4 * pixel;
            memcpy(out + at, table.four[index >> 4], left < half ? left : half);
            if (left > half) memcpy(out + at + half, table.four[index & 15], left - half);
        } else {
            const uint8_t* entry = depth == 8   ? table.one[index]
                                   : depth == 4 ? table.two[index]
                                                : table.four[index];
            memcpy(out + at, entry, left);
        }
    }
}
