// Loaded into a program through LD_PRELOAD, counts the blocks it takes
// from the heap: malloc and the rest are served from a fixed pool of this
// library's own, and when the program ends the count goes to the file
// that PCXCONV_HEAP_COUNT names, so that a test can tell whether a run
// used the heap at all. Nothing is ever given back; a test's run is short.
//
// Built without the C++ runtime, which would itself take from the heap.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t pool_size = size_t{256} << 20;
alignas(64) unsigned char pool[pool_size];
size_t pool_used = 0;
unsigned long blocks = 0;

// Each block is preceded by its size, so that realloc knows what to copy.
constexpr size_t header = 16;

void* take(size_t bytes, size_t alignment) {
    if (alignment < header) alignment = header;
    if (bytes > pool_size) return nullptr;
    size_t start = __atomic_load_n(&pool_used, __ATOMIC_RELAXED);
    size_t data = 0;
    for (;;) {
        data = (start + header + alignment - 1) / alignment * alignment;
        if (data > pool_size - bytes) return nullptr;
        if (__atomic_compare_exchange_n(&pool_used, &start, data + bytes, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            break;
    }
    __atomic_add_fetch(&blocks, 1, __ATOMIC_RELAXED);
    memcpy(pool + data - sizeof(size_t), &bytes, sizeof bytes);
    return pool + data;
}

size_t size_of(const void* block) {
    size_t bytes = 0;
    memcpy(&bytes, static_cast<const unsigned char*>(block) - sizeof(size_t), sizeof bytes);
    return bytes;
}

// Decimal digits of the count, and a newline.
__attribute__((destructor)) void report() {
    const char* path = getenv("PCXCONV_HEAP_COUNT");
    if (path == nullptr) return;
    char text[32];
    size_t length = sizeof text;
    text[--length] = '\n';
    unsigned long count = blocks;
    do {
        text[--length] = static_cast<char>('0' + count % 10);
        count /= 10;
    } while (count > 0);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const ssize_t wrote = write(fd, text + length, sizeof text - length);
    (void)wrote;
    close(fd);
}

}  // namespace

extern "C" {

void* malloc(size_t bytes) {
    return take(bytes, header);
}

void free(void*) {}

void* calloc(size_t count, size_t size) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
    return take(bytes, header);  // the pool starts zeroed and is never reused
}

void* realloc(void* block, size_t bytes) {
    void* moved = take(bytes, header);
    if (moved != nullptr && block != nullptr) {
        const size_t old = size_of(block);
        memcpy(moved, block, old < bytes ? old : bytes);
    }
    return moved;
}

void* memalign(size_t alignment, size_t bytes) {
    return take(bytes, alignment);
}

void* aligned_alloc(size_t alignment, size_t bytes) {
    return take(bytes, alignment);
}

int posix_memalign(void** block, size_t alignment, size_t bytes) {
    *block = take(bytes, alignment);
    return *block != nullptr ? 0 : ENOMEM;
}

}  // extern "C"
