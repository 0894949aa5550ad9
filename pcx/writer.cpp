// The PCX writer. What it writes, in this order:
//
//   - the 128-byte header (pcx/header.h): identifier 10, version 5,
//     encoding 1, BitsPerPixel, Xmin Ymin Xmax Ymax, HRes VRes (72 each),
//     the palette of a layout of up to 16 colours (zero otherwise), a
//     reserved zero, Planes, BytesPerLine, PaletteInfo (2 for a grey
//     image, 1 otherwise), zero behind it;
//   - each row as its plane lines, each BytesPerLine bytes: even, and every
//     bit behind the row's last pixel zero. Each plane line is encoded on
//     its own, from its first byte: a run of 2 to 63 equal bytes, or a
//     single byte of 0xC0 or more, is written as 0xC0 + count and the byte;
//     any other byte stands for itself;
//   - with 8 bits in one plane, a byte of 12 and the 256-entry palette.
//
// A written file depends on nothing but the image and the settings. Memory
// is one row, whatever the image's size.
#include "pcx/writer.h"

#include <cstring>

#include "imagelib/kestrix.h"
#include "pcx/pcxconv.h"

const char* const pcx_layout_names[] = {"auto", "1bit", "1bit2", "1bit3", "1bit4", "2bit",
                                        "4bit", "8bit", "rgb",   "rgba",  nullptr};

namespace {

constexpr size_t longest_run = 63;

uint64_t load_word(const uint8_t* at) {
    uint64_t word;
    memcpy(&word, at, sizeof word);
    return word;
}

// How many bytes from at, at most limit, equal at[0]: eight compared at
// once while eight are left, then one at a time.
size_t run_length(const uint8_t* at, size_t limit) {
    size_t count = 0;
    if (limit >= 8) {
        const uint64_t repeated = uint64_t{at[0]} * 0x0101010101010101u;
        while (count + 8 <= limit) {
            const uint64_t differs = load_word(at + count) ^ repeated;
            if (differs != 0) {
                // The lowest differing byte is the first, on a little-endian
                // processor, and the last on a big-endian one.
                const int bit = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                                    ? __builtin_ctzll(differs)
                                    : __builtin_clzll(differs);
                return count + static_cast<size_t>(bit / 8);
            }
            count += 8;
        }
    }
    while (count < limit && at[count] == at[0]) ++count;
    return count;
}

}  // namespace

// Each step takes the run that starts at x (a single byte is a run of
// one) and writes it as the count byte and the value, or as the value
// alone when it is a single byte below 0xC0. Whether the next byte is the
// same is asked first: in a line of short runs, that guess is what the
// processor runs ahead on, where a run length counted from the bytes would
// hold every step up until the bytes are loaded. The step's writes go to
// both bytes every time and the pointer moves by one or two, so that the
// choice costs no branch.
size_t pcx_encode_line(const uint8_t* line, size_t length, uint8_t* out) {
    uint8_t* next = out;
    for (size_t x = 0; x < length;) {
        const uint8_t value = line[x];
        const size_t left = length - x;
        const size_t count = left > 1 && line[x + 1] == value
                                 ? run_length(line + x, left < longest_run ? left : longest_run)
                                 : 1;
        const size_t counted = count > 1 || value >= 0xC0;
        next[0] = static_cast<uint8_t>(0xC0 | count);
        next[counted] = value;
        next += 1 + counted;
        x += count;
    }
    return static_cast<size_t>(next - out);
}

namespace {

struct Shape {
    int bits_per_pixel;
    int planes;
};

// By PcxLayout.
constexpr Shape shapes[] = {{0, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4},
                            {2, 1}, {4, 1}, {8, 1}, {8, 3}, {8, 4}};

// Written once this much is waiting (or one row, if that is more).
constexpr size_t encoded_buffer_bytes = size_t{1} << 16;
constexpr int widest = 65535;
constexpr int highest = 65535;

PcxWriterState& pcx_state(void* state) {
    return *static_cast<PcxWriterState*>(state);
}

const char* layout_name(PcxLayout layout) {
    return pcx_layout_names[static_cast<int>(layout)];
}

bool paletted(PcxLayout layout) {
    return layout >= PcxLayout::bits1 && layout <= PcxLayout::bits8;
}

// The layout asked for: the original's, the settings', or automatic.
PcxLayout requested_layout(const PcxWriterSettings& settings) {
    if (!settings.like) return settings.layout;
    for (int k = 1; k < static_cast<int>(sizeof shapes / sizeof shapes[0]); ++k)
        if (shapes[k].bits_per_pixel == settings.like->bits_per_pixel &&
            shapes[k].planes == settings.like->planes)
            return static_cast<PcxLayout>(k);
    pm_error("the original's layout (%d bits per pixel in %d planes) is not one that is written",
             settings.like->bits_per_pixel, settings.like->planes);
}

void put_short(uint8_t* at, int value) {
    at[0] = static_cast<uint8_t>(value & 0xFF);
    at[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

// Settles the layout, checks that the image fits it, takes the row's
// memory and writes the header.
void settle(PcxWriterState& s, PcxLayout layout) {
    s.layout = layout;
    s.bits_per_pixel = shapes[static_cast<int>(layout)].bits_per_pixel;
    s.planes = shapes[static_cast<int>(layout)].planes;
    if (s.width < 1 || s.height < 1)
        pm_error("an image of %d x %d pixels can't be written as PCX", s.width, s.height);
    const long line_bytes = (static_cast<long>(s.width) * s.bits_per_pixel + 7) / 8;
    const long bytes_per_line = line_bytes + (line_bytes & 1);
    const int widest_here =
        32766 * 8 / s.bits_per_pixel < widest ? 32766 * 8 / s.bits_per_pixel : widest;
    if (s.width > widest_here || bytes_per_line > 32766)
        pm_error("an image %d pixels wide is too wide for PCX in the %s layout (at most %d)",
                 s.width, layout_name(layout), widest_here);
    if (s.height > highest)
        pm_error("an image %d pixels high is too high for PCX (at most %d)", s.height, highest);
    s.bytes_per_line = static_cast<int>(bytes_per_line);

    const PcxLikeFields* like = s.settings.like;
    // Up to 32768 pixels from 0; a wider or higher image starts below 0,
    // since the corners are signed.
    int xmin = s.width > 32768 ? 32768 - s.width : 0;
    int ymin = s.height > 32768 ? 32768 - s.height : 0;
    if (like) {
        xmin = like->xmin;
        ymin = like->ymin;
        if (xmin + s.width - 1 > 32767 || ymin + s.height - 1 > 32767)
            pm_error("an image of %d x %d pixels does not fit at the original's position (%d, %d)",
                     s.width, s.height, xmin, ymin);
    }

    uint8_t header[PCXCONV_HEADER_SIZE] = {};
    header[0] = 0x0A;
    header[1] = static_cast<uint8_t>(like ? like->version : 5);
    header[2] = 1;
    header[3] = static_cast<uint8_t>(s.bits_per_pixel);
    put_short(header + 4, xmin);
    put_short(header + 6, ymin);
    put_short(header + 8, xmin + s.width - 1);
    put_short(header + 10, ymin + s.height - 1);
    put_short(header + 12, like ? like->hres : 72);
    put_short(header + 14, like ? like->vres : 72);
    if (like)
        memcpy(header + 16, like->color_map, 48);
    else if (paletted(layout) && layout != PcxLayout::bits8)
        memcpy(header + 16, s.palette, 48);
    header[65] = static_cast<uint8_t>(s.planes);
    put_short(header + 66, s.bytes_per_line);
    put_short(header + 68, like ? like->palette_info : s.grey ? 2 : 1);
    if (like) {
        put_short(header + 70, like->hscreen_size);
        put_short(header + 72, like->vscreen_size);
    }
    pm_write_output(s.out, header, sizeof header);

    const size_t row_bytes = static_cast<size_t>(s.planes) * static_cast<size_t>(s.bytes_per_line);
    size_t encoded_bytes = 2 * row_bytes;
    if (encoded_bytes < encoded_buffer_bytes) encoded_bytes = encoded_buffer_bytes;
    s.line = static_cast<uint8_t*>(pm_allocrow(static_cast<int>(row_bytes), 1));
    memset(s.line, 0, row_bytes);
    s.indices = static_cast<uint8_t*>(pm_allocrow(s.width, 1));
    s.encoded = static_cast<uint8_t*>(pm_allocrow(static_cast<int>(encoded_bytes), 1));
}

void begin(PcxWriterState& s, int width, int height, int depth, bool grey, bool alpha) {
    s.width = width;
    s.height = height;
    s.depth = depth;
    s.grey = grey;
    s.alpha = alpha;
}

void begin_indexed(void* state, int width, int height, int bit_depth) {
    if (bit_depth != 1 && bit_depth != 2 && bit_depth != 4 && bit_depth != 8)
        pm_error("invalid bit depth %d for palette indices", bit_depth);
    begin(pcx_state(state), width, height, bit_depth, false, false);
}

void set_palette(void* state, const uint8_t* samples, int colours) {
    PcxWriterState& s = pcx_state(state);
    if (colours < 1 || colours > 1 << s.depth)
        pm_error("invalid palette of %d colours for %d-bit indices", colours, s.depth);
    memcpy(s.palette, samples, 3 * static_cast<size_t>(colours));
    s.colours = colours;
    PcxLayout layout = requested_layout(s.settings);
    if (layout == PcxLayout::automatic)
        layout = colours <= 2    ? PcxLayout::bits1
                 : colours <= 16 ? PcxLayout::planes4
                                 : PcxLayout::bits8;
    settle(s, layout);
}

void set_transparency(void* state, const uint8_t* alpha, int count) {
    PcxWriterState& s = pcx_state(state);
    if (count < 0 || count > 256) pm_error("invalid transparency of %d entries", count);
    memcpy(s.opacity, alpha, static_cast<size_t>(count));
}

// Level k of levels grey levels, black to white.
int grey_level(int k, int levels) {
    return (k * 255 + (levels - 1) / 2) / (levels - 1);
}

// The row's grey samples into s.indices, as the levels of the layout:
// each sample must be one of them.
void grey_indices(PcxWriterState& s, const uint8_t* row, int y) {
    const int levels = s.grey_levels;
    const int step = s.alpha ? 2 : 1;
    for (int x = 0; x < s.width; ++x) {
        const int sample = row[step * x];
        const int index = (sample * (levels - 1) + 127) / 255;
        if (grey_level(index, levels) != sample)
            pm_error("grey level %d of pixel (%d, %d) does not fit the %s layout, "
                     "which holds %d grey levels",
                     sample, x, y, layout_name(s.layout), levels);
        s.indices[x] = static_cast<uint8_t>(index);
    }
}

// A grey or colour image: 8 bits in 1 plane (grey only), 3 or 4 planes.
// A grey image also fits a layout of fewer bits when its grey levels do.
// Alpha is written only in 4 planes, and otherwise dropped with a warning.
void begin_samples(PcxWriterState& s, bool alpha, bool grey) {
    PcxLayout layout = requested_layout(s.settings);
    if (layout == PcxLayout::automatic)
        layout = alpha && s.settings.alpha ? PcxLayout::rgba
                 : grey                    ? PcxLayout::bits8
                                           : PcxLayout::rgb;
    if (!grey && paletted(layout))
        pm_error("a colour image can't be written in the %s layout: it takes rgb or rgba",
                 layout_name(layout));
    if (alpha && layout != PcxLayout::rgba)
        pm_message("warning - the image's alpha is dropped (--alpha keeps it as a fourth plane)");
    if (grey) {
        // A layout of fewer than 256 indices holds the grey levels spread
        // evenly from black to white, as a grey image of fewer bits has them.
        const int bits = shapes[static_cast<int>(layout)].bits_per_pixel *
                         shapes[static_cast<int>(layout)].planes;
        const int levels = paletted(layout) && bits < 8 ? 1 << bits : 256;
        for (int i = 0; i < levels; ++i) memset(s.palette + 3 * i, grey_level(i, levels), 3);
        s.colours = levels;
        s.grey_levels = levels < 256 ? levels : 0;
    }
    settle(s, layout);
}

void begin_grey(void* state, int width, int height, bool alpha) {
    PcxWriterState& s = pcx_state(state);
    begin(s, width, height, 0, true, alpha);
    begin_samples(s, alpha, true);
}

void begin_colour(void* state, int width, int height, bool alpha) {
    PcxWriterState& s = pcx_state(state);
    begin(s, width, height, 0, false, alpha);
    begin_samples(s, alpha, false);
}

// The row's indices into s.indices, each checked against the layout.
void unpack_indices(PcxWriterState& s, const uint8_t* row, int y) {
    const int depth = s.depth;
    const unsigned mask = (1u << depth) - 1;
    const unsigned limit = paletted(s.layout) ? 1u << (s.bits_per_pixel * s.planes) : 256;
    int x = 0;
    if (depth == 4 && limit >= 16) {
        // Every index fits: a byte at a time, the two nibbles.
        for (; x + 2 <= s.width; x += 2) {
            s.indices[x] = static_cast<uint8_t>(row[x / 2] >> 4);
            s.indices[x + 1] = static_cast<uint8_t>(row[x / 2] & 15);
        }
    }
    for (; x < s.width; ++x) {
        const size_t bit = static_cast<size_t>(x) * static_cast<size_t>(depth);
        const unsigned index = (row[bit / 8] >> (8 - depth - bit % 8)) & mask;
        if (index >= limit)
            pm_error("index %u of pixel (%d, %d) does not fit the %s layout (indices 0 to %u)",
                     index, x, y, layout_name(s.layout), limit - 1);
        s.indices[x] = static_cast<uint8_t>(index);
    }
}

// The plane lines of a paletted layout from s.indices.
void pack_indices(PcxWriterState& s) {
    const int bits = s.bits_per_pixel;
    if (bits == 8) {
        memcpy(s.line, s.indices, static_cast<size_t>(s.width));
        return;
    }
    for (int p = 0; p < s.planes; ++p) {
        uint8_t* plane = s.line + static_cast<size_t>(p) * s.bytes_per_line;
        const int shift = s.planes > 1 ? p : 0;
        int x = 0;
        if (bits == 1) {
            // Eight pixels to a byte of the plane, the leftmost in its high
            // bit: the plane's bit of each of eight indices, one a byte of a
            // word, multiplied into the word's top byte in that order (every
            // bit of the product lands on a place of its own, so none carries).
            for (; x + 8 <= s.width; x += 8) {
                uint64_t eight;
                memcpy(&eight, s.indices + x, sizeof eight);
                if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) eight = __builtin_bswap64(eight);
                const uint64_t bits_of_plane = (eight >> shift) & 0x0101010101010101u;
                plane[x / 8] = static_cast<uint8_t>((bits_of_plane * 0x8040201008040201u) >> 56);
            }
        }
        for (; x < s.width; ++x) {
            const size_t bit = static_cast<size_t>(x) * static_cast<size_t>(bits);
            const unsigned value = s.planes > 1 ? (s.indices[x] >> shift) & 1u : s.indices[x];
            plane[bit / 8] = static_cast<uint8_t>(plane[bit / 8] | value << (8 - bits - bit % 8));
        }
    }
}

// One row of the image as the layout's plane lines: the row itself when
// it is the plane line, padding and all, otherwise s.line. The bytes of
// s.line that no row writes (8-bit padding) stay as settle zeroed them.
const uint8_t* lay_out_row(PcxWriterState& s, const uint8_t* row, int y) {
    uint8_t* line = s.line;
    const size_t bytes_per_line = static_cast<size_t>(s.bytes_per_line);
    const int width = s.width;
    if (s.depth != 0 && s.planes == 1 && s.bits_per_pixel == s.depth) {
        // The index rows are already the plane line: every index fits.
        const size_t bits = static_cast<size_t>(width) * static_cast<size_t>(s.depth);
        if (bits == 8 * bytes_per_line) return row;
        memcpy(line, row, (bits + 7) / 8);
        if (bits % 8 != 0) line[bits / 8] &= static_cast<uint8_t>(0xFF << (8 - bits % 8));
        return line;
    }
    if (s.grey_levels != 0) {
        grey_indices(s, row, y);
        memset(line, 0, static_cast<size_t>(s.planes) * bytes_per_line);
        pack_indices(s);
        return line;
    }
    if (s.depth != 0) {
        unpack_indices(s, row, y);
        if (paletted(s.layout)) {
            // Packing ORs the last pixels into their bytes.
            if (s.bits_per_pixel < 8)
                memset(line, 0, static_cast<size_t>(s.planes) * bytes_per_line);
            pack_indices(s);
            return line;
        }
    }
    // Samples in 3 or 4 planes, or the grey plane of 8 bits.
    uint8_t* red = line;
    uint8_t* green = line + bytes_per_line;
    uint8_t* blue = line + 2 * bytes_per_line;
    uint8_t* alpha = s.planes == 4 ? line + 3 * bytes_per_line : nullptr;
    if (s.depth != 0) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* entry = s.palette + 3 * s.indices[x];
            red[x] = entry[0];
            green[x] = entry[1];
            blue[x] = entry[2];
            if (alpha) alpha[x] = s.opacity[s.indices[x]];
        }
    } else if (s.grey) {
        const int step = s.alpha ? 2 : 1;
        for (int x = 0; x < width; ++x) red[x] = row[step * x];
        if (s.planes == 1) return line;
        memcpy(green, red, static_cast<size_t>(width));
        memcpy(blue, red, static_cast<size_t>(width));
        if (alpha)
            for (int x = 0; x < width; ++x) alpha[x] = s.alpha ? row[2 * x + 1] : 255;
    } else {
        const int step = s.alpha ? 4 : 3;
        for (int x = 0; x < width; ++x) {
            const uint8_t* pixel = row + step * x;
            red[x] = pixel[0];
            green[x] = pixel[1];
            blue[x] = pixel[2];
            if (alpha) alpha[x] = s.alpha ? pixel[3] : 255;
        }
    }
    return line;
}

void write_encoded(PcxWriterState& s) {
    pm_write_output(s.out, s.encoded, s.encoded_bytes);
    s.encoded_bytes = 0;
}

void write_rows(void* state, uint8_t* rows, int count, size_t stride) {
    PcxWriterState& s = pcx_state(state);
    if (s.line == nullptr) pm_error("PCX rows written before the image was described");
    if (count < 0 || count > s.height - s.rows_written)
        pm_error("%d rows more than the image's %d", count, s.height);
    const size_t bytes_per_line = static_cast<size_t>(s.bytes_per_line);
    const size_t row_room = 2 * static_cast<size_t>(s.planes) * bytes_per_line;
    const size_t room = row_room > encoded_buffer_bytes ? row_room : encoded_buffer_bytes;
    for (int r = 0; r < count; ++r) {
        const uint8_t* line =
            lay_out_row(s, rows + static_cast<size_t>(r) * stride, s.rows_written + r);
        if (s.encoded_bytes + row_room > room) write_encoded(s);
        for (int p = 0; p < s.planes; ++p)
            s.encoded_bytes += pcx_encode_line(line + p * bytes_per_line, bytes_per_line,
                                               s.encoded + s.encoded_bytes);
    }
    s.rows_written += count;
}

void finish(void* state) {
    PcxWriterState& s = pcx_state(state);
    if (s.line == nullptr) pm_error("a PCX image finished before it was described");
    if (s.rows_written != s.height)
        pm_error("a PCX image finished after %d of its %d rows", s.rows_written, s.height);
    write_encoded(s);
    if (s.layout == PcxLayout::bits8) {
        const uint8_t signature = PCXCONV_PALETTE_SIGNATURE;
        pm_write_output(s.out, &signature, 1);
        pm_write_output(s.out, s.palette, 256 * 3);
    }
    pm_flush_output(s.out);
    pm_freerow(s.line);
    pm_freerow(s.indices);
    pm_freerow(s.encoded);
    s.line = s.indices = s.encoded = nullptr;
}

}  // namespace

ImageWriter pcx_image_writer(PcxWriterState* state, FILE* out, const PcxWriterSettings& settings) {
    memset(state, 0, sizeof *state);
    state->out = out;
    state->settings = settings;
    memset(state->opacity, 255, sizeof state->opacity);
    return ImageWriter{state,      begin_indexed, set_palette, begin_colour,
                       write_rows, finish,        begin_grey,  set_transparency};
}
