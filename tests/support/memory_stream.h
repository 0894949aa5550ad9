// An input stream over bytes in memory, for unit tests of the readers.
#pragma once

#include <cstdio>
#include <memory>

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

}  // namespace pcxtest
