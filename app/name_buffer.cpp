/*
 * Grows a heap text buffer by doubling from 256 bytes, failing through pm_error when realloc
 * cannot, and appends text ending in a NUL. The caller keeps the text's length; the buffer keeps
 * only its capacity.
 */
#include "app/name_buffer.h"

#include <cstdlib>
#include <cstring>

#include "imagelib/kestrix.h"

void name_buffer_reserve(NameBuffer* buffer, size_t bytes) {
    if (bytes <= buffer->capacity) return;
    // For 300 bytes in an empty buffer, capacity goes from 256 to 512.
    size_t capacity = buffer->capacity > 0 ? buffer->capacity : 256;
    while (capacity < bytes) capacity *= 2;
    char* text = static_cast<char*>(realloc(buffer->text, capacity));
    if (text == nullptr) pm_error("out of memory for a file name of %zu bytes", bytes);
    buffer->text = text;
    buffer->capacity = capacity;
}

void name_buffer_free(NameBuffer* buffer) {
    free(buffer->text);
    *buffer = NameBuffer{nullptr, 0};
}

void name_buffer_append(NameBuffer* buffer, size_t* length, const char* text, size_t count) {
    name_buffer_reserve(buffer, *length + count + 1);
    memcpy(buffer->text + *length, text, count);
    *length += count;
    buffer->text[*length] = '\0';
}

void name_buffer_append(NameBuffer* buffer, size_t* length, const char* text) {
    name_buffer_append(buffer, length, text, strlen(text));
}
