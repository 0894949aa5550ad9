// Reading the rows of a whole image, a batch at a time, as
// pcx_read_rows delivers them: what the caller gets, the decoder's trace
// and the bytes taken from the input are those of reading the requests one
// by one, and the rows before the end of a short input arrive before the
// end does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pcx/decoder.h"
#include "pcx/second_pass.h"

// Passes over a batch of at most rows rows as pcx_read_rows would deliver
// it (the traced request is traced) and stores nothing.
PcxRows pcx_skip_rows(PcxSecondPass* pass, int requests_per_row, int request_length, int rows);

struct PcxRowReader;

// rows rows of requests_per_row requests of request_length bytes,
// from the input, as its decoder goes on.
PcxRowReader* pcx_open_rows(PcxInput* in, int requests_per_row, int request_length, int rows);

// The same rows again, for the second pass: nothing is traced, the
// input's decoder stays where the first pass left it, and the stream ends
// up where it was.
PcxRowReader* pcx_open_second_pass(PcxSecondPass* pass, int requests_per_row,
                                   int request_length, int rows);

// The most rows a batch holds.
int pcx_batch_rows(const PcxRowReader* reader);

// The next batch: got->rows rows, back to back, at the address
// returned; valid until the next call, which overwrites them (so the
// caller may change them meanwhile). Null once every row was delivered.
// When got->ended is set the input ended behind those rows.
uint8_t* pcx_next_rows(PcxRowReader* reader, PcxRows* got);

// The next batch of at most rows rows, decoded into out instead of the
// reader's memory; got.rows 0 once every row was delivered.
PcxRows pcx_next_rows_into(PcxRowReader* reader, uint8_t* out, int rows);

// Frees the reader. The stream is left behind the last byte decoded, or,
// after a second pass, where the second pass found it.
void pcx_close_rows(PcxRowReader* reader);

// For a batch that came with got.ended, once its rows are used: frees the
// reader and reports the end of the input. Never returns.
[[noreturn]] void pcx_end_of_rows(PcxRowReader* reader);
