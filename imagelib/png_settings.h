// How the PNG encoder compresses each kind of image at each setting: the
// one place where these are chosen (doc/png-compression.md has the
// measurements behind them).
#pragma once

#include <zlib.h>

#include <cstddef>

namespace png_encoding {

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
inline constexpr CompressionSettings compression_settings[2][kind_count] = {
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

inline constexpr Tries compression_tries[2] = {
    /* fast */ {2, {{filter_none, 7, Z_DEFAULT_STRATEGY, 0}, {filter_each_row, 7, Z_FILTERED, 0}}},
    /* small */ {6,
                 {{filter_none, 7, Z_DEFAULT_STRATEGY, 0},
                  {filter_each_row, 7, Z_FILTERED, 0},
                  {filter_none, 9, Z_DEFAULT_STRATEGY, 0},
                  {filter_each_row, 9, Z_FILTERED, 0},
                  {filter_none, 6, Z_DEFAULT_STRATEGY, 0},
                  {filter_none, 9, Z_DEFAULT_STRATEGY, 5}}},
};

}  // namespace png_encoding
