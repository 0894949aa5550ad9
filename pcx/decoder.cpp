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

inline int next_byte(FILE* in, long& offset) {
    int byte = getc_unlocked(in);
    if (byte == EOF) pm_error("unexpected end of file");
    ++offset;
    return byte;
}

}  // namespace

void pcx_read_line(FILE* in, uint8_t* buffer, int length) {
    const bool trace = decoder.lines == traced_line;
    int32_t pending = decoder.pending;
    uint8_t value = decoder.value;
    long offset = decoder.offset;

    int i = 0;
    while (i < length) {
        if (pending > 0) {
            int count = pending < length - i ? pending : length - i;
            memset(buffer + i, value, static_cast<size_t>(count));
            i += count;
            pending -= count;
            continue;
        }
        if (trace) pm_message("Reading Byte %ld", offset);
        int byte = next_byte(in, offset);
        value = static_cast<uint8_t>(byte);
        if ((byte & 0xC0) == 0xC0) {
            pending = byte & 0x3F;
            if (trace) pm_message("doing run of %d of Byte %ld in Row 241", pending, offset);
            value = static_cast<uint8_t>(next_byte(in, offset));
        } else {
            buffer[i++] = value;
        }
    }

    decoder.pending = pending;
    decoder.value = value;
    decoder.offset = offset;
    ++decoder.lines;
}

const LineDecoder& pcx_decoder_state() {
    return decoder;
}

void pcx_decoder_reset() {
    decoder = decoder_start;
}
