// One fuzz input of the decoder library's target, through its interface,
// from memory: the first byte picks the choices (flags, the rows' form,
// how many rows a call asks for, whether the palette is asked for first),
// the rest is the file. Every call must return a status, a success must
// have delivered every row, and the decoder must give back all its
// memory. Shared by the target and the test that replays its findings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pcx/pcxconv.h"

namespace api_fuzz {

struct Counter {
    long live;
};

inline void* count_allocate(void* user, size_t size) {
    ++static_cast<Counter*>(user)->live;
    return malloc(size);
}

inline void* count_reallocate(void*, void* memory, size_t size) {
    return realloc(memory, size);
}

inline void count_release(void* user, void* memory) {
    if (memory == nullptr) return;
    --static_cast<Counter*>(user)->live;
    free(memory);
}

inline void ignore_message(void*, int kind, const char* text) {
    if (kind < PCXCONV_MESSAGE_WARNING || kind > PCXCONV_MESSAGE_TRACE || text == nullptr) abort();
}

}  // namespace api_fuzz

// One input; aborts where the decoder broke its promises.
inline void api_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const uint8_t choice = data[0];
    const unsigned flags = choice & 0x0F;
    const int format = PCXCONV_FORMAT_INDICES + ((choice >> 4) & 3);
    const uint32_t per_call = (choice & 0x40) ? 1 : 37;
    const bool palette_first = (choice & 0x80) != 0;

    api_fuzz::Counter counter = {0};
    const pcxconv_allocator allocator = {api_fuzz::count_allocate, api_fuzz::count_reallocate,
                                         api_fuzz::count_release,
                                         &counter};
    // Limits that keep a run within the fuzzer's memory.
    const pcxconv_limits limits = {20000, 20000, 64u << 20};
    pcxconv_decoder* decoder = pcxconv_create(&allocator, &limits);
    if (decoder == nullptr) abort();
    pcxconv_set_flags(decoder, flags);
    pcxconv_set_message_callback(decoder, api_fuzz::ignore_message, nullptr);
    int status = pcxconv_set_memory(decoder, data + 1, size - 1);
    pcxconv_info info;
    if (status == PCXCONV_OK) status = pcxconv_read_header(decoder, &info);
    if (status == PCXCONV_OK && palette_first && info.layout == PCXCONV_LAYOUT_COLOURS256)
        status = pcxconv_read_palette(decoder, &info);
    const size_t row_bytes = status == PCXCONV_OK ? pcxconv_row_bytes(decoder, format) : 0;
    if (status == PCXCONV_OK && (row_bytes > 0 || format >= PCXCONV_FORMAT_RGB)) {
        std::vector<uint8_t> rows(row_bytes * per_call + 1);
        uint32_t total = 0;
        for (;;) {
            uint32_t decoded = 0;
            status = pcxconv_decode_rows(decoder, format, rows.data(), row_bytes, per_call,
                                         &decoded);
            if (decoded > per_call) abort();
            total += decoded;
            if (status != PCXCONV_OK) break;
        }
        if (status == PCXCONV_END && total != info.height) abort();
        if (status == PCXCONV_END && info.layout == PCXCONV_LAYOUT_COLOURS256)
            pcxconv_read_palette(decoder, &info);
    }
    if (status < 0 && status != PCXCONV_ERROR_USAGE && pcxconv_message(decoder)[0] == '\0')
        abort();
    pcxconv_destroy(decoder);
    if (counter.live != 0) abort();
}
