// The decoder's memory in a run that converts one image: a small file's
// conversion takes nothing from the heap (the decoder's state and rows
// come from an arena in static storage, whose pages are touched only as
// they are used), a larger one takes its large rows from malloc.
#pragma once

#include "pcx/pcxconv.h"

// An allocator for one decoder at a time, on the calling thread.
const pcxconv_allocator* single_run_decoder_memory();
