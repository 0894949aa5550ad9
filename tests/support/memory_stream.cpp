#include "memory_stream.h"

#include <stdexcept>

namespace pcxtest {

FilePtr memory_stream(const Bytes& bytes) {
    // A temporary file rather than fmemopen: it behaves like the real input,
    // empty contents included.
    FILE* file = tmpfile();
    if (file == nullptr) throw std::runtime_error("tmpfile failed");
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        throw std::runtime_error("tmpfile write failed");
    rewind(file);
    return FilePtr(file);
}

}  // namespace pcxtest
