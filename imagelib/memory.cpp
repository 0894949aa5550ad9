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

void* allocate(const char* what, size_t bytes) {
    PmConversion& conversion = pm_current();
    if (void* memory = from_arena(conversion, bytes)) return memory;
    if (bytes > SIZE_MAX / 2 - link_size) pm_error("%s: size %zu is too large", what, bytes);
    void* block = malloc(link_size + bytes);
    if (block == nullptr) pm_error("%s: out of memory allocating %zu bytes", what, bytes);
    unsigned char* memory = static_cast<unsigned char*>(block) + link_size;
    if (bytes >= huge_page_threshold) advise_huge_pages(memory, bytes);
    RowLink*& heap = conversion.rows.heap;
    auto* link = new (block) RowLink{&heap, heap};
    if (heap != nullptr) heap->back = &link->next;
    heap = link;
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
    *link->back = link->next;
    if (link->next != nullptr) link->next->back = link->back;
    free(link);
}

}  // namespace

void pm_release_rows(RowMemory& rows) {
    while (rows.heap != nullptr) {
        RowLink* link = rows.heap;
        rows.heap = link->next;
        free(link);
    }
    rows.used = 0;
    rows.live = 0;
}

void* pm_allocrow(int count, int size) {
    return allocate("pm_allocrow", checked_size("pm_allocrow", count, size));
}

void pm_freerow(void* row) {
    release(row);
}
