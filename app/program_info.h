#pragma once

#include "imagelib/kestrix.h"

// The name, version and usage text that the library's --help and --version
// print.
extern const ProgramInfo program_info;
