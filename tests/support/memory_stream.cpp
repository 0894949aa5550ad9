#include "memory_stream.h"

#include <stdexcept>
#include <unistd.h>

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

SmallBufferStream small_buffer_stream(const Bytes& bytes, size_t buffer_size) {
    SmallBufferStream stream;
    stream.buffer.resize(buffer_size);
    FILE* file = tmpfile();
    if (file == nullptr) throw std::runtime_error("tmpfile failed");
    if (!bytes.empty() && write(fileno(file), bytes.data(), bytes.size()) !=
                              static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("tmpfile write failed");
    // A fresh stream on the same file, set up before any reading.
    FILE* reader = fdopen(dup(fileno(file)), "rb");
    fclose(file);
    if (reader == nullptr || lseek(fileno(reader), 0, SEEK_SET) != 0)
        throw std::runtime_error("fdopen failed");
    setvbuf(reader, reinterpret_cast<char*>(stream.buffer.data()), _IOFBF, buffer_size);
    stream.file.reset(reader);
    return stream;
}

FilePtr pipe_stream(const Bytes& bytes) {
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    if (bytes.size() <= 65536) {
        if (!bytes.empty() &&
            write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("pipe write failed");
    } else if (fork() == 0) {  // more than the pipe holds: a writer of its own
        close(ends[0]);
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t wrote = write(ends[1], bytes.data() + at, bytes.size() - at);
            if (wrote <= 0) _exit(1);
            at += static_cast<size_t>(wrote);
        }
        _exit(0);
    }
    close(ends[1]);
    return FilePtr(fdopen(ends[0], "rb"));
}

}  // namespace pcxtest
