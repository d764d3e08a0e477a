// Colour conversion for the camera video tracks: packed 8-bit RGB to planar YUV 4:2:0, the pixel
// format the VP8 encoder takes. The coefficients are BT.601 with limited range (luma 16-235,
// chroma 16-240), what the video library's own conversion produces and what the browser's decoder
// assumes for VP8, so the picture keeps its colours. Each chroma sample is the mean of its 2x2
// block of pixels; at an odd width or height the last column or row stands in for the missing one.
//
// Plain C++ on raw memory, without Python objects: the caller runs it with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace yuv420 {

// An RGB image in memory: the byte at (row, column, channel) is
// data[row * row_stride + column * pixel_stride + channel * channel_stride].
struct RgbImage {
    const std::uint8_t* data;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t pixel_stride;
    std::ptrdiff_t channel_stride;
    std::ptrdiff_t width;
    std::ptrdiff_t height;
};

// One output plane: rows of `stride` bytes. The luma plane has the image's size, each chroma
// plane (width + 1) / 2 by (height + 1) / 2 samples.
struct Plane {
    std::uint8_t* data;
    std::ptrdiff_t stride;
};

namespace detail {

// BT.601, limited range, in 16-bit fixed point: Y = 16 + 0.256788 R + 0.504129 G + 0.097906 B,
// U = 128 - 0.148224 R - 0.290992 G + 0.439216 B, V = 128 + 0.439216 R - 0.367788 G - 0.071427 B.
constexpr int kYr = 16829, kYg = 33039, kYb = 6416;
constexpr int kUr = -9714, kUg = -19070, kUb = 28784;
constexpr int kVr = 28784, kVg = -24103, kVb = -4681;

inline std::uint8_t luma(int r, int g, int b) {
    return static_cast<std::uint8_t>(((kYr * r + kYg * g + kYb * b + (1 << 15)) >> 16) + 16);
}

// From the sums of R, G and B over a 2x2 block (each at most 4 x 255).
inline std::uint8_t chroma_u(int r4, int g4, int b4) {
    return static_cast<std::uint8_t>(((kUr * r4 + kUg * g4 + kUb * b4 + (1 << 17)) >> 18) + 128);
}

inline std::uint8_t chroma_v(int r4, int g4, int b4) {
    return static_cast<std::uint8_t>(((kVr * r4 + kVg * g4 + kVb * b4 + (1 << 17)) >> 18) + 128);
}

#if defined(__x86_64__)
// The same arithmetic on 8 columns of two rows at a time (SSSE3): the pixels' channels spread to
// 16-bit lanes, luma from two multiply-adds of (R, G) and (G, B) pairs (the green weight split in
// two halves that each fit 16 bits), chroma from the 2x2 sums, each exactly as the scalar code
// computes it. Returns the number of 2x2 blocks done (four per 8 columns); the caller does the
// rest. Reads exactly the 24 bytes of each 8 pixels.
__attribute__((target("ssse3"))) inline void channels8(const std::uint8_t* p, __m128i& r, __m128i& g, __m128i& b) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    r = _mm_or_si128(_mm_shuffle_epi8(lo, _mm_setr_epi8(0, -1, 3, -1, 6, -1, 9, -1, 12, -1, 15, -1, -1, -1, -1, -1)),
                     _mm_shuffle_epi8(hi, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 10, -1, 13, -1)));
    g = _mm_or_si128(_mm_shuffle_epi8(lo, _mm_setr_epi8(1, -1, 4, -1, 7, -1, 10, -1, 13, -1, -1, -1, -1, -1, -1, -1)),
                     _mm_shuffle_epi8(hi, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, -1, 11, -1, 14, -1)));
    b = _mm_or_si128(_mm_shuffle_epi8(lo, _mm_setr_epi8(2, -1, 5, -1, 8, -1, 11, -1, 14, -1, -1, -1, -1, -1, -1, -1)),
                     _mm_shuffle_epi8(hi, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 9, -1, 12, -1, 15, -1)));
}

__attribute__((target("ssse3"))) inline void luma8(__m128i r, __m128i g, __m128i b, std::uint8_t* out) {
    constexpr int kYgA = kYg / 2, kYgB = kYg - kYg / 2;
    const __m128i w_rg = _mm_set1_epi32(static_cast<int>((static_cast<unsigned>(kYgA) << 16) | kYr));
    const __m128i w_gb = _mm_set1_epi32(static_cast<int>((static_cast<unsigned>(kYb) << 16) | kYgB));
    const __m128i half = _mm_set1_epi32(1 << 15);
    const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(r, g), w_rg),
                                                                  _mm_madd_epi16(_mm_unpacklo_epi16(g, b), w_gb)),
                                                    half),
                                      16);
    const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(r, g), w_rg),
                                                                  _mm_madd_epi16(_mm_unpackhi_epi16(g, b), w_gb)),
                                                    half),
                                      16);
    const __m128i y16 = _mm_add_epi16(_mm_packs_epi32(lo, hi), _mm_set1_epi16(16));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(y16, y16));
}

// One chroma plane's four samples from the 2x2 sums (32-bit lanes): (wr * r + wg * g + wb * b +
// 2^17) >> 18, plus 128.
__attribute__((target("ssse3"))) inline void chroma4(__m128i rg4, __m128i b4, int wr, int wg, int wb, std::uint8_t* out) {
    const __m128i w_rg = _mm_set1_epi32(static_cast<int>((static_cast<unsigned>(wg) << 16) | (static_cast<unsigned>(wr) & 0xFFFFu)));
    const __m128i w_b = _mm_set1_epi32(wb);
    __m128i c = _mm_add_epi32(_mm_madd_epi16(rg4, w_rg), _mm_madd_epi16(b4, w_b));
    c = _mm_srai_epi32(_mm_add_epi32(c, _mm_set1_epi32(1 << 17)), 18);
    c = _mm_add_epi32(c, _mm_set1_epi32(128));
    const __m128i c16 = _mm_packs_epi32(c, c);
    const int four = _mm_cvtsi128_si32(_mm_packus_epi16(c16, c16));
    std::memcpy(out, &four, 4);
}

__attribute__((target("ssse3"))) inline std::ptrdiff_t blocks_ssse3(const std::uint8_t* top, const std::uint8_t* bottom,
                                                                   std::uint8_t* y_top, std::uint8_t* y_bottom,
                                                                   std::uint8_t* u, std::uint8_t* v, std::ptrdiff_t width) {
    const __m128i ones = _mm_set1_epi16(1);
    std::ptrdiff_t x = 0;
    for (; x + 8 <= width; x += 8) {
        __m128i r0, g0, b0, r1, g1, b1;
        channels8(top + 3 * x, r0, g0, b0);
        channels8(bottom + 3 * x, r1, g1, b1);
        luma8(r0, g0, b0, y_top + x);
        luma8(r1, g1, b1, y_bottom + x);
        // Sums over each 2x2 block (at most 1020, so they fit 16 bits again).
        const __m128i r4 = _mm_madd_epi16(_mm_add_epi16(r0, r1), ones);
        const __m128i g4 = _mm_madd_epi16(_mm_add_epi16(g0, g1), ones);
        const __m128i b4 = _mm_madd_epi16(_mm_add_epi16(b0, b1), ones);
        const __m128i rg4 = _mm_or_si128(r4, _mm_slli_epi32(g4, 16));
        chroma4(rg4, b4, kUr, kUg, kUb, u + x / 2);
        chroma4(rg4, b4, kVr, kVg, kVb, v + x / 2);
    }
    return x / 2;
}

inline bool has_ssse3() {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}
#endif

// PixelStride and ChannelStride are the strides when known at compile time (0: read them from
// the image), so that the common packed layout compiles to tight code. Each 2x2 block of pixels
// is read once for its four luma samples and its chroma pair.
template <std::ptrdiff_t PixelStride, std::ptrdiff_t ChannelStride>
void convert(const RgbImage& src, Plane y, Plane u, Plane v) {
    const std::ptrdiff_t ps = PixelStride ? PixelStride : src.pixel_stride;
    const std::ptrdiff_t cs = ChannelStride ? ChannelStride : src.channel_stride;
    const std::ptrdiff_t w = src.width, h = src.height;
    const std::ptrdiff_t blocks = w / 2;

    for (std::ptrdiff_t row = 0; row < h; row += 2) {
        const bool two_rows = row + 1 < h;
        const std::uint8_t* top = src.data + row * src.row_stride;
        const std::uint8_t* bottom = two_rows ? top + src.row_stride : top;
        std::uint8_t* y_top = y.data + row * y.stride;
        // Without a second row the bottom luma is written over the top one, with the same value.
        std::uint8_t* y_bottom = two_rows ? y_top + y.stride : y_top;
        std::uint8_t* u_row = u.data + (row / 2) * u.stride;
        std::uint8_t* v_row = v.data + (row / 2) * v.stride;

        std::ptrdiff_t i = 0;
#if defined(__x86_64__)
        if constexpr (PixelStride == 3 && ChannelStride == 1) {
            if (has_ssse3()) i = blocks_ssse3(top, bottom, y_top, y_bottom, u_row, v_row, 2 * blocks);
        }
#endif
        for (; i < blocks; ++i) {
            const std::uint8_t* a = top + 2 * i * ps;
            const std::uint8_t* b = bottom + 2 * i * ps;
            const int r0 = a[0], g0 = a[cs], b0 = a[2 * cs], r1 = a[ps], g1 = a[ps + cs], b1 = a[ps + 2 * cs];
            const int r2 = b[0], g2 = b[cs], b2 = b[2 * cs], r3 = b[ps], g3 = b[ps + cs], b3 = b[ps + 2 * cs];
            y_top[2 * i] = luma(r0, g0, b0);
            y_top[2 * i + 1] = luma(r1, g1, b1);
            y_bottom[2 * i] = luma(r2, g2, b2);
            y_bottom[2 * i + 1] = luma(r3, g3, b3);
            const int r = r0 + r1 + r2 + r3, g = g0 + g1 + g2 + g3, bl = b0 + b1 + b2 + b3;
            u_row[i] = chroma_u(r, g, bl);
            v_row[i] = chroma_v(r, g, bl);
        }
        if (w % 2 != 0) {  // the last, single column stands for its missing neighbour
            const std::ptrdiff_t col = w - 1;
            const std::uint8_t* a = top + col * ps;
            const std::uint8_t* b = bottom + col * ps;
            const int r0 = a[0], g0 = a[cs], b0 = a[2 * cs], r2 = b[0], g2 = b[cs], b2 = b[2 * cs];
            y_top[col] = luma(r0, g0, b0);
            y_bottom[col] = luma(r2, g2, b2);
            const int r = 2 * (r0 + r2), g = 2 * (g0 + g2), bl = 2 * (b0 + b2);
            u_row[blocks] = chroma_u(r, g, bl);
            v_row[blocks] = chroma_v(r, g, bl);
        }
    }
}

}  // namespace detail

// Converts the whole image into the three planes.
inline void from_rgb(const RgbImage& src, Plane y, Plane u, Plane v) {
    if (src.pixel_stride == 3 && src.channel_stride == 1) {
        detail::convert<3, 1>(src, y, u, v);
    } else {
        detail::convert<0, 0>(src, y, u, v);
    }
}

// Fills the planes of a width x height frame with black (Y 16, U and V 128).
inline void black(std::ptrdiff_t width, std::ptrdiff_t height, Plane y, Plane u, Plane v) {
    for (std::ptrdiff_t row = 0; row < height; ++row) {
        std::uint8_t* line = y.data + row * y.stride;
        for (std::ptrdiff_t col = 0; col < width; ++col) line[col] = 16;
    }
    const std::ptrdiff_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (std::ptrdiff_t row = 0; row < ch; ++row) {
        std::uint8_t* lu = u.data + row * u.stride;
        std::uint8_t* lv = v.data + row * v.stride;
        for (std::ptrdiff_t col = 0; col < cw; ++col) lu[col] = lv[col] = 128;
    }
}

}  // namespace yuv420
