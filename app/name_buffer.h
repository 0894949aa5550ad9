#pragma once

#include <cstddef>

// A buffer of text that grows as needed; all zero is an empty one. Free it
// with name_buffer_free.
struct NameBuffer {
    char* text;
    size_t capacity;
};

// Room for at least bytes bytes; running out of memory fails (pm_error).
void name_buffer_reserve(NameBuffer* buffer, size_t bytes);
void name_buffer_free(NameBuffer* buffer);

// Puts count bytes of text (all of it without count) at *length, ends
// them with a NUL and moves *length past them.
void name_buffer_append(NameBuffer* buffer, size_t* length, const char* text, size_t count);
void name_buffer_append(NameBuffer* buffer, size_t* length, const char* text);
