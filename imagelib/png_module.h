// The PNG encoder, in a module of its own (pcxconv-png.so) that is loaded
// only when a PNG is written, so that no other run loads its libraries.
// The module links zlib and ISA-L's deflate; the program reaches it only
// through the one entry point below, and the module reaches the program
// only through the callbacks it is handed. (A static build links the
// module's code into the program instead.)
#pragma once

#include <cstddef>
#include <cstdint>

// Raised whenever anything below changes, so that a program never uses a
// module from another build.
constexpr int png_module_interface = 4;

// What the module calls back.
struct PngModuleCallbacks {
    void* context;
    // Appends count bytes to the PNG; may fail like fail, never returns
    // otherwise without having written them. Every callback is called on
    // the thread that called the module, while no thread of its own runs.
    void (*write)(void* context, const uint8_t* bytes, size_t count);
    // Ends the conversion with the message; never returns. The encoder is
    // then destroyed from outside.
    void (*fail)(void* context, const char* message);
};

enum PngModuleImageKind : int {
    png_module_indexed,  // bit_depth 1, 2, 4 or 8 with a palette
    png_module_rgb,      // 8-bit red, green, blue
    png_module_rgba,     // 8-bit red, green, blue, alpha
};

// How much work deflate and the row filters do.
enum PngModuleCompression : int {
    png_module_fast,
    png_module_small,
};

struct PngModuleImage {
    uint32_t width;   // 1 or more
    uint32_t height;  // 1 or more
    int kind;         // PngModuleImageKind
    int bit_depth;    // of an index; 8 for RGB and RGBA
    const uint8_t* palette;  // colours entries of red, green, blue
    int colours;
    // An indexed image's palette entry that is fully transparent (a tRNS
    // chunk), or -1.
    int transparent;
    int compression;  // PngModuleCompression
    int threads;      // how many the encoder may run on, the caller's among them
};

struct PngEncoder;

struct PngModule {
    int interface;  // png_module_interface
    // Null when there is no memory for it; every other failure goes
    // through callbacks->fail. The encoder keeps a copy of the callbacks.
    PngEncoder* (*create)(const PngModuleCallbacks* callbacks);
    // The callbacks of the next image, for an encoder that has finished one.
    void (*set_callbacks)(PngEncoder* encoder, const PngModuleCallbacks* callbacks);
    // Writes everything up to the first row.
    void (*begin)(PngEncoder* encoder, const PngModuleImage* image);
    // One row, as the image's kind and bit depth lay it out; the bits behind
    // the last index must be zero.
    void (*write_row)(PngEncoder* encoder, const uint8_t* row);
    // After the last row: the end of the PNG. The encoder may then begin
    // another image, with the memory the last one left it.
    void (*finish)(PngEncoder* encoder);
    // Frees the encoder, after finish or at any point after a failure,
    // once its threads have stopped.
    void (*destroy)(PngEncoder* encoder);
};

// The module's one exported symbol: its table, or null when the program
// asks for another interface.
extern "C" const PngModule* pcxconv_png_module(int interface);
