/*
 * Implements the library's PPM row writers and its row-array allocation on top of pm_write_output,
 * pm_allocrow and pm_error. Both writers check the maximum value and reject the plain form before
 * writing anything. The pixel writer narrows each pixel to three bytes in a stack buffer, while
 * the packed writer passes the caller's bytes straight through. pm_allocarray carves the pointer
 * table and every row out of one pm_allocrow block, so pm_freearray frees that one block and
 * ignores its row count.
 */
#include "library_rows.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace {

void check_samples(unsigned maxval, int forceplain) {
    if (maxval == 0 || maxval > 255) pm_error("invalid maximum value %u for 8-bit samples", maxval);
    if (forceplain) pm_error("the plain PPM form is not written");
}

}  // namespace

void ppm_writeppmrow(FILE* file, const RgbPixel* row, int cols, unsigned maxval,
                     int forceplain) {
    check_samples(maxval, forceplain);
    // Rows go out in pieces of 2048 pixels, 6144 bytes of stack: a row of 5000 pixels is written
    // as 2048, 2048 and 904 pixels.
    constexpr int chunk_pixels = 2048;
    unsigned char chunk[chunk_pixels * 3];
    for (int start = 0; start < cols; start += chunk_pixels) {
        const int count = cols - start < chunk_pixels ? cols - start : chunk_pixels;
        for (int k = 0; k < count; ++k) {
            chunk[3 * k] = static_cast<unsigned char>(row[start + k].r);
            chunk[3 * k + 1] = static_cast<unsigned char>(row[start + k].g);
            chunk[3 * k + 2] = static_cast<unsigned char>(row[start + k].b);
        }
        pm_write_output(file, chunk, 3 * static_cast<size_t>(count));
    }
}

void ppm_writeppmrow_packed(FILE* file, const unsigned char* samples, int cols, unsigned maxval,
                            int forceplain) {
    if (cols < 0) pm_error("invalid PPM row width %d", cols);
    check_samples(maxval, forceplain);
    pm_write_output(file, samples, 3 * static_cast<size_t>(cols));
}

void** pm_allocarray(int cols, int rows, int size) {
    if (cols < 0 || rows < 0 || size < 0)
        pm_error("pm_allocarray: negative size %d x %d x %d", cols, rows, size);
    // The row table and all rows share one block, table first.
    const size_t row_bytes = static_cast<size_t>(cols) * static_cast<size_t>(size);
    const size_t table_bytes = static_cast<size_t>(rows) * sizeof(void*);
    // Keeps the table plus all rows within INT32_MAX because pm_allocrow takes an int. The check
    // divides by rows instead of multiplying by them, so the check itself can't overflow.
    if (table_bytes > INT32_MAX ||
        (rows > 0 && row_bytes > (INT32_MAX - table_bytes) / static_cast<size_t>(rows)))
        pm_error("pm_allocarray: size %d x %d x %d is too large", cols, rows, size);
    const size_t block_bytes = table_bytes + static_cast<size_t>(rows) * row_bytes;
    void* block = pm_allocrow(static_cast<int>(block_bytes), 1);
    auto* table = static_cast<void**>(block);
    char* data = static_cast<char*>(block) + table_bytes;
    // Placement new starts each pointer's lifetime in the raw block. For example, with cols 3,
    // rows 2, size 4 and 8-byte pointers, the table takes 16 bytes and the rows start at offsets
    // 16 and 28.
    for (int y = 0; y < rows; ++y) new (table + y) void*(data + static_cast<size_t>(y) * row_bytes);
    return table;
}

void pm_freearray(void** array, int /*rows*/) {
    pm_freerow(array);
}
