// What every converter does before its first row.
#pragma once

#include <cstdio>

// Applies the truncation rule (a scan line holds at most capacity pixels),
// writes the PPM header for the settled size to out, and returns the width.
int pcx_begin_output(FILE* out, int width, int height, int bytes_per_line, int capacity);
