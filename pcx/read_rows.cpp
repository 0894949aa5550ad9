// The decoder's interface: requests and batches of rows, as stretches of
// bytes for the loop (pcx/decoder.cpp), with the trace's one hook.
#include "imagelib/kestrix.h"
#include "pcx/decoder.h"
#include "pcx/failures.h"
#include "pcx/header.h"
#include "pcx/source.h"
#include "pcx/trace.h"

// Decodes rows as whole requests of request_length bytes, requests_per_row to a row, into out (or
// skips them when out is null). The trace plan splits the work into the requests before the traced
// one, that one, and those behind it.
PcxRows pcx_decode_rows(PcxSource& s, LineDecoder& state, long* offset, uint8_t* out,
                        int requests_per_row, int request_length, int rows) {
    if (rows <= 0 || requests_per_row <= 0) return {0, false};
    const size_t request = request_length > 0 ? static_cast<size_t>(request_length) : 0;
    const PcxTracePlan plan = pcx_plan_trace(state, offset != nullptr, rows, requests_per_row);

    // The stream may have been read since the last call, so the source reopens at the saved
    // offset.
    pcx_open_window(s, offset ? *offset : 0);  // the stream may have been read since the last call
    long long done = 0;  // whole requests delivered
    bool ended = false;
    auto run = [&](long long count, bool traced) {
        if (count <= 0 || ended) return;
        const size_t length = static_cast<size_t>(count) * request;
        uint8_t* target = out ? out + static_cast<size_t>(done) * request : nullptr;
        const size_t delivered = traced               ? pcx_decode_traced(s, state, target, length)
                                 : state.uncompressed ? pcx_copy_bytes(s, target, length)
                                                      : pcx_decode_bytes(s, state, target, length);
        // A short delivery counts only its complete requests: with 80-byte requests and 250 bytes
        // delivered, 3 count. Setting ended makes every later run do nothing.
        const long long whole =
            delivered == length ? count : static_cast<long long>(delivered / request);
        done += whole;
        state.lines += static_cast<int32_t>(whole);
        ended = delivered < length;
    };
    run(plan.before, false);
    if (plan.traced) {
        run(1, true);
        run(plan.behind, false);
    }
    pcx_hand_back(s);
    if (offset) *offset = s.offset;
    // Rows count only when all their requests are done: 7 requests at 3 a row make 2 rows.
    return {static_cast<int>(done / requests_per_row), ended};
}

PcxInput pcx_image_data(FILE* file, bool uncompressed) {
    // The image data starts right behind the header.
    return {file, {0, 0, 0, uncompressed}, PCX_HEADER_SIZE};
}

PcxRows pcx_read_rows(PcxInput* in, uint8_t* buffer, int requests_per_row, int request_length,
                      int rows) {
    PcxSource s = pcx_stream_source(in->file, nullptr);
    return pcx_decode_rows(s, in->decoder, &in->offset, buffer, requests_per_row,
                           request_length, rows);
}

void pcx_end_of_input() {
    // Reports a short input as a truncated-input failure.
    pm_error_of_kind(pcx_failure_truncated, "unexpected end of file");
}
