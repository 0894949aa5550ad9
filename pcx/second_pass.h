// The image data kept for a second pass, below the decoder's source
// (pcx/source.h), which keeps every byte it takes while a pass is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pcx/decoder.h"

// Image data read twice: the 256-colour palette follows the image data, so
// a converter passes over the data once to reach it and decodes it a
// second time to convert it. A stream that can be read again (a file) is
// read again; from any other (a pipe), the bytes of the first pass are
// kept: in row memory while they are few, in an unlinked temporary file
// once they are more than a few MiB, so that memory stays the same for
// image data of any size. A conversion that fails frees both.
struct PcxSecondPass {
    PcxInput* input;       // the first pass decodes it as it goes
    LineDecoder state;     // the decoder's state where the image data begins
    FILE* in;
    bool rereadable;
    long data_offset;      // stream position where the image data begins
    uint8_t* kept;         // the first pass's bytes while they are in memory
    size_t kept_size;
    size_t kept_capacity;
    FILE* spilled;         // all of them, once they are too many for memory
};

// Begins the first pass; the input must be where the image data begins.
// A rereadable input is read again from there (ftell and fseek), any
// other's bytes are kept.
void pcx_begin_first_pass(PcxInput* in, PcxSecondPass* pass, bool rereadable);

// Keeps count bytes that the first pass took from a stream that can't be
// read twice, behind those kept before: in row memory up to a few MiB, all
// of them in a temporary file past that.
void pcx_keep_bytes(PcxSecondPass* pass, const uint8_t* bytes, size_t count);

// Frees what the first pass kept, and closes its temporary file.
void pcx_end_second_pass(PcxSecondPass* pass);
