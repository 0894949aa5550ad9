#include "app/file_list.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

#include "imagelib/kestrix.h"

// Two files. The log holds one record per name, in the order added: a
// RecordHead, then the name's bytes. The index is a hash table of 16-byte
// slots, a key and the offset of the record it leads to, found by linear
// probing and doubled in size (into a fresh file) when half full. It has
// two kinds of key: an output file's name, leading to the first record
// with that output, and an input's device and inode, leading to the first
// record that names that file. A key is a hash, so a slot whose key
// matches is confirmed against its record.

namespace {

struct RecordHead {
    uint64_t first_with_output;  // the earlier record with the same output, or no_record
    uint64_t device;             // the file the name leads to
    uint64_t inode;
    uint64_t link_device;        // the name itself, where it is a symbolic link
    uint64_t link_inode;
    uint32_t name_length;
    uint32_t output_from;        // its OutputSource
    uint8_t keep_folders;
    uint8_t has_inode;           // the name could be looked up when it was added
    uint8_t has_link_inode;
    uint8_t unused;
};

struct Slot {
    uint64_t key;  // 0: empty
    uint64_t record;
};

constexpr size_t log_buffer_size = size_t{64} << 10;
// Small, as the index file counts in full against a limit on file sizes
// (ulimit -f) however little of it holds keys: a short list must not fail
// under a limit that its outputs fit in.
constexpr uint64_t first_capacity = uint64_t{1} << 6;  // slots
constexpr uint64_t inode_key_bit = uint64_t{1} << 63;

uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
}

uint64_t key_of_output(const char* name) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char* c = name; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 0x100000001b3ull;
    const uint64_t key = mix(h) & ~inode_key_bit;
    return key != 0 ? key : 1;
}

uint64_t key_of_inode(uint64_t device, uint64_t inode) {
    return mix(mix(device) ^ inode) | inode_key_bit;
}

[[noreturn]] void list_failed(const char* what) {
    pm_error("can't keep the list of files in a temporary file (%s): %s", what, strerror(errno));
}

void read_exactly(int fd, void* bytes, size_t count, uint64_t offset) {
    auto* at = static_cast<char*>(bytes);
    while (count > 0) {
        const ssize_t got = pread(fd, at, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            list_failed("reading");
        }
        at += got;
        count -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
}

void write_exactly(int fd, const void* bytes, size_t count, uint64_t offset) {
    const auto* at = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t wrote = pwrite(fd, at, count, static_cast<off_t>(offset));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = ENOSPC;
            list_failed("writing");
        }
        at += wrote;
        count -= static_cast<size_t>(wrote);
        offset += static_cast<uint64_t>(wrote);
    }
}

}  // namespace

void output_file_name(const char* input, const OutputNaming& naming, NameBuffer* name) {
    // The last part of the path, trailing slashes aside.
    const char* end = input + strlen(input);
    while (end > input + 1 && end[-1] == '/') --end;
    const char* start = end;
    while (start > input && start[-1] != '/') --start;
    const char* dot = end;
    for (const char* c = end; c > start + 1;) {
        if (*--c == '.') {
            dot = c;
            break;
        }
    }
    const size_t extension_length = strlen(naming.extension);
    name_buffer_reserve(name, static_cast<size_t>(dot - input) + extension_length + 1);
    size_t length = 0;
    for (const char* folder = input; naming.keep_folders && folder < start;) {
        while (folder < start && *folder == '/') ++folder;
        const char* folder_end = folder;
        while (folder_end < start && *folder_end != '/') ++folder_end;
        const auto folder_length = static_cast<size_t>(folder_end - folder);
        if (folder_length == 2 && folder[0] == '.' && folder[1] == '.') {
            // Back out of the last folder kept, if there is one.
            if (length > 0) --length;
            while (length > 0 && name->text[length - 1] != '/') --length;
        } else if (folder_length > 0 && !(folder_length == 1 && folder[0] == '.')) {
            memcpy(name->text + length, folder, folder_length);
            length += folder_length;
            name->text[length++] = '/';
        }
        folder = folder_end;
    }
    memcpy(name->text + length, start, static_cast<size_t>(dot - start));
    length += static_cast<size_t>(dot - start);
    memcpy(name->text + length, naming.extension, extension_length + 1);
}

void listed_output_name(const char* input, const OutputSource& source, const OutputNaming& naming,
                        NameBuffer* name) {
    const OutputNaming named = {naming.extension, naming.keep_folders || source.keep_folders};
    output_file_name(input + source.output_from, named, name);
}

struct FileList {
    bool inputs_known;
    OutputNaming naming;
    size_t longest_name;
    int log_fd;
    uint64_t log_written;  // bytes of the log in its file; the rest is in the buffer
    size_t buffered;
    char buffer[log_buffer_size];
    uint64_t count;

    int index_fd;
    uint64_t capacity;     // slots, a power of two
    uint64_t used;

    // Taking names back: the next record to take, and the stretch of the
    // log that the buffer holds (the buffer writes no more by then).
    uint64_t next_record;
    uint64_t window_start;
    size_t window_length;

    // While adding: the name being added and its output, and an earlier
    // record's, to compare.
    NameBuffer name, output, other, other_output;
};
// A failure leaves the run's conversion by a jump (pm_convert).
static_assert(std::is_trivially_destructible_v<FileList>, "the list outlives no jump");

namespace {

// Reads log bytes at an offset, wherever they are: in the file or still
// in the write buffer.
void read_log(const FileList& list, void* bytes, size_t count, uint64_t offset) {
    auto* at = static_cast<char*>(bytes);
    if (offset < list.log_written) {
        const size_t from_file = count < list.log_written - offset
                                     ? count
                                     : static_cast<size_t>(list.log_written - offset);
        read_exactly(list.log_fd, at, from_file, offset);
        at += from_file;
        count -= from_file;
        offset += from_file;
    }
    if (count > 0) memcpy(at, list.buffer + (offset - list.log_written), count);
}

RecordHead read_record(const FileList& list, uint64_t record, NameBuffer* name) {
    RecordHead head;
    read_log(list, &head, sizeof head, record);
    if (name) {
        name_buffer_reserve(name, head.name_length + 1);
        read_log(list, name->text, head.name_length, record + sizeof head);
        name->text[head.name_length] = '\0';
    }
    return head;
}

void append_log(FileList& list, const void* bytes, size_t count) {
    const auto* at = static_cast<const char*>(bytes);
    while (count > 0) {
        if (list.buffered == log_buffer_size) {
            write_exactly(list.log_fd, list.buffer, list.buffered, list.log_written);
            list.log_written += list.buffered;
            list.buffered = 0;
        }
        const size_t room = log_buffer_size - list.buffered;
        const size_t piece = count < room ? count : room;
        memcpy(list.buffer + list.buffered, at, piece);
        list.buffered += piece;
        at += piece;
        count -= piece;
    }
}

// Where a key is, or would go.
struct Probed {
    uint64_t place;   // the slot
    bool found;       // the slot holds the key, with a record that matched
    uint64_t record;  // that record
};

// Finds the slot of a key whose record passes the check, or the empty slot
// where the key would go.
template <typename Matches>
Probed probe(const FileList& list, uint64_t key, Matches matches) {
    constexpr uint64_t group = 4;  // slots read at a time
    uint64_t at = key & (list.capacity - 1);
    for (;;) {
        Slot slots[group];
        const uint64_t count = list.capacity - at < group ? list.capacity - at : group;
        read_exactly(list.index_fd, slots, count * sizeof(Slot), at * sizeof(Slot));
        for (uint64_t k = 0; k < count; ++k) {
            if (slots[k].key == 0) return {at + k, false, no_record};
            if (slots[k].key == key && matches(slots[k].record))
                return {at + k, true, slots[k].record};
        }
        at = (at + count) & (list.capacity - 1);
    }
}

// A file of empty slots: they read as zero until written.
int new_index_file(uint64_t capacity) {
    const int fd = pm_tmpfd();
    if (ftruncate(fd, static_cast<off_t>(capacity * sizeof(Slot))) != 0) {
        const int error = errno;
        pm_close_tmpfd(fd);
        errno = error;
        list_failed("making room");
    }
    return fd;
}

void new_index(FileList& list, uint64_t capacity) {
    list.index_fd = new_index_file(capacity);
    list.capacity = capacity;
    list.used = 0;
}

void put_slot(FileList& list, uint64_t at, const Slot& slot) {
    write_exactly(list.index_fd, &slot, sizeof slot, at * sizeof(Slot));
    ++list.used;
}

// Twice the slots, in a fresh file: every key goes to the first empty slot
// from its new place.
void grow_index(FileList& list) {
    const int old_fd = list.index_fd;
    const uint64_t old_capacity = list.capacity;
    new_index(list, old_capacity * 2);
    constexpr uint64_t group = 1024;  // slots read at a time
    Slot slots[group];
    for (uint64_t at = 0; at < old_capacity; at += group) {
        const uint64_t count = old_capacity - at < group ? old_capacity - at : group;
        read_exactly(old_fd, slots, count * sizeof(Slot), at * sizeof(Slot));
        for (uint64_t k = 0; k < count; ++k) {
            if (slots[k].key == 0) continue;
            put_slot(list, probe(list, slots[k].key, [](uint64_t) { return false; }).place,
                     slots[k]);
        }
    }
    pm_close_tmpfd(old_fd);
}

void add_key(FileList& list, uint64_t place, uint64_t key, uint64_t record) {
    put_slot(list, place, {key, record});
    if (list.used * 2 > list.capacity) grow_index(list);
}

bool is_file(const RecordHead& head, uint64_t device, uint64_t inode) {
    return (head.has_inode && head.device == device && head.inode == inode) ||
           (head.has_link_inode && head.link_device == device && head.link_inode == inode);
}

// The first record that names this file keeps its key.
void add_input(FileList& list, uint64_t device, uint64_t inode, uint64_t record) {
    const uint64_t key = key_of_inode(device, inode);
    const Probed input = probe(list, key, [&list, device, inode](uint64_t candidate) {
        return is_file(read_record(list, candidate, nullptr), device, inode);
    });
    if (!input.found) add_key(list, input.place, key, record);
}

}  // namespace

FileList* file_list_create(bool inputs_known, const OutputNaming& naming) {
    // The files first, so that a failure leaves no memory behind.
    const int log_fd = pm_tmpfd();
    const int index_fd = new_index_file(first_capacity);
    auto* list = static_cast<FileList*>(malloc(sizeof(FileList)));
    if (list == nullptr) pm_error("out of memory for the list of files");
    list->inputs_known = inputs_known;
    list->naming = naming;
    list->longest_name = 0;
    list->log_fd = log_fd;
    list->log_written = 0;
    list->buffered = 0;
    list->count = 0;
    list->next_record = 0;
    list->window_start = 0;
    list->window_length = 0;
    for (NameBuffer* buffer : {&list->name, &list->output, &list->other, &list->other_output})
        *buffer = NameBuffer{nullptr, 0};
    list->index_fd = index_fd;
    list->capacity = first_capacity;
    list->used = 0;
    return list;
}

void file_list_destroy(FileList* list) {
    pm_close_tmpfd(list->log_fd);
    pm_close_tmpfd(list->index_fd);
    for (NameBuffer* buffer : {&list->name, &list->output, &list->other, &list->other_output})
        name_buffer_free(buffer);
    free(list);
}

void file_list_add(FileList* list, const char* name, size_t length, const OutputSource& source) {
    if (length > UINT32_MAX) pm_error("a file name of %zu bytes is too long", length);
    if (source.output_from > length) pm_error("no output name in a name of %zu bytes", length);
    const uint64_t record = list->log_written + list->buffered;
    RecordHead head = {no_record, 0, 0, 0, 0, static_cast<uint32_t>(length),
                       static_cast<uint32_t>(source.output_from), source.keep_folders, 0, 0, 0};
    name_buffer_reserve(&list->name, length + 1);
    memcpy(list->name.text, name, length);
    list->name.text[length] = '\0';

    // The first earlier record with the same output keeps it.
    listed_output_name(list->name.text, source, list->naming, &list->output);
    const uint64_t output_key = key_of_output(list->output.text);
    const Probed output = probe(*list, output_key, [list](uint64_t candidate) {
        const RecordHead other = read_record(*list, candidate, &list->other);
        listed_output_name(list->other.text, {other.output_from, other.keep_folders != 0},
                           list->naming, &list->other_output);
        return strcmp(list->other_output.text, list->output.text) == 0;
    });
    if (output.found)
        head.first_with_output = output.record;
    else
        add_key(*list, output.place, output_key, record);

    struct stat info;
    bool found = list->inputs_known && lstat(list->name.text, &info) == 0;
    // An output that takes the place of the link would replace that input
    // as surely as one that takes the place of the file it leads to.
    if (found && S_ISLNK(info.st_mode)) {
        head.has_link_inode = 1;
        head.link_device = static_cast<uint64_t>(info.st_dev);
        head.link_inode = static_cast<uint64_t>(info.st_ino);
        add_input(*list, head.link_device, head.link_inode, record);
        found = stat(list->name.text, &info) == 0;
    }
    if (found) {
        head.has_inode = 1;
        head.device = static_cast<uint64_t>(info.st_dev);
        head.inode = static_cast<uint64_t>(info.st_ino);
        add_input(*list, head.device, head.inode, record);
    }
    append_log(*list, &head, sizeof head);
    append_log(*list, name, length);
    ++list->count;
    if (length > list->longest_name) list->longest_name = length;
}

size_t file_list_longest_name(const FileList* list) {
    return list->longest_name;
}

uint64_t file_list_count(const FileList* list) {
    return list->count;
}

void file_list_finish(FileList* list) {
    if (list->buffered > 0) {
        write_exactly(list->log_fd, list->buffer, list->buffered, list->log_written);
        list->log_written += list->buffered;
        list->buffered = 0;
    }
    list->next_record = 0;
    list->window_start = 0;
    list->window_length = 0;
}

namespace {

// Reads the log from offset on through the buffer, which it refills from
// there when the bytes are not in it: names are taken back in order, so
// one read serves many.
void read_in_order(FileList& list, void* bytes, size_t count, uint64_t offset) {
    if (offset < list.window_start || offset + count > list.window_start + list.window_length) {
        if (count > sizeof list.buffer) {
            read_exactly(list.log_fd, bytes, count, offset);
            return;
        }
        const uint64_t left = list.log_written - offset;
        list.window_start = offset;
        list.window_length =
            left < sizeof list.buffer ? static_cast<size_t>(left) : sizeof list.buffer;
        read_exactly(list.log_fd, list.buffer, list.window_length, offset);
    }
    memcpy(bytes, list.buffer + (offset - list.window_start), count);
}

}  // namespace

bool file_list_next(FileList* list, ListedFile* file, NameBuffer* name) {
    if (list->next_record >= list->log_written) return false;
    RecordHead head;
    read_in_order(*list, &head, sizeof head, list->next_record);
    name_buffer_reserve(name, head.name_length + 1);
    read_in_order(*list, name->text, head.name_length, list->next_record + sizeof head);
    name->text[head.name_length] = '\0';
    file->record = list->next_record;
    file->first_with_output = head.first_with_output;
    file->source = {head.output_from, head.keep_folders != 0};
    list->next_record += sizeof head + head.name_length;
    return true;
}

void file_list_name_at(const FileList* list, uint64_t record, NameBuffer* name) {
    read_record(*list, record, name);
}

bool file_list_find_input(const FileList* list, dev_t device, ino_t inode, NameBuffer* name) {
    const auto want_device = static_cast<uint64_t>(device);
    const auto want_inode = static_cast<uint64_t>(inode);
    const Probed input =
        probe(*list, key_of_inode(want_device, want_inode), [&](uint64_t candidate) {
            return is_file(read_record(*list, candidate, nullptr), want_device, want_inode);
        });
    if (input.found) read_record(*list, input.record, name);
    return input.found;
}
