/*
 * Keeps what a second pass over the image data needs: the decoder's state and stream position
 * where the data begins and, for an input that can't be read again, every byte the first pass
 * takes. pcx_begin_first_pass must come first, as it zeroes the record. pcx_keep_bytes then grows
 * row memory up to 3 MiB; past that it moves all kept bytes into a temporary file and appends
 * there. pcx_end_second_pass frees both and zeroes the record again.
 */
#include "pcx/second_pass.h"

#include <cerrno>
#include <cstring>

#include "imagelib/kestrix.h"

void pcx_begin_first_pass(PcxInput* in, PcxSecondPass* pass, bool rereadable) {
    *pass = PcxSecondPass{};
    pass->input = in;
    pass->state = in->decoder;
    pass->in = in->file;
    pass->rereadable = rereadable;
    // The record was zeroed above, so data_offset stays 0 for any other input.
    if (pass->rereadable) pass->data_offset = ftell(in->file);
}

namespace {

// The first pass's bytes stay in memory up to this many (with the rest of a
// conversion, well within 8 MiB); past it they all go to a temporary file.
constexpr size_t kept_in_memory = size_t{3} << 20;
constexpr size_t kept_at_first = size_t{64} << 10;

void write_spilled(PcxSecondPass* pass, const uint8_t* bytes, size_t count) {
    if (count > 0 && fwrite(bytes, 1, count, pass->spilled) != count)
        pm_error_of_kind(pm_failure_resource,
                         "can't write the temporary file that holds the image data: %s",
                 strerror(errno));
}

}  // namespace

void pcx_keep_bytes(PcxSecondPass* pass, const uint8_t* bytes, size_t count) {
    if (pass->spilled) {
        write_spilled(pass, bytes, count);
        return;
    }
    if (count > pass->kept_capacity - pass->kept_size) {
        // Comparing with the room left under the limit cannot overflow, since kept_size never
        // exceeds kept_in_memory.
        if (count > kept_in_memory - pass->kept_size) {
            pass->spilled = pm_tmpfile();
            // The bytes in memory go first, so the file holds everything in the order it was
            // taken.
            write_spilled(pass, pass->kept, pass->kept_size);
            write_spilled(pass, bytes, count);
            if (pass->kept) pm_freerow(pass->kept);
            pass->kept = nullptr;
            pass->kept_size = pass->kept_capacity = 0;
            return;
        }
        size_t capacity = pass->kept_capacity > 0 ? pass->kept_capacity : kept_at_first;
        while (count > capacity - pass->kept_size) capacity *= 2;
        // Doubling may pass the limit; the check above guarantees the capped size still holds
        // count. Example: 2 MiB kept, 2 MiB capacity and 512 KiB more doubles to 4 MiB, which is
        // capped to 3 MiB and still fits the 2.5 MiB.
        if (capacity > kept_in_memory) capacity = kept_in_memory;
        pass->kept = static_cast<uint8_t*>(pm_growrow(pass->kept, pass->kept_size, capacity));
        pass->kept_capacity = capacity;
    }
    memcpy(pass->kept + pass->kept_size, bytes, count);
    pass->kept_size += count;
}

void pcx_end_second_pass(PcxSecondPass* pass) {
    if (pass->kept) pm_freerow(pass->kept);
    if (pass->spilled) pm_close_tmpfile(pass->spilled);
    *pass = PcxSecondPass{};
}
