#include "pcx/trace.h"

#include "imagelib/kestrix.h"
#include "pcx/failures.h"

PcxTracePlan pcx_plan_trace(const LineDecoder& state, bool traceable, int rows,
                            int requests_per_row) {
    const long long requests = static_cast<long long>(rows) * requests_per_row;
    if (!traceable || state.lines > pcx_traced_request || !pm_trace_shown())
        return {rows, requests, false, 0};
    const long long traced_at = pcx_traced_request - state.lines;  // requests before it
    if (traced_at >= requests) return {rows, requests, false, 0};
    const long long traced_row = traced_at / requests_per_row;
    if (traced_row > 0) {
        const int before_rows = static_cast<int>(traced_row);
        return {before_rows, static_cast<long long>(before_rows) * requests_per_row, false, 0};
    }
    return {rows, traced_at, true, requests - traced_at - 1};
}

namespace {

long offset_of_next(const PcxSource& s) {
    return s.offset + (s.next - s.start);
}

// One token, as the byte path takes it (pcx/decoder.cpp), with its
// messages: every byte taken is announced with its offset, except the
// value byte of a run, whose header's message names it instead. In
// uncompressed data every byte is a literal.
bool take_traced_token(PcxSource& s, LineDecoder& state, uint8_t*& out, size_t& left) {
    pm_message_of_kind(pcx_trace, "Reading Byte %ld", offset_of_next(s));
    const int byte = pcx_take(s);
    if (byte == EOF) return false;
    state.value = static_cast<uint8_t>(byte);
    if (byte < 0xC0 || state.uncompressed) {
        if (out) *out++ = state.value;
        --left;
        return true;
    }
    state.pending = byte & 0x3F;
    static_assert(pcx_traced_request == 241, "the message names the traced request");
    pm_message_of_kind(pcx_trace, "doing run of %d of Byte %ld in Row 241", state.pending, offset_of_next(s));
    const int repeated = pcx_take(s);
    if (repeated == EOF) return false;
    state.value = static_cast<uint8_t>(repeated);
    return true;
}

}  // namespace

size_t pcx_decode_traced(PcxSource& s, LineDecoder& state, uint8_t* out, size_t length) {
    // Thousands of trace messages: written in batches, not one by one.
    pm_message_hold();
    size_t left = length;
    while (left > 0) {
        if (state.pending > 0) {
            if (out) *out++ = state.value;
            --left;
            --state.pending;
            continue;
        }
        if (!take_traced_token(s, state, out, left)) break;
    }
    pm_message_release();
    return length - left;
}
