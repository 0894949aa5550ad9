#pragma once

// One whole conversion: the command line, the input, the header and the
// converter. Expects the library prepared by ppm_init. Returns 0 after a
// complete conversion; every failure goes through pm_error, which ends the
// program (or, in an in-process harness, leaves through its error exit).
int pcxconv_run(int argc, char** argv);
