// The run-length decoder for PCX image data.
//
// A byte of 0xC0 or above is a run header: its low six bits are a count
// (0 to 63) and the next byte is the value to repeat, whatever it is. Any
// other byte stands for itself. Runs may carry on from one plane line into
// the next and from one scan line into the next, so the decoder keeps its
// state from one request to the next, for the whole of the image data.
//
// Words, as used here and in the decoder: a scan line is one row of the
// image, all its planes; a plane line is one plane of a scan line,
// BytesPerLine bytes; a request is what one call of pcx_read_line asks
// for, a plane line or a whole scan line, depending on the converter.
// Converters ask for many scan lines at once with pcx_read_rows, which
// decodes exactly as the same requests made one by one would, trace
// included, only faster. Some names keep older words: LineDecoder and
// pcx_read_line ("line" there is a request), PcxRows and the rows of
// pcx_read_rows (scan lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct LineDecoder {
    int32_t pending;  // bytes of the current run still to deliver
    uint8_t value;    // the byte the current run repeats
    int32_t lines;    // requests completed (not scan lines: see above)
    long offset;      // input offset of the next byte the decoder reads
};

// The image data of one conversion: the stream, positioned where the
// decoder will read next, and the decoder's state for it.
struct PcxInput {
    FILE* file;
    LineDecoder decoder;
};

// The image data that starts right behind the header, which has just been
// read from file; the decoder starts afresh.
PcxInput pcx_image_data(FILE* file);

// Fills buffer[0 .. length-1] with decoded bytes, reading only what the
// request needs. A length of 0 or less reads nothing but still counts.
// During the 242nd request every byte taken from the stream is traced,
// unless the conversion shows no trace (pm_trace_shown).
void pcx_read_line(PcxInput* in, uint8_t* buffer, int length);

// What a call for many scan lines delivered.
struct PcxRows {
    int rows;    // whole scan lines delivered
    bool ended;  // the input ended before the rest
};

// Decodes rows scan lines of requests_per_row requests of request_length
// bytes each into buffer, back to back, as that many calls of
// pcx_read_line would. Fewer rows are delivered when the input ends (the
// caller uses those, then reports the end with pcx_end_of_input) and when
// the traced request lies in a later scan line than the first: the caller
// writes the scan lines before it before it is traced, as a request-by-request
// conversion would, and asks again.
PcxRows pcx_read_rows(PcxInput* in, uint8_t* buffer, int requests_per_row, int request_length,
                      int rows);

// "unexpected end of file"; never returns.
[[noreturn]] void pcx_end_of_input();
