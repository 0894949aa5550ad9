// What every converter does before its first row.
#pragma once

// Applies the truncation rule (a scan line holds at most capacity pixels),
// writes the PPM header for the settled size, and returns the width.
int pcx_begin_output(int width, int height, int bytes_per_line, int capacity);
