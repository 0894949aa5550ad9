// Row memory. Sizes are checked before they are used: negative counts and
// products that overflow end the program like exhaustion does.
//
// A conversion allocates a few rows when it starts and frees them in the
// reverse order when it ends. Rows that fit are taken from a fixed arena,
// one after the other, so that converting a small image needs no heap at
// all: setting one up costs a small file's conversion more than the rest
// of its work. The arena is used again once every row in it is freed.
// Larger blocks come from malloc. (Built with AddressSanitizer, every row
// comes from malloc, so that the sanitizer sees each row's bounds.)
#include <cstdint>
#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include "internal.h"
#include "kestrix.h"

namespace {

RowHook row_hook = nullptr;  // only while a harness tracks rows

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t arena_size = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t arena_size = 0;
#else
constexpr size_t arena_size = size_t{256} << 10;
#endif
#else
constexpr size_t arena_size = size_t{256} << 10;
#endif

struct Arena {
    alignas(64) unsigned char bytes[arena_size > 0 ? arena_size : 1];
    size_t used;  // bytes handed out since the arena was last empty
    int live;     // rows handed out and not yet freed
};
Arena arena = {{}, 0, 0};

bool in_arena(const void* memory) {
    const auto* byte = static_cast<const unsigned char*>(memory);
    return arena_size > 0 && byte >= arena.bytes && byte < arena.bytes + arena_size;
}

// Every row, an empty one too, has a place of its own.
void* from_arena(size_t bytes) {
    const size_t rounded = bytes > 0 ? (bytes + 63) / 64 * 64 : 64;
    if (arena_size == 0 || bytes > arena_size || rounded > arena_size - arena.used) return nullptr;
    void* memory = arena.bytes + arena.used;
    arena.used += rounded;
    ++arena.live;
    return memory;
}

size_t checked_size(const char* what, long long count, long long size) {
    if (count < 0 || size < 0)
        pm_error("%s: negative size (%lld x %lld)", what, count, size);
    unsigned long long bytes = 0;
    if (__builtin_mul_overflow(static_cast<unsigned long long>(count),
                               static_cast<unsigned long long>(size), &bytes) ||
        bytes > SIZE_MAX / 2)
        pm_error("%s: size %lld x %lld is too large", what, count, size);
    return static_cast<size_t>(bytes);
}

// Fresh memory costs a page fault for every 4 KiB page the first time it is
// touched, and for an image held in memory those faults can take longer
// than decoding it. Large blocks are therefore marked for huge pages where
// the system offers them: the kernel then backs every whole 2 MiB stretch
// inside the block with one page. They still take up memory only as they
// are touched, and no address space is spent on alignment.
constexpr size_t huge_page_threshold = size_t{4} << 20;

void advise_huge_pages(void* memory, size_t bytes) {
#ifdef MADV_HUGEPAGE
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(memory) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + bytes) / page * page;
    if (end > start)  // only advice: failure changes nothing
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)memory;
    (void)bytes;
#endif
}

void* allocate(const char* what, size_t bytes) {
    if (void* memory = from_arena(bytes)) {
        if (row_hook) row_hook(memory, true);
        return memory;
    }
    void* memory = malloc(bytes > 0 ? bytes : 1);
    if (memory == nullptr)
        pm_error("%s: out of memory allocating %zu bytes", what, bytes);
    if (bytes >= huge_page_threshold) advise_huge_pages(memory, bytes);
    if (row_hook) row_hook(memory, true);
    return memory;
}

}  // namespace

void* pm_allocrow(int count, int size) {
    return allocate("pm_allocrow", checked_size("pm_allocrow", count, size));
}

void pm_release_row(void* row) {
    if (!in_arena(row)) {
        free(row);
    } else if (--arena.live == 0) {
        arena.used = 0;
    }
}

void pm_freerow(void* row) {
    if (row_hook) row_hook(row, false);
    pm_release_row(row);
}

void** pm_allocarray(int cols, int rows, int size) {
    // The row table and all rows share one block, table first.
    size_t row_bytes = checked_size("pm_allocarray", cols, size);
    size_t table_bytes = checked_size("pm_allocarray", rows, sizeof(void*));
    size_t data_bytes = checked_size("pm_allocarray", rows, row_bytes);
    if (data_bytes > SIZE_MAX / 2 - table_bytes)
        pm_error("pm_allocarray: size %d x %d x %d is too large", cols, rows, size);
    void* block = allocate("pm_allocarray", table_bytes + data_bytes);
    unsigned char* data = static_cast<unsigned char*>(block) + table_bytes;
    // The table is an array of pointers made in that memory. (The rows are
    // bytes, which any memory holds.)
    void** table = ::new (block) void*[rows];
    for (int y = 0; y < rows; ++y) table[y] = data + static_cast<size_t>(y) * row_bytes;
    return table;
}

void pm_freearray(void** array, int /*rows*/) {
    if (row_hook) row_hook(array, false);
    pm_release_row(array);
}

void pm_set_row_hook(RowHook hook) {
    row_hook = hook;
}
