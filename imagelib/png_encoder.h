// What the files of the PNG encoder share: the parts of the image data and
// the encoder, and the calls between the files (png_module.cpp has how
// it works).
#pragma once

#include <pthread.h>
#include <zlib.h>
#ifdef KESTRIX_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <cstddef>
#include <cstdint>

#include "png_module.h"
#include "png_settings.h"

namespace png_encoding {

// A zlib stream whose memory is its own block, kept from one image to the
// next: a run of many small files then allocates nothing for deflate once
// the first files have grown it. The stream is made afresh for every
// part's parameters (deflateInit2 in the block), so that it writes exactly
// what a new stream writes.
struct ZlibStream {
    z_stream z;
    bool ready;          // z is made and not yet ended
    uint8_t* block;      // what z's allocations come from
    size_t block_room;
    size_t block_used;
    bool block_short;    // an allocation didn't fit: make z again in a larger block
};

// One part of the filtered rows and what it compresses to.
struct Part {
    uint8_t* buffer;   // window_bytes, then part_bytes
    size_t buffer_room;
    size_t window;     // bytes of dictionary just before the data
    size_t size;       // filtered bytes after buffer + window_bytes
    bool last;         // the end of the image data
    uint8_t* output;   // the raw deflate
    size_t output_room;
    size_t output_size;
    uint32_t adler;    // Adler-32 of the data
    const char* error;  // why it couldn't be compressed
    ZlibStream zlib;
    // The second strategy's stream and output; the output is also where
    // the fast setting's way goes when that is tried.
    ZlibStream second;
    ZlibStream fast;  // the fast setting's zlib stream, when it is tried
    uint8_t* second_output;
    size_t second_room;
#ifdef KESTRIX_HAVE_ISAL
    // On the heap once used: its buffers make it large, and the
    // encoder is cleared for every image.
    isal_zstream* isal;
    uint8_t* level_buffer;
    uint32_t level_buffer_room;
#endif
};

// Two for the worker's part and the one being filled, or one a try.
constexpr int slot_count = max_tries;

// Deflate needs little stack; the default (ulimit -s, often 8 MiB) would
// take more address space than the whole encoder, and under ulimit -v a
// run that starts the worker would fail where one without it converts.
constexpr size_t worker_stack_bytes = size_t{256} << 10;

}  // namespace png_encoding

struct PngEncoder {
    PngModuleCallbacks callbacks;
    png_encoding::CompressionSettings settings;
    size_t row_bytes;       // without the filter type
    size_t pixel_bytes;     // the distance sub, average and paeth look back, at least 1
    uint8_t* previous_row;  // the last row as given, or zeros
    size_t previous_room;
    uint8_t* filtered;      // 1 + row_bytes for each filter type
    size_t filtered_room;
    size_t image_bytes;     // filtered bytes of the whole image
    size_t gathered;        // of them, so far
    png_encoding::Part slots[png_encoding::slot_count];
    int filling;            // the slot that takes the rows
    const png_encoding::Tries* tries;     // for an image compressed in several ways, or null
    uint32_t adler;         // of what has been written
    bool adler_started;
    bool header_written;    // the zlib header, at the start of the first image data chunk
    // The worker, once started.
    int threads;
    bool worker_started;
    pthread_t worker;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int job;                // slot handed to the worker, or -1
    bool job_done;
    bool quit;
};

namespace png_encoding {

// --- the chunks (png_chunks.cpp) ---

void put32(uint8_t* at, uint32_t value);
// Appends bytes to the PNG, through the callbacks.
void write(PngEncoder& e, const uint8_t* bytes, size_t count);
[[noreturn]] void fail(PngEncoder& e, const char* message);
// A chunk of the PNG whose data is the pieces one after another.
void write_chunk(PngEncoder& e, const char* type, const uint8_t* const* pieces,
                 const size_t* sizes, int count);
void write_chunk(PngEncoder& e, const char* type, const uint8_t* data, size_t size);
// The part's image data chunk, the next in order.
void write_part(PngEncoder& e, Part& p);

// --- the deflaters (png_deflate.cpp) ---

// Makes buffer (of room bytes) at least need bytes long; its bytes are not
// kept. False when there is no memory for it.
bool have_room(uint8_t*& buffer, size_t& room, size_t need);
// Makes the part's deflate state as compress makes it for 32 KiB or more
// of data and dictionary: false when there is no memory for it.
bool make_deflater(const CompressionSettings& settings, Part& p);
// Compresses the part, on either thread: its output, or p.error.
void compress(const CompressionSettings& settings, Part& p);
void free_zlib(ZlibStream& s);
#ifdef KESTRIX_HAVE_ISAL
// Before the first part ISA-L compresses in the process.
void settle_isal_once();
#endif

// --- the two threads (png_threads.cpp) ---

// Appends filtered bytes to the parts, compressing and writing each part
// once it is complete.
void gather(PngEncoder& e, const uint8_t* bytes, size_t count);
// The slot that takes the next part, with the end of the part just
// gathered in from as its dictionary.
void start_part(PngEncoder& e, int slot, const Part& from);
// Waits for the worker's part and ends the worker, if it runs.
void stop_worker(PngEncoder& e);

// --- the filters (png_filters.cpp) ---

// Filters row (with prior, the row above) by type into out: the type byte
// then the bytes.
void filter_row(int type, const uint8_t* row, const uint8_t* prior, size_t n, size_t bpp,
                uint8_t* out);
// The sum of the bytes taken as signed values, without their signs.
size_t signed_sum(const uint8_t* bytes, size_t n);

}  // namespace png_encoding
