// Inside the decoder: where its bytes come from, and decoding whole scan
// lines from any of them. Shared by the decoder and the row reader only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pcx/decoder.h"
#include "pcx/rows.h"

// The decoder takes bytes from a window: a stretch of the input in memory.
// From a stream, the window is the stream's own buffer, read in place and
// handed back (marked as read) whenever it runs dry and when a request is
// done, so the stream has consumed exactly the bytes the decoder took, as
// with getc; where the buffer can't be seen the window stays empty and
// every byte comes through getc_unlocked. Bytes kept in memory are one
// window with nothing behind it.
struct PcxSource {
    FILE* file;              // a stream read in place, or null: memory only
    const uint8_t* next;     // next byte of the window
    const uint8_t* end;      // end of the window
    const uint8_t* start;    // first byte taken since the last hand-back
    long offset;             // input offset of start, as the decoder counts it
    bool windowless;         // the stream's buffer can't be seen: bytes come through getc
    PcxSecondPass* keep;     // when set, every byte taken is kept for a second pass
};

PcxSource pcx_stream_source(FILE* in, PcxSecondPass* keep);
PcxSource pcx_memory_source(const uint8_t* bytes, size_t size);

// pcx_read_rows from any source, with the trace or without it, decoding
// into out, or, with out null, passing over the rows.
PcxRows pcx_decode_rows(PcxSource& s, LineDecoder& state, bool traced, uint8_t* out,
                        int requests_per_row, int request_length, int rows);
