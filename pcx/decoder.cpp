#include "pcx/decoder.h"

#include <cstring>

#include "imagelib/kestrix.h"
#include "pcx/header.h"

namespace {

// The decoder starts right behind the header.
constexpr LineDecoder decoder_start = {0, 0, 0, PCX_HEADER_SIZE};
LineDecoder decoder = decoder_start;

// The call that is traced: the 242nd, once 241 calls have completed.
constexpr int32_t traced_line = 241;

// The stream's input, taken one byte at a time from the stream's own
// buffer. getc_unlocked stores the stream's read pointer back after every
// byte; this reader holds it in a register while one request is decoded
// and hands it back to the stream whenever the buffer runs dry and when
// the request is done, so the stream has consumed exactly the bytes the
// decoder took, as with getc. Where the buffer can't be seen (a C library
// other than glibc), every byte goes through getc_unlocked.
struct StreamBytes {
    FILE* in;
    const unsigned char* next;   // next byte of the stream's buffer
    const unsigned char* limit;  // end of what the buffer holds
    long offset;                 // input offset of `start`
    const unsigned char* start;  // where this stretch of the buffer began
};

void see_buffer(StreamBytes& bytes) {
#ifdef __GLIBC__
    bytes.next = reinterpret_cast<const unsigned char*>(bytes.in->_IO_read_ptr);
    bytes.limit = reinterpret_cast<const unsigned char*>(bytes.in->_IO_read_end);
#else
    bytes.next = bytes.limit = nullptr;
#endif
    bytes.start = bytes.next;
}

void give_back(StreamBytes& bytes) {
#ifdef __GLIBC__
    bytes.in->_IO_read_ptr = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes.next));
#endif
    bytes.offset += bytes.next - bytes.start;
    bytes.start = bytes.next;
}

long offset_of_next(const StreamBytes& bytes) {
    return bytes.offset + (bytes.next - bytes.start);
}

// The buffer is empty: let the stream refill it.
int refill_and_take(StreamBytes& bytes) {
    give_back(bytes);
    const int byte = getc_unlocked(bytes.in);
    if (byte == EOF) pm_error("unexpected end of file");
    ++bytes.offset;
    see_buffer(bytes);
    return byte;
}

inline int take(StreamBytes& bytes) {
    if (__builtin_expect(bytes.next < bytes.limit, 1)) return *bytes.next++;
    return refill_and_take(bytes);
}

// Most runs are a few bytes long, too short to be worth a call to memset.
// Where the buffer has room, one 8-byte store covers such a run; the bytes
// it writes beyond the run are overwritten by the ones that follow.
inline void fill_run(uint8_t* out, size_t room, uint8_t value, size_t count) {
    if (count <= 8 && room >= 8) {
        const uint64_t pattern = value * 0x0101010101010101ull;
        memcpy(out, &pattern, 8);
    } else {
        memset(out, value, count);
    }
}

// Literals are taken eight input bytes at a time where both the buffer and
// the request have room: the bytes up to the first run header are copied
// (all eight are stored, the ones beyond are overwritten later) and the
// header and its value are taken straight after, so grainy data, where a
// run header may or may not follow a run, costs no branch per byte.
// Returns false, having taken nothing, where the room isn't there.
inline bool take_literals_and_header(StreamBytes& bytes, uint8_t* __restrict& out, uint8_t* end,
                                     int32_t& pending, uint8_t& value) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "first byte is the low one");
    // Eight bytes, and the value byte behind a header in the last of them.
    if (end - out < 8 || bytes.limit - bytes.next < 9) return false;
    uint64_t word;
    memcpy(&word, bytes.next, 8);
    // Bit 7 of each byte that has bits 7 and 6 set.
    const uint64_t headers = word & (word << 1) & 0x8080808080808080ull;
    const int literals = headers ? __builtin_ctzll(headers) / 8 : 8;
    memcpy(out, bytes.next, 8);
    out += literals;
    bytes.next += literals;
    if (literals == 8) {
        value = bytes.next[-1];
    } else {
        pending = bytes.next[0] & 0x3F;
        value = bytes.next[1];
        bytes.next += 2;
    }
    return true;
}

template <bool traced>
void decode(FILE* in, uint8_t* __restrict out, uint8_t* end, LineDecoder& state) {
    int32_t pending = state.pending;
    uint8_t value = state.value;
    StreamBytes bytes{in, nullptr, nullptr, state.offset, nullptr};
    see_buffer(bytes);

    while (out < end) {
        if (pending > 0) {
            const size_t room = static_cast<size_t>(end - out);
            const size_t count = static_cast<size_t>(pending) < room ? pending : room;
            fill_run(out, room, value, count);
            out += count;
            pending -= static_cast<int32_t>(count);
            continue;
        }
        if (!traced && take_literals_and_header(bytes, out, end, pending, value)) continue;
        if (traced) pm_message("Reading Byte %ld", offset_of_next(bytes));
        const int byte = take(bytes);
        value = static_cast<uint8_t>(byte);
        if (byte < 0xC0) {
            *out++ = value;
        } else {  // both top bits set: a run header
            pending = byte & 0x3F;
            if (traced)
                pm_message("doing run of %d of Byte %ld in Row 241", pending,
                           offset_of_next(bytes));
            value = static_cast<uint8_t>(take(bytes));
        }
    }

    give_back(bytes);
    state.pending = pending;
    state.value = value;
    state.offset = bytes.offset;
}

}  // namespace

void pcx_read_line(FILE* in, uint8_t* buffer, int length) {
    uint8_t* end = buffer + (length > 0 ? length : 0);
    if (decoder.lines == traced_line) {
        // Thousands of trace lines: written in batches, not one by one.
        pm_message_hold();
        decode<true>(in, buffer, end, decoder);
        pm_message_release();
    } else {
        decode<false>(in, buffer, end, decoder);
    }
    ++decoder.lines;
}

const LineDecoder& pcx_decoder_state() {
    return decoder;
}

void pcx_decoder_reset() {
    decoder = decoder_start;
}
