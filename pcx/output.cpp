/*
 * Clamps a converter's width to the pixels a row can hold, warning when that cuts pixels off.
 */
#include "pcx/output.h"

#include "imagelib/kestrix.h"
#include "pcx/failures.h"

int pcx_settle_width(int width, int bytes_per_line, int capacity) {
    if (width > capacity) {
        pm_message_of_kind(pcx_warning, "warning - BytesPerLine = %d, truncating image to %d pixels",
                   bytes_per_line, capacity);
        width = capacity;
    }
    return width;
}
