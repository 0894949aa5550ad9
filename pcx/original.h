// The original of an edited image (--like): the PCX file it came from,
// read before the image, so that the image can be written like it. Its
// indices are needed only by an image of its size, which is known once
// the image is begun: they are read then, by a second reading of the file.
#pragma once

#include <cstdint>

#include "pcx/writer.h"

struct PcxOriginal {
    const char* name;
    PcxLikeFields fields;
    // The palette as a conversion of the original presents it (the
    // standard one where the header's is useless), and 0 colours for a
    // colour image, which has none.
    uint8_t palette[256 * 3];
    int colours;
    int width;
    int height;
    // One index a pixel, row after row, from the conversion's row memory,
    // once pcx_read_original_indices has read them; null before, and for
    // a colour image.
    uint8_t* indices;
};

// Reads the PCX file name, whose header fields are kept as they are
// stored, and its palette, not its indices. A file that isn't a PCX image
// pcxconv reads fails the conversion, with a message that names it.
void pcx_read_original(const char* name, PcxOriginal* original);

// Reads the original's indices into original->indices, from the file
// again, saying nothing that the first reading said; a file no longer the
// same size, or with another palette, fails the conversion.
void pcx_read_original_indices(PcxOriginal* original);
