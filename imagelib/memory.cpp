// Row memory. Sizes are checked before they are used: negative counts and
// products that overflow end the program like exhaustion does.
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

#include "kestrix.h"

namespace {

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
// than decoding it. Blocks of 1 MiB and more are therefore rounded up to
// whole 2 MiB huge pages, placed on their boundaries and marked for huge
// pages where the system offers them; they still only take up memory as
// they are touched.
constexpr size_t huge_page = size_t{2} << 20;
constexpr size_t huge_page_threshold = size_t{1} << 20;

void* allocate(const char* what, size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (bytes >= huge_page_threshold) {
        const size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
        void* memory = aligned_alloc(huge_page, rounded);
        if (memory == nullptr)
            pm_error("%s: out of memory allocating %zu bytes", what, bytes);
        madvise(memory, rounded, MADV_HUGEPAGE);  // only advice: failure changes nothing
        return memory;
    }
#endif
    void* memory = malloc(bytes > 0 ? bytes : 1);
    if (memory == nullptr)
        pm_error("%s: out of memory allocating %zu bytes", what, bytes);
    return memory;
}

}  // namespace

void* pm_allocrow(int count, int size) {
    return allocate("pm_allocrow", checked_size("pm_allocrow", count, size));
}

void pm_freerow(void* row) {
    free(row);
}

void** pm_allocarray(int cols, int rows, int size) {
    // The row table and all rows share one block, table first.
    size_t row_bytes = checked_size("pm_allocarray", cols, size);
    size_t table_bytes = checked_size("pm_allocarray", rows, sizeof(void*));
    size_t data_bytes = checked_size("pm_allocarray", rows, row_bytes);
    if (data_bytes > SIZE_MAX / 2 - table_bytes)
        pm_error("pm_allocarray: size %d x %d x %d is too large", cols, rows, size);
    void** table = static_cast<void**>(allocate("pm_allocarray", table_bytes + data_bytes));
    char* data = reinterpret_cast<char*>(table) + table_bytes;
    for (int y = 0; y < rows; ++y) table[y] = data + static_cast<size_t>(y) * row_bytes;
    return table;
}

void pm_freearray(void** array, int /*rows*/) {
    free(array);
}
