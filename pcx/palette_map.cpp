/*
 * Two ImageWriter layers between a reader and a target writer. The palette map turns any image,
 * indexed, grey or colour, with or without alpha, into 8-bit indices of a target palette: rows are
 * converted into a batch buffer and passed on, colours are found by exact match in an
 * open-addressing hash of the palette, and missing ones are counted and, with nearest set,
 * replaced through a cache of nearest-entry searches; map_finish fails the conversion when colours
 * were missing and nearest is off. The recolour layer passes an indexed image through with only
 * its palette replaced and refuses any other. Calls run begin, then set_palette for an indexed
 * image, optional transparency, rows and finish.
 */
#include "pcx/palette_map.h"

#include <cstring>

#include "imagelib/kestrix.h"

namespace {

// A direct-mapped cache: a slot keeps only the last colour hashed to it, so a collision replaces
// the older answer and never gives a wrong one.
constexpr int nearest_cache_slots = 1 << 16;
// Rows are batched so that one call to the target carries about 64 KiB of indices.
constexpr size_t out_batch_bytes = size_t{64} << 10;

PaletteMapState& map_state(void* state) {
    return *static_cast<PaletteMapState*>(state);
}

uint32_t rgb_of(const uint8_t* samples) {
    return uint32_t{samples[0]} << 16 | uint32_t{samples[1]} << 8 | samples[2];
}

// Keeps the product's bits from 16 up and masks them, so slots must be a power of two.
int hash_slot(uint32_t rgb, int slots) {
    return static_cast<int>((rgb * 2654435761u) >> 16) & (slots - 1);
}

// The lowest index whose entry is rgb, or -1.
int lowest_index(const PaletteMapState& s, uint32_t rgb) {
    // Keys are stored as rgb + 1, so 0 marks an empty slot and black is still a key; rgb is at
    // most 0xFFFFFF, so rgb + 1 never wraps to 0. The probe stops at the colour's key or the first
    // empty slot.
    for (int slot = hash_slot(rgb, palette_map_hash_slots);;
         slot = (slot + 1) & (palette_map_hash_slots - 1)) {
        if (s.slot_key[slot] == 0) return -1;
        if (s.slot_key[slot] == rgb + 1) return s.slot_index[slot];
    }
}

// Squared distance in RGB; on a tie the lower index stays, since only a strictly smaller distance
// replaces best. With no colours it returns 0.
int nearest_entry(const PaletteMapState& s, uint32_t rgb) {
    const int r = static_cast<int>(rgb >> 16), g = static_cast<int>(rgb >> 8 & 0xFF),
              b = static_cast<int>(rgb & 0xFF);
    int best = 0;
    int best_distance = 1 << 30;
    for (int k = 0; k < s.colours; ++k) {
        const int dr = s.palette[3 * k] - r, dg = s.palette[3 * k + 1] - g,
                  db = s.palette[3 * k + 2] - b;
        const int distance = dr * dr + dg * dg + db * db;
        if (distance < best_distance) {
            best_distance = distance;
            best = k;
        }
    }
    return best;
}

int cached_nearest(PaletteMapState& s, uint32_t rgb) {
    // Allocated on first use only, so an image with no missing colour never allocates the cache;
    // zeroed keys mean empty, since no key rgb + 1 is 0.
    if (s.nearest_key == nullptr) {
        s.nearest_key =
            static_cast<uint32_t*>(pm_allocrow(nearest_cache_slots, sizeof(uint32_t)));
        s.nearest_index = static_cast<uint8_t*>(pm_allocrow(nearest_cache_slots, 1));
        memset(s.nearest_key, 0, nearest_cache_slots * sizeof(uint32_t));
    }
    const int slot = hash_slot(rgb, nearest_cache_slots);
    if (s.nearest_key[slot] != rgb + 1) {
        s.nearest_key[slot] = rgb + 1;
        s.nearest_index[slot] = static_cast<uint8_t>(nearest_entry(s, rgb));
    }
    return s.nearest_index[slot];
}

void note_missing(PaletteMapState& s, int x, int y, uint32_t rgb) {
    // Only the first missing pixel's place and colour are kept, for the message; missing counts
    // every pixel, not every distinct colour.
    if (s.missing++ == 0) {
        s.first_x = x;
        s.first_y = y;
        s.first_rgb = rgb;
    }
}

// The index of a pixel of colour rgb at (x, y) that is not transparent,
// given the index by the lowest-index rule or -1.
uint8_t index_for(PaletteMapState& s, int x, int y, uint32_t rgb, int lowest) {
    // With an original of the same size, its index at the same place wins when that entry has
    // exactly this colour, so an original's choice among duplicate entries survives. Otherwise the
    // exact match is taken; failing that, the pixel is missing and gets its nearest entry with
    // nearest set, or 0 otherwise, which map_finish turns into a failure.
    const PaletteMapSettings& set = s.settings;
    if (s.original) {
        const uint8_t o = s.original[static_cast<size_t>(y) * static_cast<size_t>(s.width) +
                                     static_cast<size_t>(x)];
        if (o < s.colours && s.target_rgb[o] == rgb) return o;
    }
    if (lowest >= 0) return static_cast<uint8_t>(lowest);
    note_missing(s, x, y, rgb);
    return set.nearest ? static_cast<uint8_t>(cached_nearest(s, rgb)) : 0;
}

// Rebuilds the hash from nothing: for a colour at entries 3 and 7, entry 7's probe meets entry 3's
// key and leaves it, so lookups give 3, while target_rgb still holds both.
void set_target_palette(PaletteMapState& s, const uint8_t* samples, int colours) {
    memcpy(s.palette, samples, 3 * static_cast<size_t>(colours));
    s.colours = colours;
    memset(s.slot_key, 0, sizeof s.slot_key);
    for (int k = 0; k < colours; ++k) {
        const uint32_t rgb = rgb_of(samples + 3 * k);
        s.target_rgb[k] = rgb;
        int slot = hash_slot(rgb, palette_map_hash_slots);
        while (s.slot_key[slot] != 0 && s.slot_key[slot] != rgb + 1)
            slot = (slot + 1) & (palette_map_hash_slots - 1);
        if (s.slot_key[slot] == 0) {  // an earlier entry of the colour keeps it
            s.slot_key[slot] = rgb + 1;
            s.slot_index[slot] = static_cast<uint8_t>(k);
        }
    }
    if (s.settings.transparent >= colours)
        pm_error("--transparent=%d names no entry of the palette, which has %d",
                 s.settings.transparent, colours);
}

void start_target(PaletteMapState& s) {
    const ImageWriter& t = s.target;
    t.begin_indexed(t.state, s.width, s.height, 8);
    t.set_palette(t.state, s.palette, s.colours);
    s.out_rows = 1;
    // out_rows is the number of rows that fit in 64 KiB: width 1000 gives 65. It is capped at the
    // height, and kept at 1 or more for a zero width or height.
    if (s.width > 0 && static_cast<size_t>(s.width) < out_batch_bytes)
        s.out_rows = static_cast<int>(out_batch_bytes / static_cast<size_t>(s.width));
    if (s.out_rows > s.height) s.out_rows = s.height > 0 ? s.height : 1;
    s.out = static_cast<uint8_t*>(pm_allocrow(s.out_rows, s.width > 0 ? s.width : 1));
    s.started = true;
}

// The original's indices are used only when the image has exactly the original's size, taken as
// given or read through the callback. A grey or colour image has no palette of its own, so a given
// one is required and the target starts at once.
void begin(PaletteMapState& s, int width, int height, int bit_depth, bool grey, bool alpha) {
    s.width = width;
    s.height = height;
    s.bit_depth = bit_depth;
    s.grey = grey;
    s.alpha = alpha;
    const PaletteMapSettings& set = s.settings;
    if (set.original_width == width && set.original_height == height)
        s.original = set.original               ? set.original
                     : set.read_original_indices ? set.read_original_indices(set.original_context)
                                                 : nullptr;
    if (bit_depth > 0) return;  // the target begins once the image's palette is known
    if (s.settings.palette == nullptr)
        pm_error("--transparent writes the index of a palette, and this image has none: "
                 "give the palette (--palette or --like)");
    set_target_palette(s, s.settings.palette, s.settings.colours);
    start_target(s);
}

void map_begin_indexed(void* state, int width, int height, int bit_depth) {
    if (bit_depth != 1 && bit_depth != 2 && bit_depth != 4 && bit_depth != 8)
        pm_error("invalid bit depth %d for palette indices", bit_depth);
    begin(map_state(state), width, height, bit_depth, false, false);
}

void map_begin_colour(void* state, int width, int height, bool alpha) {
    begin(map_state(state), width, height, 0, false, alpha);
}

void map_begin_grey(void* state, int width, int height, bool alpha) {
    begin(map_state(state), width, height, 0, true, alpha);
}

// Each entry of the image's palette on the target's, now that both and
// the image's alpha are known: before the first row.
void settle_entries(PaletteMapState& s) {
    // same_palette holds when each source entry equals the target entry of the same index, such as
    // a 16-colour image on a 256-entry target whose first 16 entries match; indices then pass
    // through. An entry with alpha 0 goes to the transparent index when one is set; others get
    // their lowest exact match, or are marked missing.
    s.settled = true;
    const int transparent = s.settings.transparent;
    s.same_palette = s.source_colours <= s.colours;
    for (int k = 0; k < s.source_colours && s.same_palette; ++k)
        s.same_palette = s.target_rgb[k] == s.source_rgb[k];
    for (int k = 0; k < s.source_colours; ++k) {
        const bool clear = transparent >= 0 && s.source_alpha[k] == 0;
        const int index = clear ? transparent : s.same_palette ? k : lowest_index(s, s.source_rgb[k]);
        s.source_missing[k] = index < 0;
        s.source_index[k] = static_cast<uint8_t>(index < 0 ? 0 : index);
    }
}

void map_set_palette(void* state, const uint8_t* samples, int colours) {
    PaletteMapState& s = map_state(state);
    // The limit is 1 << bit_depth: 2 colours for 1-bit indices, 256 for 8-bit.
    if (colours < 1 || colours > 1 << s.bit_depth)
        pm_error("invalid palette of %d colours for %d-bit indices", colours, s.bit_depth);
    s.source_colours = colours;
    for (int k = 0; k < colours; ++k) {
        s.source_rgb[k] = rgb_of(samples + 3 * k);
        // Every entry starts opaque, for map_set_transparency to lower; that has to come after
        // this call, which resets alpha.
        s.source_alpha[k] = 255;
    }
    // Without a given palette the image's own becomes the target, so each entry matches itself.
    if (s.settings.palette)
        set_target_palette(s, s.settings.palette, s.settings.colours);
    else
        set_target_palette(s, samples, colours);
    start_target(s);
}

void map_set_transparency(void* state, const uint8_t* alpha, int count) {
    PaletteMapState& s = map_state(state);
    // Entries beyond the image's palette are ignored.
    for (int k = 0; k < count && k < s.source_colours; ++k) s.source_alpha[k] = alpha[k];
}

// One indexed row into out.
void map_indexed_row(PaletteMapState& s, const uint8_t* row, int y, uint8_t* out) {
    const int depth = s.bit_depth;
    const int per_byte = 8 / depth;
    const unsigned mask = (1u << depth) - 1;
    const bool like = s.original != nullptr;
    for (int x = 0; x < s.width; ++x) {
        // Pixels are packed from the high bits: with depth 2, pixel 0 is bits 7-6 of byte 0 (shift
        // 6), and pixel 5 bits 5-4 of byte 1 (shift 4).
        const int shift = 8 - depth * (x % per_byte + 1);
        int k = static_cast<int>((row[x / per_byte] >> shift) & mask);
        if (k >= s.source_colours) k = 0;  // the reader's palette covers every index it hands over
        if (s.same_palette) {
            out[x] = s.source_index[k];
            continue;
        }
        const bool clear = s.settings.transparent >= 0 && s.source_alpha[k] == 0;
        // The settled index is final for a transparent pixel, and for a matched one when no
        // original can override it; only a missing entry, or any pixel under an original, goes
        // through index_for.
        if (clear || (!like && !s.source_missing[k])) {
            out[x] = s.source_index[k];
            continue;
        }
        out[x] = index_for(s, x, y, s.source_rgb[k], s.source_missing[k] ? -1 : s.source_index[k]);
    }
}

// One grey or colour row into out.
void map_sample_row(PaletteMapState& s, const uint8_t* row, int y, uint8_t* out) {
    // Alpha is the last sample of each pixel, and a grey sample becomes equal red, green and blue.
    const int channels = (s.grey ? 1 : 3) + (s.alpha ? 1 : 0);
    const bool transparent = s.settings.transparent >= 0 && s.alpha;
    // The last colour's lookup is kept, so a run of one colour probes the hash once; 0xFFFFFFFF is
    // no colour, which forces the first lookup.
    uint32_t last_rgb = 0xFFFFFFFF;
    int last_lowest = -1;
    for (int x = 0; x < s.width; ++x) {
        const uint8_t* pixel = row + static_cast<size_t>(x) * static_cast<size_t>(channels);
        if (transparent && pixel[channels - 1] == 0) {
            out[x] = static_cast<uint8_t>(s.settings.transparent);
            continue;
        }
        const uint32_t rgb = s.grey ? uint32_t{pixel[0]} * 0x010101u : rgb_of(pixel);
        if (rgb != last_rgb) {
            last_rgb = rgb;
            last_lowest = lowest_index(s, rgb);
        }
        out[x] = index_for(s, x, y, rgb, last_lowest);
    }
}

void map_write_rows(void* state, uint8_t* rows, int count, size_t stride) {
    PaletteMapState& s = map_state(state);
    if (!s.started) pm_error("image rows before the image's palette");
    // Settling waits for the first rows so that transparency given after set_palette is seen.
    if (!s.settled && s.bit_depth > 0) settle_entries(s);
    s.settled = true;
    if (count > s.height - s.rows_done) pm_error("more rows than the image has");
    for (int done = 0; done < count;) {
        const int batch = count - done < s.out_rows ? count - done : s.out_rows;
        for (int r = 0; r < batch; ++r) {
            const uint8_t* row = rows + static_cast<size_t>(done + r) * stride;
            uint8_t* out = s.out + static_cast<size_t>(r) * static_cast<size_t>(s.width);
            if (s.bit_depth > 0)
                map_indexed_row(s, row, s.rows_done + r, out);
            else
                map_sample_row(s, row, s.rows_done + r, out);
        }
        // An image that will fail gets no more rows.
        if (s.missing == 0 || s.settings.nearest)
            s.target.write_rows(s.target.state, s.out, batch, static_cast<size_t>(s.width));
        done += batch;
        s.rows_done += batch;
    }
}

void map_finish(void* state) {
    PaletteMapState& s = map_state(state);
    if (!s.started) pm_error("an indexed image without its palette");
    // With nearest set, missing colours only warn; the batch buffer is freed before the target
    // finishes.
    if (s.missing > 0) {
        const char* const pixels = s.missing == 1 ? "pixel has a colour" : "pixels have colours";
        if (!s.settings.nearest)
            pm_error("%llu %s that the palette does not hold, the first at (%d, %d): "
                     "red %u, green %u, blue %u (--nearest maps such colours to the nearest "
                     "entry)",
                     s.missing, pixels, s.first_x, s.first_y, s.first_rgb >> 16,
                     s.first_rgb >> 8 & 0xFF, s.first_rgb & 0xFF);
        pm_message("warning - %llu %s that the palette does not hold, the first at (%d, %d): "
                   "mapped to the nearest entry",
                   s.missing, pixels, s.first_x, s.first_y);
    }
    pm_freerow(s.out);
    s.out = nullptr;
    s.target.finish(s.target.state);
}

// --- recolouring ---

PaletteRecolourState& recolour_state(void* state) {
    return *static_cast<PaletteRecolourState*>(state);
}

void recolour_begin_indexed(void* state, int width, int height, int bit_depth) {
    const ImageWriter& t = recolour_state(state).target;
    t.begin_indexed(t.state, width, height, bit_depth);
}

void recolour_set_palette(void* state, const uint8_t* samples, int colours) {
    PaletteRecolourState& s = recolour_state(state);
    const PaletteRecolourSettings& set = s.settings;
    // A given palette replaces the image's and needs at least as many entries; only as many as the
    // image has are written, so a 256-entry file on a 16-colour image gives its first 16.
    if (set.palette) {
        if (set.colours < colours)
            pm_error("palette file '%s' has %d entries, and the image's palette %d: "
                     "it needs as many",
                     set.palette_name, set.colours, colours);
        samples = set.palette;
    }
    if (set.transparent >= colours)
        pm_error("--transparent=%d names no entry of the image's palette, which has %d",
                 set.transparent, colours);
    const ImageWriter& t = s.target;
    t.set_palette(t.state, samples, colours);
}

// Only an image of palette indices can be recoloured.
[[noreturn]] void refuse_unpaletted(const PaletteRecolourSettings& set) {
    if (set.palette)
        pm_error("--palette recolours an image of palette indices, and this image has none");
    pm_error("--transparent makes an index transparent, and this image has no palette");
}

void recolour_begin_colour(void* state, int, int, bool) {
    refuse_unpaletted(recolour_state(state).settings);
}

void recolour_begin_grey(void* state, int, int, bool) {
    refuse_unpaletted(recolour_state(state).settings);
}

void recolour_write_rows(void* state, uint8_t* rows, int count, size_t stride) {
    const ImageWriter& t = recolour_state(state).target;
    // Rows pass to the target untouched.
    t.write_rows(t.state, rows, count, stride);
}

void recolour_finish(void* state) {
    const ImageWriter& t = recolour_state(state).target;
    t.finish(t.state);
}

}  // namespace

ImageWriter palette_map_writer(PaletteMapState* state, const ImageWriter& target,
                               const PaletteMapSettings& settings) {
    // The whole state is zeroed first: counters, flags and the cache and buffer pointers all start
    // at zero or null, which the functions above rely on. The returned writer points at state,
    // which has to outlive its use.
    memset(state, 0, sizeof *state);
    state->target = target;
    state->settings = settings;
    return ImageWriter{state,          map_begin_indexed, map_set_palette, map_begin_colour,
                       map_write_rows, map_finish,        map_begin_grey,  map_set_transparency};
}

ImageWriter palette_recolour_writer(PaletteRecolourState* state, const ImageWriter& target,
                                    const PaletteRecolourSettings& settings) {
    // Only the target and the settings are set; the transparency slot of the returned writer is
    // null.
    state->target = target;
    state->settings = settings;
    return ImageWriter{state,
                       recolour_begin_indexed,
                       recolour_set_palette,
                       recolour_begin_colour,
                       recolour_write_rows,
                       recolour_finish,
                       recolour_begin_grey,
                       nullptr};
}
