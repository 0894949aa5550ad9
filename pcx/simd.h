// Hot loops are compiled twice on x86-64, for processors with AVX2 (and the
// rest of x86-64-v3) and for any, and the one for the processor at hand is
// picked when the program starts. Elsewhere they are compiled once.
#pragma once

#include <cstddef>  // defines __GLIBC__ where the C library is glibc

#if defined(__x86_64__) && defined(__ELF__) && defined(__GLIBC__) && \
    (defined(__GNUC__) || defined(__clang__))
#define PCX_ALSO_FOR_AVX2 __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define PCX_ALSO_FOR_AVX2
#endif
