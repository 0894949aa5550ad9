#include "pcx/output.h"

#include "imagelib/kestrix.h"

int pcx_begin_output(FILE* out, int width, int height, int bytes_per_line, int capacity) {
    if (width > capacity) {
        pm_message("warning - BytesPerLine = %d, truncating image to %d pixels",
                   bytes_per_line, capacity);
        width = capacity;
    }
    ppm_writeppminit(out, width, height, 255, 0);
    return width;
}
