// Row memory. Sizes are checked before they are used: negative counts and
// products that overflow fail like exhaustion does.
//
// A conversion allocates a few rows when it starts and frees them in the
// reverse order when it ends. Rows that fit are taken from the
// conversion's arena, one after the other, so that converting a small
// image costs no call of malloc at all; the arena is used again once every
// row in it is freed. Larger blocks come from malloc, each behind a link in
// the conversion's list of heap rows: a conversion that fails leaves
// through pm_error with its rows still allocated, and pm_convert frees
// what the list still holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include "internal.h"
#include "kestrix.h"

namespace {

// The link before a heap row; a multiple of the alignment malloc keeps.
constexpr size_t link_size = (sizeof(RowLink) + 15) / 16 * 16;

bool in_arena(const PmConversion& conversion, const void* memory) {
    const auto* byte = static_cast<const unsigned char*>(memory);
    return pm_arena_size > 0 && byte >= conversion.arena && byte < conversion.arena + pm_arena_size;
}

// Every row, an empty one too, has a place of its own.
void* from_arena(PmConversion& conversion, size_t bytes) {
    RowMemory& rows = conversion.rows;
    const size_t rounded = bytes > 0 ? (bytes + 63) / 64 * 64 : 64;
    if (pm_arena_size == 0 || bytes > pm_arena_size || rounded > pm_arena_size - rows.used)
        return nullptr;
    void* memory = conversion.arena + rows.used;
    rows.used += rounded;
    ++rows.live;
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

void* heap_allocate(PmConversion& conversion, size_t bytes) {
    const PmAllocator& a = conversion.allocator;
    return a.allocate ? a.allocate(a.user, bytes) : malloc(bytes);
}

void heap_release(PmConversion& conversion, void* block) {
    const PmAllocator& a = conversion.allocator;
    if (a.release)
        a.release(a.user, block);
    else
        free(block);
}

void check_limit(const PmConversion& conversion, const char* what, size_t more) {
    const size_t limit = conversion.memory_limit;
    if (limit > 0 && more > limit - (conversion.rows.heap_bytes < limit
                                         ? conversion.rows.heap_bytes
                                         : limit))
        pm_error_of_kind(pm_failure_limit,
                         "%s: %zu bytes more would pass the memory limit of %zu bytes", what,
                         more, limit);
}

void link_row(PmConversion& conversion, void* block, size_t bytes) {
    RowLink*& heap = conversion.rows.heap;
    auto* link = new (block) RowLink{&heap, heap, bytes};
    if (heap != nullptr) heap->back = &link->next;
    heap = link;
    conversion.rows.heap_bytes += bytes;
}

void unlink_row(PmConversion& conversion, RowLink* link) {
    *link->back = link->next;
    if (link->next != nullptr) link->next->back = link->back;
    conversion.rows.heap_bytes -= link->bytes;
}

void* allocate(const char* what, size_t bytes) {
    PmConversion& conversion = pm_current();
    if (void* memory = from_arena(conversion, bytes)) return memory;
    if (bytes > SIZE_MAX / 2 - link_size) pm_error("%s: size %zu is too large", what, bytes);
    check_limit(conversion, what, bytes);
    void* block = heap_allocate(conversion, link_size + bytes);
    if (block == nullptr)
        pm_error_of_kind(pm_failure_resource, "%s: out of memory allocating %zu bytes", what,
                         bytes);
    unsigned char* memory = static_cast<unsigned char*>(block) + link_size;
    if (bytes >= huge_page_threshold) advise_huge_pages(memory, bytes);
    link_row(conversion, block, bytes);
    return memory;
}

void release(void* row) {
    if (row == nullptr) return;
    PmConversion& conversion = pm_current();
    if (in_arena(conversion, row)) {
        if (--conversion.rows.live == 0) conversion.rows.used = 0;
        return;
    }
    auto* link = reinterpret_cast<RowLink*>(static_cast<unsigned char*>(row) - link_size);
    unlink_row(conversion, link);
    heap_release(conversion, link);
}

}  // namespace

void pm_release_rows(PmConversion& conversion) {
    RowMemory& rows = conversion.rows;
    while (rows.heap != nullptr) {
        RowLink* link = rows.heap;
        rows.heap = link->next;
        heap_release(conversion, link);
    }
    rows.used = 0;
    rows.live = 0;
    rows.heap_bytes = 0;
}

void* pm_allocrow(int count, int size) {
    return allocate("pm_allocrow", checked_size("pm_allocrow", count, size));
}

void pm_freerow(void* row) {
    release(row);
}

void* pm_growrow(void* row, size_t old_bytes, size_t new_bytes) {
    PmConversion& conversion = pm_current();
    const PmAllocator& a = conversion.allocator;
    const bool reallocates = a.allocate == nullptr || a.reallocate != nullptr;
    if (row == nullptr || in_arena(conversion, row) || !reallocates ||
        new_bytes > SIZE_MAX / 2 - link_size) {
        void* grown = allocate("pm_growrow", new_bytes);
        if (row) memcpy(grown, row, old_bytes < new_bytes ? old_bytes : new_bytes);
        release(row);
        return grown;
    }
    auto* link = reinterpret_cast<RowLink*>(static_cast<unsigned char*>(row) - link_size);
    if (new_bytes > link->bytes) check_limit(conversion, "pm_growrow", new_bytes - link->bytes);
    unlink_row(conversion, link);
    void* block = a.reallocate ? a.reallocate(a.user, link, link_size + new_bytes)
                               : realloc(link, link_size + new_bytes);
    if (block == nullptr) {
        link_row(conversion, link, link->bytes);  // still the conversion's, to free
        pm_error_of_kind(pm_failure_resource, "pm_growrow: out of memory allocating %zu bytes",
                         new_bytes);
    }
    link_row(conversion, block, new_bytes);
    return static_cast<unsigned char*>(block) + link_size;
}

void** pm_allocarray(int cols, int rows, int size) {
    // The row table and all rows share one block, table first.
    size_t row_bytes = checked_size("pm_allocarray", cols, size);
    size_t table_bytes = checked_size("pm_allocarray", rows, sizeof(void*));
    size_t data_bytes = checked_size("pm_allocarray", rows, row_bytes);
    if (data_bytes > SIZE_MAX / 2 - table_bytes)
        pm_error("pm_allocarray: size %d x %d x %d is too large", cols, rows, size);
    void* block = allocate("pm_allocarray", table_bytes + data_bytes);
    auto* table = static_cast<void**>(block);
    char* data = static_cast<char*>(block) + table_bytes;
    for (int y = 0; y < rows; ++y) new (table + y) void*(data + static_cast<size_t>(y) * row_bytes);
    return table;
}

void pm_freearray(void** array, int /*rows*/) {
    release(array);
}
