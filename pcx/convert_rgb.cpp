#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pcx/convert.h"
#include "pcx/simd.h"

namespace {

#if defined(__SSE2__)
// Sixteen pixels, red, green and blue, as 48 bytes at out, and two bytes
// behind them that the next pixels overwrite. Without byte shuffles (the
// x86-64 baseline has none): each pixel is first widened to four bytes,
// red, green, blue and zero, and each pair of pixels then closed up into
// six.
inline void interleave16(uint8_t* out, __m128i red, __m128i green, __m128i blue) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i red_green_low = _mm_unpacklo_epi8(red, green);
    const __m128i red_green_high = _mm_unpackhi_epi8(red, green);
    const __m128i blue_low = _mm_unpacklo_epi8(blue, zero);
    const __m128i blue_high = _mm_unpackhi_epi8(blue, zero);
    const __m128i widened[4] = {_mm_unpacklo_epi16(red_green_low, blue_low),
                                _mm_unpackhi_epi16(red_green_low, blue_low),
                                _mm_unpacklo_epi16(red_green_high, blue_high),
                                _mm_unpackhi_epi16(red_green_high, blue_high)};
    const __m128i first = _mm_set1_epi64x(0xFFFFFF);
    const __m128i second = _mm_set1_epi64x(0xFFFFFF000000);
    for (int k = 0; k < 4; ++k) {
        const __m128i pairs = _mm_or_si128(_mm_and_si128(widened[k], first),
                                           _mm_and_si128(_mm_srli_epi64(widened[k], 8), second));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12 * k), pairs);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12 * k + 6),
                         _mm_unpackhi_epi64(pairs, pairs));
    }
}

// Sixteen samples times intensity / 256.
inline __m128i scaled16(__m128i samples, __m128i intensity) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_mullo_epi16(_mm_unpacklo_epi8(samples, zero),
                                        _mm_unpacklo_epi8(intensity, zero));
    const __m128i high = _mm_mullo_epi16(_mm_unpackhi_epi8(samples, zero),
                                         _mm_unpackhi_epi8(intensity, zero));
    return _mm_packus_epi16(_mm_srli_epi16(low, 8), _mm_srli_epi16(high, 8));
}

inline __m128i load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
#endif

// One row from the plane lines: red, green, blue and, where intensity isn't
// null, each sample times intensity / 256 (full intensity turns 255 into
// 254). With by_hand, sixteen pixels at a time where the compiler doesn't
// do so itself (the x86-64 baseline); the AVX2 version is the compiler's.
template <bool by_hand>
PCX_LOOP_BODY void interleave_loop(uint8_t* out, const uint8_t* red, const uint8_t* green,
                                   const uint8_t* blue, const uint8_t* intensity, int width) {
    int x = 0;
#if defined(__SSE2__)
    if (by_hand) {
        // Up to the last pixel: the stores run two bytes past the sixteenth.
        for (; x + 16 < width; x += 16) {
            __m128i r = load16(red + x), g = load16(green + x), b = load16(blue + x);
            if (intensity) {
                const __m128i i = load16(intensity + x);
                r = scaled16(r, i);
                g = scaled16(g, i);
                b = scaled16(b, i);
            }
            interleave16(out + 3 * x, r, g, b);
        }
    }
#endif
    if (!intensity) {
        for (; x < width; ++x) {
            out[3 * x] = red[x];
            out[3 * x + 1] = green[x];
            out[3 * x + 2] = blue[x];
        }
        return;
    }
    for (; x < width; ++x) {
        const unsigned i = intensity[x];
        out[3 * x] = static_cast<uint8_t>(red[x] * i / 256);
        out[3 * x + 1] = static_cast<uint8_t>(green[x] * i / 256);
        out[3 * x + 2] = static_cast<uint8_t>(blue[x] * i / 256);
    }
}

void interleave_on_any(uint8_t* out, const uint8_t* red, const uint8_t* green,
                       const uint8_t* blue, const uint8_t* intensity, int width) {
    interleave_loop<true>(out, red, green, blue, intensity, width);
}

#if PCX_AVX2_TOO
PCX_FOR_AVX2 void interleave_on_avx2(uint8_t* out, const uint8_t* red, const uint8_t* green,
                                     const uint8_t* blue, const uint8_t* intensity, int width) {
    interleave_loop<false>(out, red, green, blue, intensity, width);
}
#endif

// Four planes as red, green, blue and alpha, none scaling another.
void interleave_with_alpha(uint8_t* out, const uint8_t* red, const uint8_t* green,
                           const uint8_t* blue, const uint8_t* alpha, int width) {
    for (int x = 0; x < width; ++x) {
        out[4 * x] = red[x];
        out[4 * x + 1] = green[x];
        out[4 * x + 2] = blue[x];
        out[4 * x + 3] = alpha[x];
    }
}

}  // namespace

void pcx_interleave(uint8_t* out, const uint8_t* red, const uint8_t* green, const uint8_t* blue,
                    const uint8_t* intensity, int width) {
#if PCX_AVX2_TOO
    if (pcx_has_avx2()) return interleave_on_avx2(out, red, green, blue, intensity, width);
#endif
    interleave_on_any(out, red, green, blue, intensity, width);
}

void pcx_interleave_alpha(uint8_t* out, const uint8_t* red, const uint8_t* green,
                          const uint8_t* blue, const uint8_t* alpha, int width) {
    interleave_with_alpha(out, red, green, blue, alpha, width);
}
