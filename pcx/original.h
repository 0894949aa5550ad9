// The original of an edited image (--like): the PCX file it came from,
// read whole before the image, so that the image can be written like it.
#pragma once

#include <cstdint>

#include "pcx/writer.h"

struct PcxOriginal {
    PcxLikeFields fields;
    // The palette as a conversion of the original presents it (the
    // standard one where the header's is useless), and 0 colours for a
    // colour image, which has none.
    uint8_t palette[256 * 3];
    int colours;
    int width;
    int height;
    // One index a pixel, row after row, from the conversion's row memory;
    // null for a colour image.
    uint8_t* indices;
};

// Reads the PCX file name, whose header fields are kept as they are
// stored. A file that isn't a PCX image pcxconv reads fails the
// conversion, with a message that names it.
void pcx_read_original(const char* name, PcxOriginal* original);
