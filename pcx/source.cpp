/*
 * Makes the decoder's byte sources, a stream read in place through its own buffer or a block of
 * memory, and moves their window. Bytes come from the window until it is empty. pcx_refill then
 * hands back what was taken, keeping it when a second pass asks and consuming it from the stream,
 * before asking for more. It falls back to getc_unlocked for good when a refilled buffer can't be
 * seen.
 */
#include "pcx/source.h"

#include <cstring>

#include "imagelib/kestrix.h"

PcxSource pcx_stream_source(FILE* in, PcxSecondPass* keep) {
    return {in, nullptr, nullptr, nullptr, 0, false, keep};
}

PcxSource pcx_memory_source(const uint8_t* bytes, size_t size) {
    // With no file, the first refill reports the end, so these bytes are the whole input.
    return {nullptr, bytes, bytes + size, bytes, 0, false, nullptr};
}

namespace {

void reopen(PcxSource& s) {
    if (s.file) {
        const InputWindow window = pm_input_window(s.file);
        s.next = window.next;
        s.end = window.end;
    }
    // Nothing counts as taken yet, so the next hand-back starts here.
    s.start = s.next;
}

int take_through_getc(PcxSource& s) {
    const int byte = getc_unlocked(s.file);
    if (byte == EOF) return EOF;
    // A getc byte has already left the stream, so it is kept at once; start equals next, so no
    // hand-back counts it twice.
    ++s.offset;
    if (s.keep) {
        const uint8_t kept = static_cast<uint8_t>(byte);
        pcx_keep_bytes(s.keep, &kept, 1);
    }
    return byte;
}

}  // namespace

void pcx_open_window(PcxSource& s, long offset) {
    s.offset = offset;
    reopen(s);
}

void pcx_hand_back(PcxSource& s) {
    const size_t taken = static_cast<size_t>(s.next - s.start);
    if (taken == 0) return;
    if (s.keep) pcx_keep_bytes(s.keep, s.start, taken);
    if (s.file) pm_consume_input(s.file, s.next);
    s.offset += static_cast<long>(taken);
    s.start = s.next;
}

PcxRefill pcx_refill(PcxSource& s) {
    pcx_hand_back(s);
    if (!s.file || !pm_refill_input(s.file)) return PcxRefill::ended;
    reopen(s);
    // A refill that succeeds but leaves the window empty means the buffer can't be seen.
    s.windowless = s.next == s.end;
    return s.windowless ? PcxRefill::windowless : PcxRefill::filled;
}

int pcx_refill_and_take(PcxSource& s) {
    if (s.windowless) return take_through_getc(s);
    switch (pcx_refill(s)) {
    case PcxRefill::ended: return EOF;
    case PcxRefill::windowless: return take_through_getc(s);
    case PcxRefill::filled: break;
    }
    return *s.next++;
}

size_t pcx_copy_bytes(PcxSource& s, uint8_t* out, size_t length) {
    size_t left = length;
    while (left > 0) {
        const size_t in_window = static_cast<size_t>(s.end - s.next);
        if (in_window > 0) {
            const size_t count = in_window < left ? in_window : left;
            if (out) {
                memcpy(out, s.next, count);
                out += count;
            }
            s.next += count;
            left -= count;
            continue;
        }
        // This refill yields one byte; the next iteration copies the fresh window in bulk.
        const int byte = pcx_refill_and_take(s);  // a fresh window, or getc without one
        if (byte == EOF) break;
        if (out) *out++ = static_cast<uint8_t>(byte);
        --left;
    }
    return length - left;
}
