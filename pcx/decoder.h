// The run-length decoder for PCX image data.
//
// A byte of 0xC0 or above is a run header: its low six bits are a count
// (0 to 63) and the next byte is the value to repeat, whatever it is. Any
// other byte stands for itself. Runs may carry on from one plane line into
// the next and from one scan line into the next, so the decoder keeps its
// state for the whole run of the program.
#pragma once

#include <cstdint>
#include <cstdio>

struct LineDecoder {
    int32_t pending;  // bytes of the current run still to deliver
    uint8_t value;    // the byte the current run repeats
    int32_t lines;    // completed calls of pcx_read_line
    long offset;      // input offset of the next byte the decoder reads
};

// Fills buffer[0 .. length-1] with decoded bytes, reading only what the
// request needs. A length of 0 or less reads nothing but still counts.
// During the 242nd call every byte taken from the stream is traced.
void pcx_read_line(FILE* in, uint8_t* buffer, int length);

// The decoder's state, for tests and the fuzz harness. The program itself
// never resets it.
const LineDecoder& pcx_decoder_state();
void pcx_decoder_reset();
