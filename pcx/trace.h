// The trace of the 242nd request.
//
// While it decodes the 242nd request of a conversion, the program announces
// every byte that request takes from the input, with the byte's offset, on
// standard error: a trace it has always written, which users compare
// against. The messages, their order, their offsets and the request they
// come with are part of the program's output; so
//
// - the traced request is decoded one token at a time, whatever path the
//   other requests take (pcx_decode_traced);
// - the rows before it are written before its first message, as they would
//   be if every request were decoded on its own: a batch stops before the
//   row of the traced request, and one that begins with that row is
//   decoded in three stretches, the requests before the traced one, the
//   traced one and those behind it (pcx_plan_trace);
// - offsets count every byte the decoder took since the start of the file,
//   header included, so that a pipe shows the same numbers as a file. The
//   input keeps the count from one call to the next (PcxInput::offset), the
//   source moves it on as it hands bytes back (PcxSource::offset); nothing
//   else reads them.
//
// Uncompressed image data (Encoding 0) is traced the same way: it holds
// literals only, so the traced request announces each of its bytes with
// "Reading Byte %ld" and no run message, and its offsets run on by one.
//
// A conversion that shows no trace (pm_trace_shown) decodes the traced
// request like any other, and a second pass over the image data, which
// decodes it again, is never traced.
//
// The row interface (pcx/read_rows.cpp) is the decoder's one hook: it asks
// pcx_plan_trace how to decode each batch and calls pcx_decode_traced for
// the traced request. The byte path and the blocks know nothing of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pcx/decoder.h"
#include "pcx/source.h"

// The traced request is the one that finds this many requests completed
// (LineDecoder::lines); its run messages call it "Row 241" whatever the
// layout.
constexpr int32_t pcx_traced_request = 241;

// A batch as up to three stretches of requests.
struct PcxTracePlan {
    int rows;            // rows of the batch: fewer than asked for when
                         // the traced request lies behind the first one
    long long before;    // requests before the traced one, or all of them
    bool traced;         // whether the traced request is in the batch
    long long behind;    // requests behind the traced one
};

// How to decode a batch of rows rows of requests_per_row requests, with
// the decoder at state; traceable is false for a second pass.
PcxTracePlan pcx_plan_trace(const LineDecoder& state, bool traceable, int rows,
                            int requests_per_row);

// Decodes the traced request, length bytes, into out (or, with out null,
// passes over it), announcing every byte it takes. Returns the number of
// bytes delivered: length, or fewer where the input ended.
size_t pcx_decode_traced(PcxSource& s, LineDecoder& state, uint8_t* out, size_t length);
