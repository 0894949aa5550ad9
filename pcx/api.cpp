// The library's interface (pcx/pcxconv.h) over the decoder: each call
// runs in the decoder's own conversion (pm_enter), so that a failure
// anywhere below ends the call, not the caller, and what the decoder holds
// (rows, a temporary file) stays its own until pcxconv_destroy.
#include "pcx/pcxconv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "imagelib/kestrix.h"
#include "imagelib/sample_table.h"
#include "pcx/convert.h"
#include "pcx/decoder.h"
#include "pcx/failures.h"
#include "pcx/header.h"
#include "pcx/layout.h"
#include "pcx/output.h"
#include "pcx/rows.h"
#include "pcx/unpack.h"

namespace {

// The decoder's stages, in call order: input_set once an input is given, header_read after
// pcxconv_read_header, rows once rows are opened, rows_done after the last row. failed is set by
// any call whose body fails inside run, and most later calls then return PCXCONV_ERROR_FAILED.
enum class Stage { fresh, input_set, header_read, rows, rows_done, failed };

// The decoder's own stream over memory or a reader.
struct MemoryInput {
    const uint8_t* bytes;
    size_t size;
    // The read position; read_memory and seek_memory keep it between 0 and size.
    size_t at;
};
struct ReaderInput {
    pcxconv_read_callback read;
    void* user;
};

// Used when the caller's max_memory is 0: 1 << 30 bytes.
constexpr uint64_t default_max_memory = uint64_t{1} << 30;
// Used for max_width or max_height when the caller gives 0.
constexpr uint32_t default_max_side = 65536;

}  // namespace

// pcxconv_create value-initializes this, so every pointer starts null, every count zero and format
// 0, and each buffer is taken on first use.
struct pcxconv_decoder {
    PmConversion* conversion;
    pcxconv_allocator allocator;
    pcxconv_limits limits;
    unsigned flags;
    pcxconv_message_callback callback;
    void* callback_user;
    Stage stage;
    // One of the PCXCONV_ERROR_ statuses, from status_of.
    int failure;  // the status of the failure, once failed

    FILE* file;
    bool owns_file;   // a stream over memory or a reader, closed with the decoder
    // True for memory, false for a reader; a caller's file is judged by pm_is_rereadable.
    bool rereadable;  // the second pass reads the input again
    MemoryInput memory;
    ReaderInput reader_input;

    PcxHeader header;
    int layout;
    int width;
    int height;
    int depth;  // of a packed index
    PcxInput input;
    PcxSecondPass pass;
    bool second_pass;  // the rows come from the second pass
    // Open from the first decoded row, or from the first pass, until the last row; null otherwise.
    PcxRowReader* rows;
    int batch_rows;
    int rows_done;
    // Zero until a decode call fixes it; a later call with another format is refused.
    int format;          // of every row call, once the first came
    size_t raw_bytes;    // of a decoded row, all planes
    uint8_t* raw;        // a batch of decoded rows, where they aren't decoded in place
    uint8_t* indices;    // one row of indices, one a byte
    uint8_t* packed;     // one row of planes packed into indices
    // Filled once, on the first colour call, for that call's format; since the format can't change
    // after that, the table stays right.
    SampleTable* samples_of;  // of indexed rows' pixels, in the rows' form
    uint8_t palette[256 * 3];
    int colours;
    // True once palette holds the colours: at header time for a paletted image, after the trailing
    // palette for a 256-colour one.
    bool palette_ready;
};
// A failure jumps out of the frames that use it.
static_assert(std::is_trivially_destructible_v<pcxconv_decoder>, "the decoder outlives no jump");

namespace {

// --- streams over memory and a reader ---

ssize_t read_memory(void* cookie, char* buffer, size_t size) {
    // Hands out at most what is left, so a read at the end returns 0, which the stream takes as
    // end of file. Example: size 10, at 8, asked for 4: 2 bytes, and at becomes 10.
    auto* m = static_cast<MemoryInput*>(cookie);
    const size_t left = m->size - m->at;
    const size_t count = size < left ? size : left;
    if (count > 0) memcpy(buffer, m->bytes + m->at, count);
    m->at += count;
    return static_cast<ssize_t>(count);
}

// Seeks within 0 to size, the end itself included; anything else fails with EINVAL and leaves the
// position as it was. Example: size 100, SEEK_END with offset -3 gives 97.
int seek_memory(void* cookie, off64_t* offset, int whence) {
    auto* m = static_cast<MemoryInput*>(cookie);
    const off64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<off64_t>(m->at)
                                              : static_cast<off64_t>(m->size);
    const off64_t to = base + *offset;
    if (to < 0 || static_cast<uint64_t>(to) > m->size) {
        errno = EINVAL;
        return -1;
    }
    m->at = static_cast<size_t>(to);
    *offset = to;
    return 0;
}

// A negative count, or one larger than was asked for, is reported to the stream as a read error
// with EIO.
ssize_t read_reader(void* cookie, char* buffer, size_t size) {
    auto* r = static_cast<ReaderInput*>(cookie);
    const long got = r->read(r->user, buffer, size);
    if (got < 0 || static_cast<unsigned long>(got) > size) {
        errno = EIO;
        return -1;
    }
    return got;
}

// --- calls ---

int status_of(int kind) {
    // Any failure kind not listed, format failures among them, becomes PCXCONV_ERROR_FORMAT.
    switch (kind) {
    case pcx_failure_truncated: return PCXCONV_ERROR_TRUNCATED;
    case pcx_failure_uncompressed: return PCXCONV_ERROR_UNCOMPRESSED;
    case pm_failure_limit: return PCXCONV_ERROR_LIMIT;
    case pm_failure_resource: return PCXCONV_ERROR_RESOURCE;
    default: return PCXCONV_ERROR_FORMAT;
    }
}

void take_message(void* context, int kind, const char* text) {
    auto* d = static_cast<pcxconv_decoder*>(context);
    if (d->callback == nullptr) return;
    // Kind 0 becomes PCXCONV_MESSAGE_WARNING; other kinds pass on unchanged. The callback is read
    // at each message, so a callback set between calls is the one used.
    d->callback(d->callback_user, kind == 0 ? PCXCONV_MESSAGE_WARNING : kind, text);
}

// Runs body(d, argument) as one call of the decoder.
template <typename Argument>
int run(pcxconv_decoder* d, void (*body)(pcxconv_decoder*, Argument*), Argument* argument) {
    // Gathers decoder, body and argument so that the captureless lambda, which converts to a plain
    // function pointer, can take them through pm_enter's void pointer.
    struct Call {
        pcxconv_decoder* d;
        void (*body)(pcxconv_decoder*, Argument*);
        Argument* argument;
    } call = {d, body, argument};
    const PmConversionSetup setup = {nullptr, false, nullptr, false,
                                     (d->flags & PCXCONV_FLAG_TRACE) == 0};
    const PmMessageHook hook = {take_message, d};
    pm_set_message_hook(d->conversion, &hook);
    const int failed = pm_enter(
        d->conversion, setup,
        [](void* c) {
            auto* the = static_cast<Call*>(c);
            the->body(the->d, the->argument);
        },
        &call);
    // A nonzero result from pm_enter means the body failed; the stage turns failed and the status
    // is kept in failure.
    if (!failed) return PCXCONV_OK;
    d->stage = Stage::failed;
    d->failure = status_of(pm_failure_kind(d->conversion));
    return d->failure;
}

// A decoder that has failed answers PCXCONV_ERROR_FAILED; any other call made in the wrong stage
// answers PCXCONV_ERROR_USAGE.
int refused(const pcxconv_decoder* d) {
    return d->stage == Stage::failed ? PCXCONV_ERROR_FAILED : PCXCONV_ERROR_USAGE;
}

// --- the header ---

// A palette whose entries in use are all alike is no palette at all;
// such images get the standard one.
bool useless_palette(const Palette16& palette, int colours) {
    // Compares each used entry with the next; with 0 or 1 colours the loop doesn't run and the
    // palette counts as useless.
    for (int i = 0; i + 1 < colours; ++i) {
        const RgbPixel& a = palette[i];
        const RgbPixel& b = palette[i + 1];
        if (a.r != b.r || a.g != b.g || a.b != b.b) return false;
    }
    return true;
}

void fill_info(const pcxconv_decoder* d, pcxconv_info* info) {
    const PcxHeader& h = d->header;
    // Zeroed first, so palette bytes past the colours, and the palette itself before it is ready,
    // read as 0.
    memset(info, 0, sizeof *info);
    info->width = static_cast<uint32_t>(d->width);
    info->height = static_cast<uint32_t>(d->height);
    info->layout = d->layout;
    info->index_depth = d->depth;
    info->colours = d->colours;
    // 256-colour images take their palette from the end of the file; layouts other than paletted
    // have none; a paletted image gets the standard palette when the flag asks or its header
    // palette is useless, and the header palette otherwise.
    info->palette_kind = d->layout == PCXCONV_LAYOUT_COLOURS256 ? PCXCONV_PALETTE_TRAILING
                         : d->layout != PCXCONV_LAYOUT_PALETTED  ? PCXCONV_PALETTE_NONE
                         : (d->flags & PCXCONV_FLAG_STANDARD_PALETTE) ||
                                 useless_palette(h.ColorMap, d->colours)
                             ? PCXCONV_PALETTE_STANDARD
                             : PCXCONV_PALETTE_HEADER;
    if (d->palette_ready) memcpy(info->palette, d->palette, 3 * static_cast<size_t>(d->colours));
    info->palette_ready = d->palette_ready;
    info->batch_rows = static_cast<uint32_t>(d->batch_rows);
    info->version = h.Version;
    info->encoding = h.Encoding;
    info->bits_per_pixel = h.BitsPerPixel;
    info->planes = h.Planes;
    info->bytes_per_line = h.BytesPerLine;
    info->palette_info = h.PaletteInfo;
    info->xmin = h.Xmin;
    info->ymin = h.Ymin;
    info->xmax = h.Xmax;
    info->ymax = h.Ymax;
    info->hres = h.HRes;
    info->vres = h.VRes;
    for (int i = 0; i < 16; ++i) {
        info->header_palette[3 * i] = static_cast<uint8_t>(h.ColorMap[i].r);
        info->header_palette[3 * i + 1] = static_cast<uint8_t>(h.ColorMap[i].g);
        info->header_palette[3 * i + 2] = static_cast<uint8_t>(h.ColorMap[i].b);
    }
}

// Rows of a batch of the layout: the same as the row reader's.
int batch_rows_for(size_t row_bytes, int height) {
    // About 128 KiB of rows, at least 1 and at most height. Example: 3000-byte rows give 131072 /
    // 3000 = 43 rows, but a 10-row image gets 10.
    constexpr size_t batch_bytes = size_t{128} << 10;
    const size_t fit = row_bytes > 0 ? batch_bytes / row_bytes : batch_bytes;
    return fit < 1 ? 1 : fit < static_cast<size_t>(height) ? static_cast<int>(fit) : height;
}

void read_header(pcxconv_decoder* d, pcxconv_info* info) {
    PcxHeader& h = d->header;
    pcx_read_header(d->file, &h, (d->flags & PCXCONV_FLAG_UNCOMPRESSED) != 0);
    pcx_report_header(h);

    // The header's bounds are inclusive: Xmin 0 and Xmax 639 give 640 pixels.
    int width = h.Xmax - h.Xmin + 1;
    const int height = h.Ymax - h.Ymin + 1;
    const int bits_per_pixel = h.BitsPerPixel;
    const int planes = h.Planes;
    const int bytes_per_line = h.BytesPerLine;
    const PcxConverter converter = pcx_converter_for(bits_per_pixel, planes);
    // An unsupported combination of bits and planes fails before anything else is read or taken.
    if (converter == PcxConverter::none)
        pm_error("can't handle %d bits per pixel image with %d planes", bits_per_pixel, planes);
    if (bytes_per_line < 0)
        pm_error("Invalid PCX input:  BytesPerLine (%d) is negative.", bytes_per_line);

    switch (converter) {
    case PcxConverter::paletted: {
        d->layout = PCXCONV_LAYOUT_PALETTED;
        // One colour per value of all the planes' bits together: 1 bit with 4 planes gives 16.
        d->colours = 1 << (bits_per_pixel * planes);
        d->depth = pcx_index_depth(bits_per_pixel, planes);
        Palette16 palette;
        // The flag forces the standard palette; otherwise the header's is used unless its used
        // entries are all alike.
        if (d->flags & PCXCONV_FLAG_STANDARD_PALETTE) {
            pcx_fill_standard_palette(palette, 16);
        } else {
            memcpy(palette, h.ColorMap, sizeof palette);
            if (useless_palette(palette, d->colours)) {
                pm_message_of_kind(
                    pcx_warning,
                    "warning - useless header palette, using builtin standard palette");
                pcx_fill_standard_palette(palette, d->colours);
            }
        }
        for (int i = 0; i < d->colours; ++i) {
            d->palette[3 * i] = static_cast<uint8_t>(palette[i].r);
            d->palette[3 * i + 1] = static_cast<uint8_t>(palette[i].g);
            d->palette[3 * i + 2] = static_cast<uint8_t>(palette[i].b);
        }
        d->palette_ready = true;
        // The third argument is how many pixels a line holds: 80 bytes at 1 bit give 640.
        width = pcx_settle_width(width, bytes_per_line, bytes_per_line * 8 / bits_per_pixel);
        // One decoded row holds every plane's line back to back.
        d->raw_bytes = static_cast<size_t>(planes) * static_cast<size_t>(bytes_per_line);
        break;
    }
    case PcxConverter::colours256:
        d->layout = PCXCONV_LAYOUT_COLOURS256;
        d->colours = 256;
        d->depth = 8;
        // A 256-colour line holds one index byte per pixel.
        width = pcx_settle_width(width, bytes_per_line, bytes_per_line);
        d->raw_bytes = static_cast<size_t>(bytes_per_line);
        break;
    case PcxConverter::rgb:
    case PcxConverter::none:
        // Whether a fourth plane is alpha or intensity depends on d->flags.
        d->layout = pcxconv_layout_of(bits_per_pixel, planes, d->flags);
        width = pcx_settle_width(width, bytes_per_line, bytes_per_line);
        d->raw_bytes = static_cast<size_t>(planes) * static_cast<size_t>(bytes_per_line);
        break;
    }
    d->width = width;
    d->height = height;

    // Nothing is taken for the image before it is known to fit.
    if (static_cast<uint32_t>(width) > d->limits.max_width)
        pm_error_of_kind(pm_failure_limit,
                         "the image is %d pixels wide, more than the limit of %lu", width,
                         static_cast<unsigned long>(d->limits.max_width));
    // A negative width or height, once cast to uint32_t, counts here as a very large one.
    if (static_cast<uint32_t>(height) > d->limits.max_height)
        pm_error_of_kind(pm_failure_limit,
                         "the image is %d pixels high, more than the limit of %lu", height,
                         static_cast<unsigned long>(d->limits.max_height));
    // Must come after raw_bytes is set, as the memory check below rests on it.
    d->batch_rows = batch_rows_for(d->raw_bytes, height);
    // A batch of decoded rows, one of indices and one of the widest pixels.
    const uint64_t needed = static_cast<uint64_t>(d->batch_rows) * d->raw_bytes +
                            static_cast<uint64_t>(bytes_per_line) * 8 +
                            static_cast<uint64_t>(width) * 4;
    // Example: 4 planes of 80 bytes give 320-byte rows and 409 rows a batch: 409 * 320 + 80 * 8 +
    // 640 * 4 = 134080 bytes.
    if (needed > d->limits.max_memory)
        pm_error_of_kind(pm_failure_limit,
                         "the image needs %llu bytes of memory, more than the limit of %llu",
                         static_cast<unsigned long long>(needed),
                         static_cast<unsigned long long>(d->limits.max_memory));

    // Set up only after every limit passed, so a refused image has no input state.
    d->input = pcx_image_data(d->file, h.Encoding == 0);
    fill_info(d, info);
}

// --- the 256-colour palette ---

void read_trailing_palette(pcxconv_decoder* d) {
    // Straight from the stream: a run still pending in the decoder is ignored.
    const unsigned signature = static_cast<unsigned>(pcx_read_byte(d->file));
    // The palette follows the image data behind one signature byte, and anything else there fails
    // the call.
    if (signature != PCX_PALETTE_256_SIGNATURE)
        pm_error("bad color map signature.  In a 1-plane PCX image such as this, we expect a "
                 "magic number of %u in the byte following the raster, to introduce the color "
                 "map.  Instead, this image has %u.",
                 PCX_PALETTE_256_SIGNATURE, signature);
    // Fills all 256 entries, 768 bytes.
    for (uint8_t& sample : d->palette) sample = static_cast<uint8_t>(pcx_read_byte(d->file));
    d->palette_ready = true;
}

// A first pass over the image data reaches the palette without keeping
// the image; the rows then come from a second pass.
void pass_to_palette(pcxconv_decoder* d) {
    pcx_begin_first_pass(&d->input, &d->pass, d->rereadable);
    const int bytes_per_line = d->header.BytesPerLine;
    // pcx_skip_rows may skip fewer rows than are left, so it runs until every row is passed; input
    // that ends first fails the call.
    for (int y = 0; y < d->height;) {
        const PcxRows got = pcx_skip_rows(&d->pass, 1, bytes_per_line, d->height - y);
        if (got.ended) pcx_end_of_input();
        y += got.rows;
    }
    read_trailing_palette(d);
    // The rows from here come from the second pass, and decode_rows ends that pass after the last
    // row.
    d->rows = pcx_open_second_pass(&d->pass, 1, bytes_per_line, d->height);
    d->second_pass = true;
    d->stage = Stage::rows;
}

void read_palette(pcxconv_decoder* d, pcxconv_info* info) {
    // Before any row the palette needs the first pass; after the rows the stream is already behind
    // the image and the palette is read straight on; once ready it is only reported again.
    if (d->stage == Stage::header_read)
        pass_to_palette(d);
    else if (!d->palette_ready)
        read_trailing_palette(d);
    fill_info(d, info);
}

// --- rows ---

bool indexed(const pcxconv_decoder* d) {
    return d->layout == PCXCONV_LAYOUT_PALETTED || d->layout == PCXCONV_LAYOUT_COLOURS256;
}

// Zero for a format the layout doesn't have, which pcxconv_decode_rows also refuses. Example of
// packed rows over several planes: 4 planes of 80 bytes at depth 4 give 320 bytes, 640 pixels of 4
// bits each.
size_t row_bytes(const pcxconv_decoder* d, int format) {
    const size_t width = static_cast<size_t>(d->width);
    switch (format) {
    case PCXCONV_FORMAT_INDICES: return indexed(d) ? width : 0;
    case PCXCONV_FORMAT_PACKED_INDICES:
        if (!indexed(d)) return 0;
        return d->header.Planes > 1 ? static_cast<size_t>(d->header.BytesPerLine) * d->depth
                                    : static_cast<size_t>(d->header.BytesPerLine);
    case PCXCONV_FORMAT_RGB: return 3 * width;
    case PCXCONV_FORMAT_RGBA: return 4 * width;
    default: return 0;
    }
}

// Rows decoded straight into the caller's memory: those that are their
// own packed indices.
bool in_place(const pcxconv_decoder* d, int format, size_t stride) {
    // A single plane's decoded line already is its packed indices, and a stride equal to raw_bytes
    // lets the batch go straight into the caller's rows.
    return format == PCXCONV_FORMAT_PACKED_INDICES && d->header.Planes == 1 &&
           stride == d->raw_bytes;
}

void open_rows(pcxconv_decoder* d, int format) {
    const int bytes_per_line = d->header.BytesPerLine;
    // Colour rows of a 256-colour image need the trailing palette before their first row, so the
    // rows come from a second pass.
    if (d->layout == PCXCONV_LAYOUT_COLOURS256) {
        if (format == PCXCONV_FORMAT_RGB || format == PCXCONV_FORMAT_RGBA) {
            pass_to_palette(d);
            return;
        }
        d->rows = pcx_open_rows(&d->input, 1, bytes_per_line, d->height);
    } else if (d->layout == PCXCONV_LAYOUT_PALETTED) {
        // All planes of a paletted row are read as one line of raw_bytes.
        d->rows = pcx_open_rows(&d->input, 1, static_cast<int>(d->raw_bytes), d->height);
    } else {
        d->rows = pcx_open_rows(&d->input, d->header.Planes, bytes_per_line, d->height);
    }
    d->stage = Stage::rows;
}

// Index row of one decoded row, one index a byte, into d->indices.
const uint8_t* indices_of(pcxconv_decoder* d, const uint8_t* raw) {
    // A 256-colour row already has one index a byte.
    if (d->layout == PCXCONV_LAYOUT_COLOURS256) return raw;
    const PcxHeader& h = d->header;
    // One plane is unpacked bit by bit; several are merged plane by plane.
    if (h.Planes == 1)
        pcx_unpack_pixels(d->indices, raw, h.BytesPerLine, 1, h.BitsPerPixel);
    else
        pcx_merge_planes(d->indices, raw, h.BytesPerLine, h.Planes, 1);
    return d->indices;
}

// Colour rows of indices go into the caller's memory, where a row may end
// the buffer or bytes between rows must stay as they are: exactly.
template <bool alpha>
void look_up(const pcxconv_decoder* d, const uint8_t* packed, uint8_t* out) {
    const SampleTable& table = *d->samples_of;
    switch (d->depth) {
    case 8: sample_table_row_exact<8, alpha>(table, packed, d->width, out); break;
    case 4: sample_table_row_exact<4, alpha>(table, packed, d->width, out); break;
    case 2: sample_table_row_exact<2, alpha>(table, packed, d->width, out); break;
    // Every depth other than 8, 4 and 2 is taken as 1.
    default: sample_table_row_exact<1, alpha>(table, packed, d->width, out); break;
    }
}

// The packed indices of one decoded row.
const uint8_t* packed_of(pcxconv_decoder* d, const uint8_t* raw) {
    // A single plane is used as decoded; several are packed into d->packed.
    if (d->header.Planes == 1) return raw;
    pcx_pack_planes(d->packed, raw, d->header.BytesPerLine, d->header.Planes);
    return d->packed;
}

void colour_row(const pcxconv_decoder* d, const uint8_t* raw, uint8_t* out, bool alpha) {
    const size_t line = static_cast<size_t>(d->header.BytesPerLine);
    const uint8_t* red = raw;
    const uint8_t* green = red + line;
    const uint8_t* blue = green + line;
    // A fourth plane follows blue only when the image has 4 planes.
    const uint8_t* fourth = d->header.Planes == 4 ? blue + line : nullptr;
    const bool alpha_plane = d->layout == PCXCONV_LAYOUT_RGB_ALPHA;
    // RGBA rows of an alpha layout take the fourth plane as alpha.
    if (alpha && alpha_plane) {
        pcx_interleave_alpha(out, red, green, blue, fourth, d->width);
        return;
    }
    // The fourth plane counts as intensity only when it isn't alpha.
    const uint8_t* intensity = alpha_plane ? nullptr : fourth;
    if (!alpha) {
        pcx_interleave(out, red, green, blue, intensity, d->width);
        return;
    }
    // RGBA without an alpha plane scales each sample by intensity / 256 and sets alpha to 255;
    // with no fourth plane i is 256 and the samples stay as they are. Example: red 200 at
    // intensity 128 gives 100.
    for (int x = 0; x < d->width; ++x, out += 4) {
        const unsigned i = intensity ? intensity[x] : 256;
        out[0] = static_cast<uint8_t>(red[x] * i / 256);
        out[1] = static_cast<uint8_t>(green[x] * i / 256);
        out[2] = static_cast<uint8_t>(blue[x] * i / 256);
        out[3] = 255;
    }
}

void convert_row(pcxconv_decoder* d, int format, const uint8_t* raw, uint8_t* out) {
    switch (format) {
    case PCXCONV_FORMAT_PACKED_INDICES:
        if (d->header.Planes > 1)
            pcx_pack_planes(out, raw, d->header.BytesPerLine, d->header.Planes);
        else
            memcpy(out, raw, d->raw_bytes);
        return;
    case PCXCONV_FORMAT_INDICES:
        memcpy(out, indices_of(d, raw), static_cast<size_t>(d->width));
        return;
    case PCXCONV_FORMAT_RGB:
    case PCXCONV_FORMAT_RGBA:
        if (indexed(d) && format == PCXCONV_FORMAT_RGBA)
            look_up<true>(d, packed_of(d, raw), out);
        else if (indexed(d))
            look_up<false>(d, packed_of(d, raw), out);
        else
            colour_row(d, raw, out, format == PCXCONV_FORMAT_RGBA);
        return;
    }
}

struct RowCall {
    int format;
    uint8_t* out;
    size_t stride;
    uint32_t count;
    uint32_t* decoded;
};

// Rows are opened on the first decode call, as how they are read depends on its format.
void decode_rows(pcxconv_decoder* d, RowCall* call) {
    if (d->stage == Stage::header_read) open_rows(d, call->format);
    const int left = d->height - d->rows_done;
    // The rows asked for, but no more than are left.
    const int wanted = static_cast<uint32_t>(left) < call->count ? left
                                                                  : static_cast<int>(call->count);
    PcxRows got;
    if (in_place(d, call->format, call->stride)) {
        got = pcx_next_rows_into(d->rows, call->out, wanted);
    } else {
        // Buffers are taken on first use and kept for later calls.
        if (d->raw == nullptr)
            d->raw = static_cast<uint8_t*>(
                pm_allocrow(d->batch_rows, static_cast<int>(d->raw_bytes)));
        const bool colour =
            call->format == PCXCONV_FORMAT_RGB || call->format == PCXCONV_FORMAT_RGBA;
        if (d->layout == PCXCONV_LAYOUT_PALETTED && d->indices == nullptr) {
            // A row of indices, one a byte: up to 8 pixels per line byte.
            d->indices = static_cast<uint8_t*>(pm_allocrow(d->header.BytesPerLine * 8 + 8, 1));
            d->packed = static_cast<uint8_t*>(pm_allocrow(d->header.BytesPerLine, d->depth));
        }
        if (indexed(d) && colour && d->samples_of == nullptr) {
            d->samples_of = static_cast<SampleTable*>(pm_allocrow(1, sizeof(SampleTable)));
            sample_table_fill(d->samples_of, d->palette, d->colours, d->depth,
                              call->format == PCXCONV_FORMAT_RGBA);
        }
        got = pcx_next_rows_into(d->rows, d->raw, wanted);
        for (int r = 0; r < got.rows; ++r)
            convert_row(d, call->format, d->raw + static_cast<size_t>(r) * d->raw_bytes,
                        call->out + static_cast<size_t>(r) * call->stride);
    }
    *call->decoded = static_cast<uint32_t>(got.rows);
    d->rows_done += got.rows;
    if (got.ended) pcx_end_of_input();
    // Until the last row the rows stay open for the next call.
    if (d->rows_done < d->height) return;
    // The stream is left behind the image (or, after a second pass, behind
    // its palette).
    pcx_close_rows(d->rows);
    d->rows = nullptr;
    // Ends the second pass once its last row is read.
    if (d->second_pass) pcx_end_second_pass(&d->pass);
    d->stage = Stage::rows_done;
}

// The conversion's own input buffer: part of the decoder's state, never
// of the memory its rows are limited to.
void set_up_stream(pcxconv_decoder* d, void*) {
    // Runs inside run, so that a failure here ends the call and not the caller.
    setvbuf(d->file, pm_input_buffer(), _IOFBF, pm_input_buffer_size);
}

int open_own_stream(pcxconv_decoder* d, void* cookie, cookie_io_functions_t functions,
                    bool rereadable) {
    d->file = fopencookie(cookie, "rb", functions);
    // A stream that can't be made leaves the decoder fresh.
    if (d->file == nullptr) return PCXCONV_ERROR_RESOURCE;
    d->owns_file = true;
    d->rereadable = rereadable;
    const int status = run<void>(d, set_up_stream, nullptr);
    // Only a stream that is fully set up moves the decoder on.
    if (status == PCXCONV_OK) d->stage = Stage::input_set;
    return status;
}

}  // namespace

extern "C" {

const char* pcxconv_message(const pcxconv_decoder* d) {
    // An empty string unless the decoder has failed.
    return d && d->stage == Stage::failed ? pm_failure_text(d->conversion) : "";
}

const char* pcxconv_status_text(int status) {
    switch (status) {
    case PCXCONV_OK: return "success";
    case PCXCONV_END: return "every row was delivered";
    case PCXCONV_ERROR_USAGE: return "a call out of order or with a wrong argument";
    case PCXCONV_ERROR_FORMAT: return "not a PCX image the decoder reads";
    case PCXCONV_ERROR_UNCOMPRESSED: return "uncompressed image data, not asked for";
    case PCXCONV_ERROR_TRUNCATED: return "unexpected end of file";
    case PCXCONV_ERROR_LIMIT: return "the image is over the decoder's limits";
    case PCXCONV_ERROR_RESOURCE: return "out of memory or temporary files";
    case PCXCONV_ERROR_FAILED: return "an earlier call failed";
    default: return "unknown status";
    }
}

int pcxconv_layout_of(int bits_per_pixel, int planes, unsigned flags) {
    switch (pcx_converter_for(bits_per_pixel, planes)) {
    case PcxConverter::paletted: return PCXCONV_LAYOUT_PALETTED;
    case PcxConverter::colours256: return PCXCONV_LAYOUT_COLOURS256;
    case PcxConverter::rgb:
        // Three planes are RGB; any other count is alpha with PCXCONV_FLAG_ALPHA and intensity
        // without it.
        return planes == 3                           ? PCXCONV_LAYOUT_RGB
               : (flags & PCXCONV_FLAG_ALPHA) != 0 ? PCXCONV_LAYOUT_RGB_ALPHA
                                                    : PCXCONV_LAYOUT_RGB_INTENSITY;
    case PcxConverter::none: break;
    }
    // 0 for a combination the decoder can't read.
    return 0;
}

pcxconv_decoder* pcxconv_create(const pcxconv_allocator* allocator,
                                const pcxconv_limits* limits) {
    pcxconv_allocator a = {nullptr, nullptr, nullptr, nullptr};
    // The caller's allocator is used only when both allocate and release are given; otherwise
    // malloc and free.
    if (allocator && allocator->allocate && allocator->release) a = *allocator;
    // Each limit given as 0 takes its default.
    pcxconv_limits l = limits ? *limits : pcxconv_limits{0, 0, 0};
    if (l.max_width == 0) l.max_width = default_max_side;
    if (l.max_height == 0) l.max_height = default_max_side;
    if (l.max_memory == 0) l.max_memory = default_max_memory;

    void* memory = a.allocate ? a.allocate(a.user, sizeof(pcxconv_decoder))
                              : malloc(sizeof(pcxconv_decoder));
    if (memory == nullptr) return nullptr;
    // Value-initialized, so every field starts zero or null.
    auto* d = new (memory) pcxconv_decoder{};
    d->allocator = a;
    d->limits = l;
    const PmAllocator rows = {a.allocate, a.reallocate, a.release, a.user};
    // The row memory limit is at most SIZE_MAX / 2.
    const uint64_t limit = l.max_memory < SIZE_MAX / 2 ? l.max_memory : SIZE_MAX / 2;
    d->conversion = pm_conversion_create_with(rows, static_cast<size_t>(limit));
    if (d->conversion == nullptr) {
        // Released with the allocator that took it.
        if (a.release)
            a.release(a.user, d);
        else
            free(d);
        return nullptr;
    }
    d->stage = Stage::fresh;
    return d;
}

void pcxconv_destroy(pcxconv_decoder* d) {
    if (d == nullptr) return;
    // The stream first: its buffer is the conversion's.
    if (d->owns_file) fclose(d->file);
    // Rows and buffers the decoder still holds go with its conversion.
    pm_conversion_destroy(d->conversion);
    const pcxconv_allocator a = d->allocator;
    if (a.release)
        a.release(a.user, d);
    else
        free(d);
}

int pcxconv_set_flags(pcxconv_decoder* d, unsigned flags) {
    // Flags can change only until an input is given, never once the header is read.
    if (d == nullptr || (d->stage != Stage::fresh && d->stage != Stage::input_set))
        return d ? refused(d) : PCXCONV_ERROR_USAGE;
    d->flags = flags;
    return PCXCONV_OK;
}

int pcxconv_set_message_callback(pcxconv_decoder* d, pcxconv_message_callback callback,
                                 void* user) {
    if (d == nullptr) return PCXCONV_ERROR_USAGE;
    // Allowed at any stage but failed, so a callback set between calls gets the next call's
    // messages.
    if (d->stage == Stage::failed) return PCXCONV_ERROR_FAILED;
    d->callback = callback;
    d->callback_user = user;
    return PCXCONV_OK;
}

int pcxconv_set_memory(pcxconv_decoder* d, const void* bytes, size_t size) {
    // A null pointer with size 0 is an empty input.
    if (d == nullptr || d->stage != Stage::fresh || (bytes == nullptr && size > 0))
        return d ? refused(d) : PCXCONV_ERROR_USAGE;
    d->memory = MemoryInput{static_cast<const uint8_t*>(bytes), size, 0};
    // Memory can be sought, so the second pass rereads it.
    return open_own_stream(d, &d->memory, {read_memory, nullptr, seek_memory, nullptr}, true);
}

int pcxconv_set_reader(pcxconv_decoder* d, pcxconv_read_callback read, void* user) {
    if (d == nullptr || d->stage != Stage::fresh || read == nullptr)
        return d ? refused(d) : PCXCONV_ERROR_USAGE;
    d->reader_input = ReaderInput{read, user};
    // A reader has no seek, so it can't be read again.
    return open_own_stream(d, &d->reader_input, {read_reader, nullptr, nullptr, nullptr}, false);
}

int pcxconv_set_file(pcxconv_decoder* d, FILE* file) {
    if (d == nullptr || d->stage != Stage::fresh || file == nullptr)
        return d ? refused(d) : PCXCONV_ERROR_USAGE;
    // A caller's file isn't closed by pcxconv_destroy, as owns_file stays false.
    d->file = file;
    d->rereadable = pm_is_rereadable(file);
    d->stage = Stage::input_set;
    return PCXCONV_OK;
}

int pcxconv_read_header(pcxconv_decoder* d, pcxconv_info* info) {
    if (d == nullptr || info == nullptr || d->stage != Stage::input_set)
        return d ? refused(d) : PCXCONV_ERROR_USAGE;
    const int status = run(d, read_header, info);
    // On failure the stage is failed, not header_read.
    if (status == PCXCONV_OK) d->stage = Stage::header_read;
    return status;
}

int pcxconv_read_palette(pcxconv_decoder* d, pcxconv_info* info) {
    if (d == nullptr || info == nullptr) return PCXCONV_ERROR_USAGE;
    const bool before = d->stage == Stage::header_read;
    const bool after =
        d->stage == Stage::rows_done || (d->stage == Stage::rows && d->palette_ready);
    // Only a 256-colour image has one: before any row, or once the palette has been read with the
    // rows.
    if (d->layout != PCXCONV_LAYOUT_COLOURS256 || !(before || after)) return refused(d);
    return run(d, read_palette, info);
}

size_t pcxconv_row_bytes(const pcxconv_decoder* d, int format) {
    // 0 until the header is read, and after a failure.
    if (d == nullptr || d->stage == Stage::fresh || d->stage == Stage::input_set ||
        d->stage == Stage::failed)
        return 0;
    return row_bytes(d, format);
}

int pcxconv_decode_rows(pcxconv_decoder* d, int format, void* out, size_t stride,
                        uint32_t count, uint32_t* decoded) {
    // Zeroed first, so the count is defined on every return.
    if (decoded) *decoded = 0;
    if (d == nullptr || decoded == nullptr) return PCXCONV_ERROR_USAGE;
    if (d->stage == Stage::rows_done) return PCXCONV_END;
    if (d->stage != Stage::header_read && d->stage != Stage::rows) return refused(d);
    // Colour formats suit every layout; index formats only the indexed ones.
    const bool known = format == PCXCONV_FORMAT_RGB || format == PCXCONV_FORMAT_RGBA ||
                       ((format == PCXCONV_FORMAT_INDICES ||
                         format == PCXCONV_FORMAT_PACKED_INDICES) &&
                        indexed(d));
    const size_t bytes = row_bytes(d, format);
    // Each row must fit in its stride, and out may be null only when no row bytes would be
    // written.
    if (!known || (d->format != 0 && format != d->format) || stride < bytes ||
        (out == nullptr && count > 0 && bytes > 0))
        return PCXCONV_ERROR_USAGE;
    if (d->rows_done == d->height && d->stage == Stage::rows) return PCXCONV_END;
    d->format = format;
    // A count of 0 fixes the format without decoding a row.
    if (count == 0) return PCXCONV_OK;
    RowCall call = {format, static_cast<uint8_t*>(out), stride, count, decoded};
    return run(d, decode_rows, &call);
}

}  // extern "C"
