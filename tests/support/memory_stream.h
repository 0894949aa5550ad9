// An input stream over bytes in memory, for unit tests of the readers.
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "pcx_encoder.h"

namespace pcxtest {

struct FileCloser {
    void operator()(FILE* file) const {
        if (file) fclose(file);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The stream owns a copy of the bytes.
FilePtr memory_stream(const Bytes& bytes);

// A stream over the bytes, read through a buffer of exactly buffer_size
// bytes, so that the stream refills it after every buffer_size bytes.
struct SmallBufferStream {
    std::vector<uint8_t> buffer;  // declared first: the stream uses it until it is closed
    FilePtr file;
};
SmallBufferStream small_buffer_stream(const Bytes& bytes, size_t buffer_size);

// A stream that can't be read twice: a pipe holding the bytes, fed by a
// process of its own when there are more than a pipe holds.
FilePtr pipe_stream(const Bytes& bytes);

}  // namespace pcxtest
