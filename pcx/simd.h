// Hot loops are compiled twice on x86-64 with glibc: once for processors
// with AVX2 and the rest of x86-64-v3, once for any. The C library has
// already asked the processor what it has, so choosing costs nothing at
// start-up. Elsewhere they are compiled once.
#pragma once

#include <cstddef>  // defines __GLIBC__ where the C library is glibc

#if defined(__x86_64__) && defined(__GLIBC__) && (defined(__GNUC__) || defined(__clang__)) && \
    defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#define PCX_AVX2_TOO 1
#endif
#endif

#ifdef PCX_AVX2_TOO
#if defined(__clang__)
// The header is written in C; clang's C++ doesn't know C's _Bool.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif

// A function compiled for x86-64-v3.
#define PCX_FOR_AVX2 __attribute__((target("arch=x86-64-v3")))

inline bool pcx_has_avx2() {
    return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2) &&
           CPU_FEATURE_ACTIVE(LZCNT) && CPU_FEATURE_ACTIVE(MOVBE) && CPU_FEATURE_ACTIVE(FMA) &&
           CPU_FEATURE_ACTIVE(F16C);
}
#else
#define PCX_AVX2_TOO 0
inline bool pcx_has_avx2() {
    return false;
}
#endif

// The body of a loop compiled twice: always inlined into both.
#define PCX_LOOP_BODY inline __attribute__((always_inline))
