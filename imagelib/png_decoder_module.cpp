// The PNG decoder of pcxconv-png-decoder.so (see png_decoder_module.h), on
// the PNG library. It asks for no transformation: rows come as the file
// stores them. The library's errors go straight to callbacks.fail, which
// never returns, so no frame here needs to be unwound; destroy frees what
// the library holds, whenever it is called.
#include "png_decoder_module.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct PngDecoder {
    png_structp png;
    png_infop info;
    FILE* file;
    PngDecoderCallbacks callbacks;
    bool started;  // the library set up for the rows
    char message[256];
};

namespace {

// Ancillary chunks whose contents nothing here uses: skipped unread (their
// CRC is still checked), so that none can cost memory or time.
constexpr png_byte ignored_chunks[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0"
    "sPLT\0sRGB\0tEXt\0tIME\0zTXt";
constexpr int ignored_chunk_count = 17;

// Bounds for untrusted files: any one chunk's data the library keeps, and
// how many unknown chunks it keeps (none are asked for).
constexpr png_alloc_size_t chunk_bytes_max = png_alloc_size_t{8} << 20;
constexpr png_uint_32 chunks_cached_max = 1000;

// The message is what says what is wrong, then the detail.
[[noreturn]] void fail(PngDecoder& decoder, const char* what, const char* detail) {
    snprintf(decoder.message, sizeof decoder.message, "%s%s", what, detail);
    decoder.callbacks.fail(decoder.callbacks.context, decoder.message);
    abort();  // fail never returns
}

[[noreturn]] void library_error(png_structp png, png_const_charp message) {
    PngDecoder& decoder = *static_cast<PngDecoder*>(png_get_error_ptr(png));
    if (strstr(message, "memory") != nullptr || strstr(message, "Memory") != nullptr)
        fail(decoder, "out of memory decoding the PNG image: ", message);
    fail(decoder, "damaged PNG: ", message);
}

void library_warning(png_structp png, png_const_charp message) {
    PngDecoder& decoder = *static_cast<PngDecoder*>(png_get_error_ptr(png));
    snprintf(decoder.message, sizeof decoder.message, "%s", message);
    decoder.callbacks.warn(decoder.callbacks.context, decoder.message);
}

void read_exactly(PngDecoder& decoder, png_bytep bytes, size_t count) {
    if (fread(bytes, 1, count, decoder.file) == count) return;
    if (ferror(decoder.file)) fail(decoder, "error reading the PNG image: ", strerror(errno));
    fail(decoder, "damaged PNG: ", "unexpected end of file");
}

void read_data(png_structp png, png_bytep bytes, size_t count) {
    read_exactly(*static_cast<PngDecoder*>(png_get_io_ptr(png)), bytes, count);
}

PngDecoder* create(FILE* file, const PngDecoderCallbacks* callbacks) {
    auto* decoder = static_cast<PngDecoder*>(calloc(1, sizeof(PngDecoder)));
    if (decoder == nullptr) return nullptr;
    decoder->file = file;
    decoder->callbacks = *callbacks;
    decoder->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, decoder, library_error,
                                          library_warning);
    if (decoder->png != nullptr) decoder->info = png_create_info_struct(decoder->png);
    if (decoder->info == nullptr) {
        png_destroy_read_struct(decoder->png ? &decoder->png : nullptr, nullptr, nullptr);
        free(decoder);
        return nullptr;
    }
    png_structp png = decoder->png;
    png_set_read_fn(png, decoder, read_data);
    // The caller bounds the size for what it writes, and says so; the
    // library's own bound would speak first with its own words.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_malloc_max(png, chunk_bytes_max);
    png_set_chunk_cache_max(png, chunks_cached_max);
    // A damaged chunk is a damaged file, whatever chunk it is.
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, ignored_chunks,
                                ignored_chunk_count);
    return decoder;
}

void read_header(PngDecoder* decoder, PngDecoderHeader* header) {
    png_byte signature[8];
    read_exactly(*decoder, signature, sizeof signature);
    if (png_sig_cmp(signature, 0, sizeof signature) != 0)
        fail(*decoder, "damaged PNG: ", "bad signature");
    png_structp png = decoder->png;
    png_infop info = decoder->info;
    png_set_sig_bytes(png, sizeof signature);
    png_read_info(png, info);

    memset(header, 0, sizeof *header);
    header->width = png_get_image_width(png, info);
    header->height = png_get_image_height(png, info);
    header->colour_type = png_get_color_type(png, info);
    header->bit_depth = png_get_bit_depth(png, info);
    header->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    const size_t bits = static_cast<size_t>(header->width) * png_get_channels(png, info) *
                        static_cast<size_t>(header->bit_depth);
    header->row_bytes = (bits + 7) / 8;

    png_colorp palette = nullptr;
    int colours = 0;
    if (header->colour_type == png_decoder_indexed &&
        png_get_PLTE(png, info, &palette, &colours) != 0 && colours > 0) {
        header->colours = colours < 256 ? colours : 256;
        for (int i = 0; i < header->colours; ++i) {
            header->palette[3 * i] = palette[i].red;
            header->palette[3 * i + 1] = palette[i].green;
            header->palette[3 * i + 2] = palette[i].blue;
        }
    }
    png_bytep alpha = nullptr;
    int alpha_count = 0;
    png_color_16p key = nullptr;
    if (png_get_tRNS(png, info, &alpha, &alpha_count, &key) != 0) {
        if (header->colour_type == png_decoder_indexed && alpha != nullptr) {
            header->alpha_count = alpha_count < 256 ? alpha_count : 256;
            memcpy(header->palette_alpha, alpha, static_cast<size_t>(header->alpha_count));
        } else if (key != nullptr) {
            header->has_colour_key = true;
            if (header->colour_type == png_decoder_grey) {
                header->key[0] = key->gray;
            } else {
                header->key[0] = key->red;
                header->key[1] = key->green;
                header->key[2] = key->blue;
            }
        }
    }
}

// Sets the library up for the rows, once the caller has accepted the size.
void start(PngDecoder& decoder) {
    if (decoder.started) return;
    if (png_get_interlace_type(decoder.png, decoder.info) != PNG_INTERLACE_NONE)
        png_set_interlace_handling(decoder.png);
    png_read_update_info(decoder.png, decoder.info);
    decoder.started = true;
}

void read_rows(PngDecoder* decoder, uint8_t* rows, int count, size_t stride) {
    start(*decoder);
    for (int r = 0; r < count; ++r)
        png_read_row(decoder->png, rows + static_cast<size_t>(r) * stride, nullptr);
}

// Each pass adds its pixels to the rows the passes before it left.
void read_image(PngDecoder* decoder, uint8_t* image) {
    start(*decoder);
    const int passes = PNG_INTERLACE_ADAM7_PASSES;
    const png_uint_32 height = png_get_image_height(decoder->png, decoder->info);
    const size_t row_bytes = png_get_rowbytes(decoder->png, decoder->info);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(decoder->png, image + y * row_bytes, nullptr);
}

void finish(PngDecoder* decoder) {
    png_read_end(decoder->png, nullptr);
}

void destroy(PngDecoder* decoder) {
    if (decoder == nullptr) return;
    png_destroy_read_struct(&decoder->png, &decoder->info, nullptr);
    free(decoder);
}

const PngDecoderModule module = {
    png_decoder_module_interface, create, read_header, read_rows, read_image, finish, destroy,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const PngDecoderModule*
pcxconv_png_decoder_module(int interface) {
    return interface == png_decoder_module_interface ? &module : nullptr;
}
