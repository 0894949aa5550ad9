#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imagelib/kestrix.h"
#include "pcx/convert.h"
#include "pcx/decoder.h"
#include "pcx/output.h"
#include "pcx/rows.h"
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

// A row holds its planes one after another: red, green, blue and,
// with four planes, the intensity or the alpha.
void pcx_convert_rgb(PcxInput* in, const ImageWriter& out, int width, int height,
                     int bytes_per_line, int planes, bool alpha) {
    width = pcx_settle_width(width, bytes_per_line, bytes_per_line);
    alpha = alpha && planes == 4;
    out.begin_colour(out.state, width, height, alpha);

    const size_t row_bytes = static_cast<size_t>(planes) * bytes_per_line;
#if PCX_AVX2_TOO
    auto* interleave = pcx_has_avx2() ? interleave_on_avx2 : interleave_on_any;
#else
    auto* interleave = interleave_on_any;
#endif
    if (alpha) interleave = interleave_with_alpha;
    PcxRowReader* reader = pcx_open_rows(in, planes, bytes_per_line, height);
    // A batch's rows are handed over at once as pixels, a small image's one by one.
    const size_t pixel_row_bytes = (alpha ? 4 : 3) * static_cast<size_t>(width);
    const int rows_at_once =
        pixel_row_bytes * static_cast<size_t>(height) <= image_writer_small_image_bytes
            ? 1
            : pcx_batch_rows(reader);
    auto* pixels =
        static_cast<uint8_t*>(pm_allocrow(rows_at_once, static_cast<int>(pixel_row_bytes)));
    PcxRows got;
    while (const uint8_t* batch = pcx_next_rows(reader, &got)) {
        for (int first = 0; first < got.rows; first += rows_at_once) {
            const int count = got.rows - first < rows_at_once ? got.rows - first : rows_at_once;
            for (int r = 0; r < count; ++r) {
                const uint8_t* red = batch + static_cast<size_t>(first + r) * row_bytes;
                const uint8_t* green = red + bytes_per_line;
                const uint8_t* blue = green + bytes_per_line;
                const uint8_t* fourth = planes == 4 ? blue + bytes_per_line : nullptr;
                interleave(pixels + static_cast<size_t>(r) * pixel_row_bytes, red, green, blue,
                           fourth, width);
            }
            out.write_rows(out.state, pixels, count, pixel_row_bytes);
        }
        if (got.ended) {
            pm_freerow(pixels);
            pcx_end_of_rows(reader);
        }
    }
    pm_freerow(pixels);
    pcx_close_rows(reader);
    out.finish(out.state);
}
