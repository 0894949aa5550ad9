/*
 * pcxconv: the PCX decoder as a library.
 *
 * A decoder reads one PCX image: make it (pcxconv_create), give it its
 * input (pcxconv_set_memory, pcxconv_set_reader or pcxconv_set_file),
 * read the header (pcxconv_read_header), then take the rows, top row
 * first, as many at a time as suits (pcxconv_decode_rows), and destroy it
 * (pcxconv_destroy).
 *
 * Every call returns a status: PCXCONV_OK, or what went wrong. After a
 * failure the decoder only says what it was (pcxconv_message) and can
 * only be destroyed; every other call returns PCXCONV_ERROR_FAILED.
 * Nothing here prints, exits or jumps out of the caller's frames: warnings,
 * the header report and the trace go to the message callback, when one is
 * set, and nowhere otherwise.
 *
 * A decoder holds no state in common with another: two decoders may run
 * on two threads at once. One decoder is used by one thread at a time.
 *
 * Declarations only in C89; the library itself is built as C++.
 */
#ifndef PCXCONV_H
#define PCXCONV_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pcxconv_decoder pcxconv_decoder;

/* The size of a PCX file's header, and the byte that introduces the
 * 256-colour palette behind the image data. */
#define PCXCONV_HEADER_SIZE 128
#define PCXCONV_PALETTE_SIGNATURE 12

/* --- statuses --- */

enum pcxconv_status {
    PCXCONV_OK = 0,
    /* Every row was delivered already: nothing more to decode. */
    PCXCONV_END = 1,
    /* A call made out of order or with an argument it can't take (a null
     * pointer, a format the image has no rows in); the decoder stays as it
     * was. */
    PCXCONV_ERROR_USAGE = -1,
    /* The input is no PCX image the decoder reads: its header, its
     * layout or its 256-colour palette is wrong. */
    PCXCONV_ERROR_FORMAT = -2,
    /* The image data is stored uncompressed (Encoding 0) and
     * PCXCONV_FLAG_UNCOMPRESSED wasn't set. */
    PCXCONV_ERROR_UNCOMPRESSED = -3,
    /* The input ended, or could not be read, before the image did. */
    PCXCONV_ERROR_TRUNCATED = -4,
    /* The image is larger than the decoder's limits allow. */
    PCXCONV_ERROR_LIMIT = -5,
    /* The allocator gave no memory, or a temporary file could not be made
     * or read. */
    PCXCONV_ERROR_RESOURCE = -6,
    /* An earlier call failed: the decoder can only be destroyed. */
    PCXCONV_ERROR_FAILED = -7
};

/* The failure's message, in the words the pcxconv program uses ("unexpected
 * end of file", "bad magic number - not a PCX file", ...), without the
 * program's name; "" when nothing has failed. Valid until the decoder is
 * destroyed. */
const char *pcxconv_message(const pcxconv_decoder *decoder);

/* A short description of a status, for a caller that has no decoder. */
const char *pcxconv_status_text(int status);

/* --- making a decoder --- */

/* Where the decoder's memory comes from. Every function gets user first.
 * With allocate or release null, the C library's malloc, realloc and free
 * serve instead; reallocate may be null, and then a block grows by a new
 * one and a copy. (The C library's streams that the decoder opens over
 * memory and a reader take their own small records from malloc.) */
typedef struct pcxconv_allocator {
    void *(*allocate)(void *user, size_t size);
    void *(*reallocate)(void *user, void *memory, size_t size);
    void (*release)(void *user, void *memory);
    void *user;
} pcxconv_allocator;

/* What the decoder accepts from an input it doesn't trust. A file over a
 * limit fails with PCXCONV_ERROR_LIMIT in pcxconv_read_header, before any
 * memory is taken for its image. Zero in a member means its default. */
typedef struct pcxconv_limits {
    uint32_t max_width;  /* pixels; default 65536, the most a PCX holds */
    uint32_t max_height; /* rows; default 65536 */
    uint64_t max_memory; /* bytes the decoder takes for its rows and the
                            image data it keeps, beyond its own state of
                            about 400 KiB; default 1 GiB */
} pcxconv_limits;

/* A decoder with that allocator and those limits; either may be null, for
 * the defaults. Null when no memory was to be had. */
pcxconv_decoder *pcxconv_create(const pcxconv_allocator *allocator,
                                const pcxconv_limits *limits);

/* Frees the decoder and everything it holds; it closes no FILE it was
 * given. A null decoder is ignored. */
void pcxconv_destroy(pcxconv_decoder *decoder);

/* --- choices, before pcxconv_read_header --- */

enum pcxconv_flag {
    /* Images of up to 16 colours use the standard 16-colour palette
     * instead of the header's (the program's --stdpalette). */
    PCXCONV_FLAG_STANDARD_PALETTE = 1,
    /* An image of four 8-bit planes holds red, green, blue and alpha,
     * instead of an intensity that scales the three (--alpha). */
    PCXCONV_FLAG_ALPHA = 2,
    /* Uncompressed image data (Encoding 0) is read (--uncompressed). */
    PCXCONV_FLAG_UNCOMPRESSED = 4,
    /* The decoder's trace of its 242nd request is sent to the message
     * callback; without it the trace is neither made nor sent. */
    PCXCONV_FLAG_TRACE = 8
};

/* flags: pcxconv_flag values ORed together. */
int pcxconv_set_flags(pcxconv_decoder *decoder, unsigned flags);

/* What a message is. */
enum pcxconv_message_kind {
    PCXCONV_MESSAGE_WARNING = 1, /* "warning - ...": the image is read all the same */
    PCXCONV_MESSAGE_REPORT = 2,  /* the header report, four lines */
    PCXCONV_MESSAGE_TRACE = 3    /* the trace (PCXCONV_FLAG_TRACE) */
};

/* Called with each message as it is made, text without a line end; text
 * is valid during the call only. The callback must not call the decoder. */
typedef void (*pcxconv_message_callback)(void *user, int kind, const char *text);

/* Sets the message callback; null drops every message (the default). */
int pcxconv_set_message_callback(pcxconv_decoder *decoder, pcxconv_message_callback callback,
                                 void *user);

/* --- input, before pcxconv_read_header: one of them, once --- */

/* size bytes at bytes, which stay in place until the decoder is destroyed. */
int pcxconv_set_memory(pcxconv_decoder *decoder, const void *bytes, size_t size);

/* Reads up to size bytes into buffer; returns how many it read (fewer is
 * fine), 0 at the end of the input, or -1 on an error, which the decoder
 * takes as the end of the input. */
typedef long (*pcxconv_read_callback)(void *user, void *buffer, size_t size);

/* An input read through read(user, ...), from its first byte. It can't be
 * read twice: see pcxconv_read_palette. */
int pcxconv_set_reader(pcxconv_decoder *decoder, pcxconv_read_callback read, void *user);

/* A stream, from where it stands: the PCX file's first byte. The decoder
 * reads no byte beyond those the image needs (for the 256-colour layout
 * the palette's last), so that the stream is left right behind the image;
 * a stream that can be set back (a regular file) is read twice for
 * pcxconv_read_palette and put back where the image ends. */
int pcxconv_set_file(pcxconv_decoder *decoder, FILE *file);

/* --- the image --- */

/* The layouts, by bits per pixel and planes. */
enum pcxconv_layout {
    PCXCONV_LAYOUT_PALETTED = 1,   /* 1 bit in 1 to 4 planes, 2 or 4 bits in one: 16-entry palette */
    PCXCONV_LAYOUT_COLOURS256 = 2, /* 8 bits in one plane: the 256-entry palette behind the data */
    PCXCONV_LAYOUT_RGB = 3,        /* 8 bits in 3 planes: red, green, blue */
    PCXCONV_LAYOUT_RGB_INTENSITY = 4, /* 8 bits in 4 planes: the fourth scales the three */
    PCXCONV_LAYOUT_RGB_ALPHA = 5   /* 8 bits in 4 planes with PCXCONV_FLAG_ALPHA */
};

/* Which palette the image's rows go through. */
enum pcxconv_palette_kind {
    PCXCONV_PALETTE_NONE = 0,     /* a colour image */
    PCXCONV_PALETTE_HEADER = 1,   /* the header's 16 entries */
    PCXCONV_PALETTE_STANDARD = 2, /* the standard one: asked for, or the header's was useless
                                     (its entries in use all alike, with a warning) */
    PCXCONV_PALETTE_TRAILING = 3  /* 256 entries behind the image data */
};

/* The image, as pcxconv_read_header found it. */
typedef struct pcxconv_info {
    /* The image's size. A row holds at most as many pixels as
     * BytesPerLine allows: a wider image is cut to that width, with a
     * warning. */
    uint32_t width;
    uint32_t height;
    int layout;          /* pcxconv_layout */
    int index_depth;     /* paletted layouts: bits of a packed index (1, 2, 4 or 8) */
    int palette_kind;    /* pcxconv_palette_kind */
    int colours;         /* palette entries, 0 for a colour image */
    /* colours entries of red, green, blue. A trailing palette is here once
     * palette_ready is set (pcxconv_read_palette); every other at once. */
    uint8_t palette[256 * 3];
    int palette_ready;
    /* The most rows one call of pcxconv_decode_rows delivers. */
    uint32_t batch_rows;
    /* The header's fields as stored. */
    int version;
    int encoding;
    int bits_per_pixel;
    int planes;
    int bytes_per_line;
    int palette_info;
    int xmin, ymin, xmax, ymax;
    int hres, vres;
    uint8_t header_palette[16 * 3];
} pcxconv_info;

/* Reads and checks the 128-byte header and fills info. The header report
 * goes to the message callback (PCXCONV_MESSAGE_REPORT), then the
 * warnings about the palette and the width. */
int pcxconv_read_header(pcxconv_decoder *decoder, pcxconv_info *info);

/* The 256-colour layout's palette, into info (palette, palette_ready).
 * Called before the first row, it passes over the image data to reach
 * the palette (traced, when asked) and then decodes the rows a second
 * time: from memory and a stream that can be set back by reading again,
 * from a reader or a pipe by keeping the data's bytes (in memory up to a
 * few MiB, in a temporary file past that). Called after the last row, it
 * reads the palette that follows. Rows as RGB or RGBA call it
 * themselves. Other layouts: PCXCONV_ERROR_USAGE. */
int pcxconv_read_palette(pcxconv_decoder *decoder, pcxconv_info *info);

/* The forms rows are delivered in. */
enum pcxconv_format {
    /* Paletted and 256-colour layouts: one index a byte, width bytes. */
    PCXCONV_FORMAT_INDICES = 1,
    /* Paletted and 256-colour layouts: indices packed index_depth bits
     * each, the leftmost pixel in the high bits: the first (width *
     * index_depth + 7) / 8 bytes of pcxconv_row_bytes hold the row, and
     * what follows them is unspecified. Rows in this form with a stride
     * of pcxconv_row_bytes are decoded in place, with no copy. */
    PCXCONV_FORMAT_PACKED_INDICES = 2,
    /* Any layout: red, green, blue, 8 bits each, 3 * width bytes. */
    PCXCONV_FORMAT_RGB = 3,
    /* Any layout: red, green, blue, alpha (255 but for
     * PCXCONV_LAYOUT_RGB_ALPHA), 4 * width bytes. */
    PCXCONV_FORMAT_RGBA = 4
};

/* The bytes of one row in format; 0 for a format the image has no rows
 * in (or before pcxconv_read_header). */
size_t pcxconv_row_bytes(const pcxconv_decoder *decoder, int format);

/* Decodes up to count rows in format into out, row k at out + k * stride
 * (stride at least pcxconv_row_bytes), and sets *decoded to the number
 * delivered. Fewer than count arrive where the decoder stops a batch: at
 * most batch_rows (about 128 KiB of image data) a call, and before the row whose
 * decoding is traced, so that a caller that uses its rows at once does so
 * before the trace's messages come. Returns PCXCONV_OK, PCXCONV_END once
 * every row was delivered (and *decoded 0), or a failure, with the rows
 * decoded before it in out and counted in *decoded (a file cut short
 * gives its complete rows, then PCXCONV_ERROR_TRUNCATED). Every call
 * takes the same format. */
int pcxconv_decode_rows(pcxconv_decoder *decoder, int format, void *out, size_t stride,
                        uint32_t count, uint32_t *decoded);

#ifdef __cplusplus
}
#endif

#endif
