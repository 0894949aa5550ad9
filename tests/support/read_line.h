// One request of the decoder at a time, as the format describes its
// decoding: the tests check batches and the library's rows against it.
#pragma once

#include <cstdint>

#include "pcx/decoder.h"

// Fills buffer[0 .. length-1] with decoded bytes, reading only what the
// request needs. A length of 0 or less reads nothing but still counts.
// The 242nd request is traced. The end of the input fails with
// "unexpected end of file".
void pcx_read_line(PcxInput* in, uint8_t* buffer, int length);
