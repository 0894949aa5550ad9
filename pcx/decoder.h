// The run-length decoder for PCX image data (the format: pcx/header.h).
// A run may carry on from one request into the next, so the decoder keeps
// its state from one request to the next, for the whole of the image data.
//
// Words, as used in the decoder and the library's rows: a row is one scan
// line of the image, all its planes; a plane line is one plane of a row,
// BytesPerLine bytes; a request is one stretch of decoded bytes the
// layout asks for at a time, a plane line (8-bit colour) or a whole row
// (the others), and the unit the trace counts (the "line" of LineDecoder
// is a request); a batch is the rows that one call of pcx_read_rows or
// pcx_next_rows delivers, decoded exactly as the same requests made one by
// one would be, trace included, only faster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct LineDecoder {
    int32_t pending;    // bytes of the current run still to deliver
    uint8_t value;      // the byte the current run repeats
    int32_t lines;      // requests completed
    bool uncompressed;  // the image data is stored as it is (Encoding 0): every byte
                        // stands for itself, and none is a run header
};

// The image data of one conversion: the stream, positioned where the
// decoder will read next, and the decoder's state for it.
struct PcxInput {
    FILE* file;
    LineDecoder decoder;
    long offset;  // input offset of the next byte the decoder reads, for the trace (pcx/trace.h)
};

// The image data that starts right behind the header, which has just been
// read from file; the decoder starts afresh. Uncompressed image data
// (Encoding 0) is copied as it is, row by row, through the same requests,
// batches, second pass and trace as run-length encoded data.
PcxInput pcx_image_data(FILE* file, bool uncompressed = false);

// What a batch holds.
struct PcxRows {
    int rows;    // whole rows delivered
    bool ended;  // the input ended before the rest
};

// Decodes a batch of up to rows rows, each of requests_per_row requests of
// request_length bytes, into buffer, back to back, as that many requests
// made one by one would (a request of length 0 or less reads nothing but
// still counts; the 242nd request is traced, pcx/trace.h). Fewer rows are delivered when the input ends (the
// caller uses those, then reports the end with pcx_end_of_input) and when
// the traced request lies in a later row than the first: the caller
// writes the rows before it before it is traced, as a request-by-request
// conversion would, and asks again.
PcxRows pcx_read_rows(PcxInput* in, uint8_t* buffer, int requests_per_row, int request_length,
                      int rows);

// "unexpected end of file"; never returns.
[[noreturn]] void pcx_end_of_input();
