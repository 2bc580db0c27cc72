#include "libs/seams/rgba_to_nv12.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MIVORA_NV12_X86 1
#endif

namespace {

// Fixed-point BT.709 limited range: Y = 16 + 219/255 (0.2126 R + 0.7152 G +
// 0.0722 B), U and V = 128 + 224/255 of the scaled colour differences.
// Luma: coefficients in 1/32768 (they fit the signed 16-bit multiplier of
// the vector kernel), offset 16 plus the rounding half. Chroma from the sum
// of a 2x2 block (at most 1020): coefficients in 1/65536 of the mean, i.e.
// 1/16384 of the sum; each row of them adds up to zero so grey stays
// exactly at 128.
constexpr int kYR = 5983, kYG = 20127, kYB = 2032, kYOffset = 33 << 14;  // >> 15
constexpr int kUR = -1649, kUG = -5547, kUB = 7196;                      // >> 16
constexpr int kVR = 7196, kVG = -6536, kVB = -660;
constexpr int kUvOffset = 257 << 15;

// Process-wide, like the CPU it describes: tests and benchmarks turn the
// vector kernel off to compare it with the portable one.
std::atomic<bool> allowVector{true};

inline uint8_t lumaOf(const uint8_t* p) {
    return static_cast<uint8_t>((kYR * p[0] + kYG * p[1] + kYB * p[2] + kYOffset) >> 15);
}

// Pixels [x0, width) of one row pair.
void rowPairPortable(const uint8_t* a, const uint8_t* b, int x0, int width, uint8_t* ya, uint8_t* yb, uint8_t* uv) {
    for (int x = x0; x < width; x += 2) {
        const uint8_t* p = a + 4 * x;
        const uint8_t* q = b + 4 * x;
        ya[x] = lumaOf(p);
        ya[x + 1] = lumaOf(p + 4);
        yb[x] = lumaOf(q);
        yb[x + 1] = lumaOf(q + 4);
        const int r = p[0] + p[4] + q[0] + q[4];
        const int g = p[1] + p[5] + q[1] + q[5];
        const int bl = p[2] + p[6] + q[2] + q[6];
        uv[x] = static_cast<uint8_t>((kUR * r + kUG * g + kUB * bl + kUvOffset) >> 16);
        uv[x + 1] = static_cast<uint8_t>((kVR * r + kVG * g + kVB * bl + kUvOffset) >> 16);
    }
}

#ifdef MIVORA_NV12_X86

// Luma of 8 pixels (32 bytes) as 8 int32 in pixel order.
__attribute__((target("avx2"))) inline __m256i luma8(__m256i px, __m256i coef, __m256i offset) {
    const __m256i zero = _mm256_setzero_si256();
    // Per 128-bit lane: lo holds pixels 0,1 (4,5), hi pixels 2,3 (6,7) as
    // 16-bit values; madd gives R*cr+G*cg and B*cb per pixel, hadd their sum.
    __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), coef);
    __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), coef);
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), offset), 15);
}

// U,V of the four 2x2 blocks of 8 pixels of two rows: 8 int32, U0 V0 U1 V1 ...
__attribute__((target("avx2"))) inline __m256i chroma8(__m256i pa, __m256i pb, __m256i coef, __m256i offset) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(pa, zero), _mm256_unpacklo_epi8(pb, zero));
    __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(pa, zero), _mm256_unpackhi_epi8(pb, zero));
    // Add the neighbour pixel (the other 64-bit half): each half then holds
    // the block's sum, once for U's coefficients and once for V's.
    lo = _mm256_add_epi16(lo, _mm256_shuffle_epi32(lo, _MM_SHUFFLE(1, 0, 3, 2)));
    hi = _mm256_add_epi16(hi, _mm256_shuffle_epi32(hi, _MM_SHUFFLE(1, 0, 3, 2)));
    __m256i mlo = _mm256_madd_epi16(lo, coef), mhi = _mm256_madd_epi16(hi, coef);
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(mlo, mhi), offset), 16);
}

// 16 int32 (two registers in order) to 16 bytes.
__attribute__((target("avx2"))) inline __m128i narrow16(__m256i a, __m256i b) {
    __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

__attribute__((target("avx2"))) void rowPairAvx2(const uint8_t* a, const uint8_t* b, int width, uint8_t* ya,
                                                 uint8_t* yb, uint8_t* uv) {
    const __m256i yCoef = _mm256_setr_epi16(kYR, kYG, kYB, 0, kYR, kYG, kYB, 0, kYR, kYG, kYB, 0, kYR, kYG, kYB, 0);
    const __m256i uvCoef = _mm256_setr_epi16(kUR, kUG, kUB, 0, kVR, kVG, kVB, 0, kUR, kUG, kUB, 0, kVR, kVG, kVB, 0);
    const __m256i yOff = _mm256_set1_epi32(kYOffset), uvOff = _mm256_set1_epi32(kUvOffset);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * x));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * x + 32));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * x));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * x + 32));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ya + x), narrow16(luma8(a0, yCoef, yOff), luma8(a1, yCoef, yOff)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(yb + x), narrow16(luma8(b0, yCoef, yOff), luma8(b1, yCoef, yOff)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x),
                         narrow16(chroma8(a0, b0, uvCoef, uvOff), chroma8(a1, b1, uvCoef, uvOff)));
    }
    if (x < width) rowPairPortable(a, b, x, width, ya, yb, uv);
}

bool cpuHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

#endif

}  // namespace

bool rgbaToNv12Vectorised() {
#ifdef MIVORA_NV12_X86
    return cpuHasAvx2() && allowVector.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

void rgbaToNv12AllowVector(bool allow) { allowVector.store(allow, std::memory_order_relaxed); }

void rgbaToNv12Rows(const uint8_t* rgba, size_t rgbaStride, int width, int height, uint8_t* nv12, int firstPair,
                    int endPair) {
    width &= ~1;
    if (width <= 0 || height < 2 || firstPair < 0) return;
    if (endPair > height / 2) endPair = height / 2;
    const size_t w = static_cast<size_t>(width);
    uint8_t* chroma = nv12 + w * static_cast<size_t>(height);
    const bool vector = rgbaToNv12Vectorised();
    for (int j = firstPair; j < endPair; ++j) {
        const uint8_t* a = rgba + rgbaStride * static_cast<size_t>(2 * j);
        const uint8_t* b = a + rgbaStride;
        uint8_t* ya = nv12 + w * static_cast<size_t>(2 * j);
        uint8_t* uv = chroma + w * static_cast<size_t>(j);
#ifdef MIVORA_NV12_X86
        if (vector) {
            rowPairAvx2(a, b, width, ya, ya + w, uv);
            continue;
        }
#endif
        (void)vector;
        rowPairPortable(a, b, 0, width, ya, ya + w, uv);
    }
}
