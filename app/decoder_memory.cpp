/*
 * Hands the decoder memory from a 1 MiB static arena by moving an offset forward, and from malloc
 * once a request does not fit there. Each arena block carries its requested size in a 64-byte head
 * so that reallocate can copy it. Release frees malloc blocks and counts arena blocks down,
 * emptying the whole arena once none is live.
 */
#include "app/decoder_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Each block starts behind its size, a multiple of the alignment malloc
// keeps.
constexpr size_t head_size = 64;
constexpr size_t arena_size = size_t{1} << 20;

struct Arena {
    size_t used;
    int live;
    alignas(64) unsigned char bytes[arena_size];
};
Arena arena;

bool in_arena(const void* memory) {
    const auto* byte = static_cast<const unsigned char*>(memory);
    return byte >= arena.bytes && byte < arena.bytes + arena_size;
}

void* allocate(void*, size_t size) {
    // For a size of 100, rounded is 128, so with its head the block takes 192 bytes of the arena.
    const size_t rounded = (size + head_size - 1) / head_size * head_size;
    if (size <= arena_size && head_size + rounded <= arena_size - arena.used) {
        unsigned char* block = arena.bytes + arena.used;
        memcpy(block, &size, sizeof size);
        arena.used += head_size + rounded;
        ++arena.live;
        return block + head_size;
    }
    return malloc(size);
}

void release(void*, void* memory) {
    if (memory == nullptr) return;
    if (!in_arena(memory)) {
        free(memory);
        return;
    }
    if (--arena.live == 0) arena.used = 0;
}

void* reallocate(void* user, void* memory, size_t size) {
    if (!in_arena(memory)) return realloc(memory, size);
    size_t old_size;
    memcpy(&old_size, static_cast<unsigned char*>(memory) - head_size, sizeof old_size);
    void* grown = allocate(user, size);
    if (grown == nullptr) return nullptr;
    // The old size comes from the head, so only bytes the old block held are copied.
    memcpy(grown, memory, old_size < size ? old_size : size);
    release(user, memory);
    return grown;
}

const pcxconv_allocator allocator = {allocate, reallocate, release, nullptr};

}  // namespace

const pcxconv_allocator* single_run_decoder_memory() {
    return &allocator;
}
