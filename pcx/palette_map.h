// Putting an image on a given palette: image writers that stand between
// a reader and the writer of the output (imagelib/image_writer.h) and
// change what the reader hands over on the way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagelib/image_writer.h"

// --- mapping onto a palette, for an indexed output ---
//
// The reader may hand over an indexed, grey or colour image, with or
// without alpha; the target gets 8-bit index rows on the palette:
//   - an indexed image whose palette is the target's, entry for entry (a
//     palette of fewer entries: those), keeps its indices;
//   - otherwise each pixel takes an index whose entry has its colour:
//     with an original image of the same size, the original's index at
//     its position when that entry has the colour, else the lowest index
//     with the colour;
//   - a colour that no entry has takes the nearest entry (the smallest
//     squared distance in red, green and blue, the lowest index among
//     equals) when nearest is set, with one warning for all of them;
//     otherwise the image fails at finish, with the number of such pixels
//     and the position of the first;
//   - with a transparent index, a pixel of alpha 0 takes it.
// Rows go to the target as they come, until a colour is missing without
// nearest: from then on none, since the image fails.
struct PaletteMapSettings {
    // colours entries of red, green and blue; null for the image's own
    // palette (an indexed image only: for the transparent index alone).
    const uint8_t* palette;
    int colours;
    bool nearest;
    int transparent;  // the index pixels of alpha 0 take, or -1
    // The original's indices, one byte a pixel, row after row, of
    // original_width x original_height; null for none, or for indices
    // that read_original_indices(original_context) returns when an image
    // of that size begins (and only then).
    const uint8_t* original;
    int original_width;
    int original_height;
    const uint8_t* (*read_original_indices)(void* context);
    void* original_context;
};

constexpr int palette_map_hash_slots = 512;  // twice the most entries a palette has

// The state of a mapping writer; its fields are the writer's own.
struct PaletteMapState {
    ImageWriter target;
    PaletteMapSettings settings;
    int width;
    int height;
    int bit_depth;  // of an indexed image; 0 for grey and colour
    bool grey;
    bool alpha;
    bool started;  // the target has begun
    bool settled;   // an indexed image's entries are placed on the target's palette
    bool same_palette;  // an indexed image's palette is the target's: its indices are kept
    const uint8_t* original;  // the original's indices, for an image of its size; else null
    int rows_done;
    uint8_t palette[256 * 3];  // the target's, once known
    int colours;
    // An indexed image's palette and alpha, as 0xRRGGBB, and each entry's index on
    // the target's palette (by the lowest-index rule, or the nearest).
    uint32_t source_rgb[256];
    uint8_t source_alpha[256];
    uint8_t source_index[256];
    bool source_missing[256];
    int source_colours;
    uint32_t target_rgb[256];
    // The target's colours: each slot 0xRRGGBB plus 1 and its lowest
    // index; 0 is an empty slot.
    uint32_t slot_key[palette_map_hash_slots];
    uint8_t slot_index[palette_map_hash_slots];
    // Colours found missing and the entry nearest each, once computed:
    // a cache from the row memory, allocated when first needed.
    uint32_t* nearest_key;
    uint8_t* nearest_index;
    uint8_t* out;  // index rows for the target
    int out_rows;
    unsigned long long missing;  // pixels of colours no entry has
    int first_x, first_y;
    uint32_t first_rgb;
};

// A writer that maps onto settings' palette and hands the result to
// target. state lives as long as the writer is used.
ImageWriter palette_map_writer(PaletteMapState* state, const ImageWriter& target,
                               const PaletteMapSettings& settings);

// --- recolouring, for any output ---
//
// An indexed image keeps its indices and takes the palette given in place
// of its own, as a game shows it with another palette: entry k becomes the
// given palette's entry k. A palette of fewer entries than the image's
// fails the image; a grey or colour image fails, having no palette. A
// transparent index, which the target makes transparent itself, must be
// an entry of the image's palette.
struct PaletteRecolourSettings {
    const uint8_t* palette;  // colours entries; null: the image's own
    int colours;
    const char* palette_name;  // for messages
    int transparent;           // or -1
};

struct PaletteRecolourState {
    ImageWriter target;
    PaletteRecolourSettings settings;
};

ImageWriter palette_recolour_writer(PaletteRecolourState* state, const ImageWriter& target,
                                    const PaletteRecolourSettings& settings);
