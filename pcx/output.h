// What every converter does before it describes the image to its writer.
#pragma once

// Applies the truncation rule (a row holds at most capacity
// pixels), warning when it cuts, and returns the width.
int pcx_settle_width(int width, int bytes_per_line, int capacity);
