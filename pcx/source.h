// Inside the decoder: where its bytes come from, and decoding from any of
// them. Shared by the decoder, its trace and the row reader only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pcx/decoder.h"
#include "pcx/second_pass.h"

// The decoder takes bytes from a window: a stretch of the input that is in
// memory. From a stream, the window is the part of the stream's own buffer
// that hasn't been read yet. The decoder reads it in place and hands back
// what it took (marks it as read) when the window runs dry and when a call
// is done, so that the stream has consumed exactly the bytes the decoder
// took, as it would have with getc. Where the stream's buffer can't be
// seen, the window stays empty and every byte comes through getc_unlocked.
// Bytes kept in memory for a second pass are read as a single window, with
// no stream behind it to refill it.
//
// How the fields hang together: start <= next <= end, all in the window.
// The bytes from start to next have been taken but not yet handed back;
// offset is the input offset of start, so next is at offset + (next -
// start). Handing back moves start up to next, adds what it passed to
// offset and, when keep is set, keeps those bytes. Once windowless is set,
// start, next and end stay equal and offset counts the bytes taken through
// getc. Each call reopens the window from the stream (pcx_open_window),
// since anything may have read the stream in between (the 256-colour
// palette is read with getc) and so moved or refilled its buffer.
struct PcxSource {
    FILE* file;              // a stream read in place, or null: memory only
    const uint8_t* next;     // next byte of the window
    const uint8_t* end;      // end of the window
    const uint8_t* start;    // first byte taken since the last hand-back
    long offset;             // input offset of start, for the trace (pcx/trace.h)
    bool windowless;         // the stream's buffer can't be seen: bytes come through getc
    PcxSecondPass* keep;     // when set, every byte taken is kept for a second pass
};

PcxSource pcx_stream_source(FILE* in, PcxSecondPass* keep);
PcxSource pcx_memory_source(const uint8_t* bytes, size_t size);

// Opens the window where the stream is now; offset is that of its first byte.
void pcx_open_window(PcxSource& s, long offset);

// Marks the bytes taken from the window as read.
void pcx_hand_back(PcxSource& s);

// What refilling the empty window gave.
enum class PcxRefill {
    filled,      // the window holds bytes again
    windowless,  // the stream's buffer can't be seen: from now on bytes come through getc
    ended,       // the end of the input, or a read error
};

PcxRefill pcx_refill(PcxSource& s);

// The next byte once the window is empty, or EOF.
int pcx_refill_and_take(PcxSource& s);

// The next byte, or EOF at the end of the input.
inline int pcx_take(PcxSource& s) {
    if (__builtin_expect(s.next < s.end, 1)) return *s.next++;
    return pcx_refill_and_take(s);
}

// Decodes length bytes into out, or, with out null, passes over them.
// Returns the number of bytes delivered: length, or fewer where the input
// ended. The state carries the pending run from one call to the next.
size_t pcx_decode_bytes(PcxSource& s, LineDecoder& state, uint8_t* out, size_t length);

// Copies length bytes of uncompressed image data into out, or, with out
// null, passes over them. Returns the number of bytes copied: length, or
// fewer where the input ended.
size_t pcx_copy_bytes(PcxSource& s, uint8_t* out, size_t length);

// pcx_read_rows from any source, decoding into out or, with out null,
// passing over the rows. offset is the input's (PcxInput::offset), which
// the call moves on; it is null for a second pass, which is never traced.
PcxRows pcx_decode_rows(PcxSource& s, LineDecoder& state, long* offset, uint8_t* out,
                        int requests_per_row, int request_length, int rows);
