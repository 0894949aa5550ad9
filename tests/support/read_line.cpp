/*
 * Reads one row through pcx_read_rows; a reported end calls pcx_end_of_input.
 */
#include "read_line.h"

void pcx_read_line(PcxInput* in, uint8_t* buffer, int length) {
    if (pcx_read_rows(in, buffer, 1, length, 1).ended) pcx_end_of_input();
}
