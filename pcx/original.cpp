#include "pcx/original.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imagelib/kestrix.h"
#include "pcx/decoding.h"
#include "pcx/pcxconv.h"

namespace {

// What a failure while reading the original leaves to close, and to say.
// It lives in row memory, which outlasts the conversion's clean-ups, not
// on the stack, which a failure leaves.
struct OriginalFile {
    FILE* file;
    const char* name;
};

void close_original(void* argument) {
    auto* original = static_cast<OriginalFile*>(argument);
    fclose(original->file);
    pm_message("(in the original, '%s', given by --like)", original->name);
}

// The original's bytes for the decoder: the header, read already, then
// the rest of the file.
struct OriginalBytes {
    const uint8_t* header;
    size_t header_left;
    FILE* file;
};

long read_original(void* user, void* buffer, size_t size) {
    auto* bytes = static_cast<OriginalBytes*>(user);
    if (bytes->header_left > 0) {
        const size_t count = size < bytes->header_left ? size : bytes->header_left;
        memcpy(buffer, bytes->header, count);
        bytes->header += count;
        bytes->header_left -= count;
        return static_cast<long>(count);
    }
    const size_t got = fread(buffer, 1, size, bytes->file);
    return got == 0 && ferror(bytes->file) ? -1 : static_cast<long>(got);
}

int16_t short_at(const uint8_t* bytes) {
    return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | bytes[1] << 8));
}

}  // namespace

void pcx_read_original(const char* name, PcxOriginal* original) {
    // Not through pm_openr: the image itself may still be on standard
    // input, whose stream a conversion's pm_openr takes over.
    FILE* const file = fopen(name, "rb");
    if (file == nullptr)
        pm_error("can't open the original, '%s' (--like): %s", name, strerror(errno));
    uint8_t raw[PCXCONV_HEADER_SIZE];
    const size_t got = fread(raw, 1, sizeof raw, file);
    if (got < sizeof raw || raw[0] != 0x0A) {
        fclose(file);
        pm_error("the original, '%s' (--like), is not a PCX file", name);
    }
    auto* opened = static_cast<OriginalFile*>(pm_allocrow(1, sizeof(OriginalFile)));
    *opened = OriginalFile{file, name};
    pm_at_conversion_end(close_original, opened);

    // The header is checked as any input's, the image decoded as any
    // input's, its messages the program's (its trace is the image's, not
    // the original's); the fields the decoder has no use for come from the
    // bytes themselves.
    PcxMessagePrinter printer = {false, false};
    pcxconv_decoder* decoder = pcx_new_decoder(nullptr, 0, &printer);
    OriginalBytes bytes = {raw, sizeof raw, file};
    pcx_check(decoder, pcxconv_set_reader(decoder, read_original, &bytes));
    pcxconv_info info;
    pcx_check(decoder, pcxconv_read_header(decoder, &info));

    PcxLikeFields& f = original->fields;
    f.bits_per_pixel = info.bits_per_pixel;
    f.planes = info.planes;
    f.version = info.version;
    f.xmin = static_cast<int16_t>(info.xmin);
    f.ymin = static_cast<int16_t>(info.ymin);
    f.hres = static_cast<int16_t>(info.hres);
    f.vres = static_cast<int16_t>(info.vres);
    f.palette_info = static_cast<int16_t>(info.palette_info);
    f.hscreen_size = short_at(raw + 70);
    f.vscreen_size = short_at(raw + 72);
    memcpy(f.color_map, raw + 16, sizeof f.color_map);

    // An indexed original's indices, one a pixel; a colour original is
    // decoded all the same, so that a damaged one fails as it would.
    const bool indexed =
        info.layout == PCXCONV_LAYOUT_PALETTED || info.layout == PCXCONV_LAYOUT_COLOURS256;
    const int width = static_cast<int>(info.width);
    const int height = static_cast<int>(info.height);
    original->width = width;
    original->height = height;
    original->colours = 0;
    original->indices = nullptr;
    if (info.layout == PCXCONV_LAYOUT_COLOURS256)
        pcx_check(decoder, pcxconv_read_palette(decoder, &info));
    const int format = indexed ? PCXCONV_FORMAT_INDICES : PCXCONV_FORMAT_RGB;
    const size_t row_bytes = pcxconv_row_bytes(decoder, format);
    uint8_t* scratch = nullptr;
    if (indexed) {
        original->indices =
            static_cast<uint8_t*>(pm_allocrow(height > 0 ? height : 1, width > 0 ? width : 1));
        memcpy(original->palette, info.palette, 3 * static_cast<size_t>(info.colours));
        original->colours = info.colours;
    } else {
        scratch = static_cast<uint8_t*>(pm_allocrow(1, static_cast<int>(row_bytes)));
    }
    for (int y = 0; y < height;) {
        uint8_t* out = indexed ? original->indices + static_cast<size_t>(y) * row_bytes : scratch;
        uint32_t decoded = 0;
        pcx_check(decoder, pcxconv_decode_rows(decoder, format, out, row_bytes,
                                               indexed ? static_cast<uint32_t>(height - y) : 1,
                                               &decoded));
        y += static_cast<int>(decoded);
    }
    if (scratch) pm_freerow(scratch);
    pcx_end_decoder(decoder);
    pm_cancel_clean_up(close_original, opened);
    pm_freerow(opened);
    fclose(file);
}
