// The PNG encoder of pcxconv-png.so (see png_module.h), on the PNG
// library and zlib. It uses nothing of the C++ runtime.
//
// The PNG library's errors go to the program's fail callback, which never
// returns: the conversion ends there, and the program destroys the encoder
// afterwards. Nothing here lives across that jump.
#include "png_module.h"

#include <png.h>
#include <zlib.h>

#include <cstdlib>

struct PngEncoder {
    png_structp png;
    png_infop info;
    PngModuleCallbacks callbacks;
};

namespace {

// What each PngModuleCompression asks of deflate and of the row filters:
// the one place where these are chosen.
struct CompressionSettings {
    int level;             // zlib's 1 (fastest) to 9 (smallest)
    int strategy;          // zlib's
    int indexed_filters;   // PNG_FILTER_ bits for indexed images
    int colour_filters;    // and for RGB and RGBA
};
constexpr CompressionSettings compression_settings[] = {
    /* fast */ {2, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_UP},
    /* small */ {9, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_ALL_FILTERS},
};

// Bytes of compressed data that deflate gathers before they are written,
// and so the size of every image data chunk but the last.
constexpr size_t deflate_buffer_bytes = size_t{1} << 16;

PngEncoder& encoder_of(png_structp png) {
    return *static_cast<PngEncoder*>(png_get_error_ptr(png));
}

void on_error(png_structp png, png_const_charp message) {
    const PngModuleCallbacks& callbacks = encoder_of(png).callbacks;
    callbacks.fail(callbacks.context, message);
    abort();  // fail doesn't return
}

void on_warning(png_structp png, png_const_charp message) {
    const PngModuleCallbacks& callbacks = encoder_of(png).callbacks;
    callbacks.warn(callbacks.context, message);
}

void on_write(png_structp png, png_bytep bytes, size_t count) {
    const PngModuleCallbacks& callbacks = static_cast<PngEncoder*>(png_get_io_ptr(png))->callbacks;
    callbacks.write(callbacks.context, bytes, count);
}

// The program flushes its output itself.
void on_flush(png_structp) {}

PngEncoder* create(const PngModuleCallbacks* callbacks) {
    auto* encoder = static_cast<PngEncoder*>(calloc(1, sizeof(PngEncoder)));
    if (encoder == nullptr) return nullptr;
    encoder->callbacks = *callbacks;
    encoder->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, encoder, on_error, on_warning);
    if (encoder->png) encoder->info = png_create_info_struct(encoder->png);
    if (encoder->info == nullptr) {
        png_destroy_write_struct(&encoder->png, nullptr);
        free(encoder);
        return nullptr;
    }
    png_set_write_fn(encoder->png, encoder, on_write, on_flush);
    return encoder;
}

void begin(PngEncoder* encoder, const PngModuleImage* image) {
    png_structp png = encoder->png;
    png_infop info = encoder->info;
    const bool indexed = image->kind == png_module_indexed;
    const int colour_type = indexed                            ? PNG_COLOR_TYPE_PALETTE
                            : image->kind == png_module_rgba ? PNG_COLOR_TYPE_RGB_ALPHA
                                                             : PNG_COLOR_TYPE_RGB;
    png_set_IHDR(png, info, image->width, image->height, image->bit_depth, colour_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (indexed) {
        png_color palette[256];
        const int colours = image->colours < 256 ? image->colours : 256;
        for (int i = 0; i < colours; ++i) {
            palette[i].red = image->palette[3 * i];
            palette[i].green = image->palette[3 * i + 1];
            palette[i].blue = image->palette[3 * i + 2];
        }
        png_set_PLTE(png, info, palette, colours);
    }
    const int choice = image->compression == png_module_small ? png_module_small : png_module_fast;
    const CompressionSettings& settings = compression_settings[choice];
    png_set_compression_level(png, settings.level);
    png_set_compression_strategy(png, settings.strategy);
    png_set_compression_buffer_size(png, deflate_buffer_bytes);
    png_set_filter(png, PNG_FILTER_TYPE_BASE,
                   indexed ? settings.indexed_filters : settings.colour_filters);
    png_write_info(png, info);
}

void write_row(PngEncoder* encoder, const uint8_t* row) {
    png_write_row(encoder->png, row);
}

void finish(PngEncoder* encoder) {
    png_write_end(encoder->png, nullptr);
}

void destroy(PngEncoder* encoder) {
    if (encoder == nullptr) return;
    png_destroy_write_struct(&encoder->png, &encoder->info);
    free(encoder);
}

constexpr PngModule module = {png_module_interface, create, begin, write_row, finish, destroy};

}  // namespace

extern "C" __attribute__((visibility("default"))) const PngModule* pcxconv_png_module(
    int interface) {
    return interface == png_module_interface ? &module : nullptr;
}
