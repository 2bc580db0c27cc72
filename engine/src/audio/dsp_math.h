// Decibel conversions for the per-frame paths of the dynamics filters:
// polynomial log2 and exp2 on four floats at a time (GCC/Clang vector
// extensions), accurate to a few parts in 10^7 — far below one step of a
// 24-bit sample — at a fraction of the library calls' cost.
#pragma once

#include <cstdint>

typedef float V4f __attribute__((vector_size(16)));
typedef int32_t V4i __attribute__((vector_size(16)));

inline V4f splat(float v) { return V4f{v, v, v, v}; }

// Lanes of a where mask is set, else of b.
inline V4f select(V4i mask, V4f a, V4f b) { return (V4f)(((V4i)a & mask) | ((V4i)b & ~mask)); }

// log2 of positive, finite, normal lanes.
inline V4f fastLog2(V4f x) {
    V4i bits = (V4i)x;
    V4i e = ((bits >> 23) & 255) - 127;
    V4f m = (V4f)((bits & 0x007FFFFF) | 0x3F800000);  // mantissa in [1, 2)
    // To [sqrt(1/2), sqrt(2)), where the series converges fast.
    const V4i high = m > splat(1.41421356f);
    m = select(high, m * 0.5f, m);
    e -= high;  // a set mask lane is -1
    // log2(m) = 2/ln2 · atanh(t), t = (m - 1)/(m + 1), |t| < 0.172
    const V4f t = (m - 1.0f) / (m + 1.0f);
    const V4f t2 = t * t;
    const V4f series = t * (1.0f + t2 * (1.0f / 3 + t2 * (1.0f / 5 + t2 * (1.0f / 7 + t2 * (1.0f / 9)))));
    return __builtin_convertvector(e, V4f) + 2.88539008f * series;
}

// 2^y, lanes clamped to [-126, 126].
inline V4f fastExp2(V4f y) {
    y = select(y < splat(-126.0f), splat(-126.0f), y);
    y = select(y > splat(126.0f), splat(126.0f), y);
    const V4i ni = __builtin_convertvector(y + select(y < splat(0.0f), splat(-0.5f), splat(0.5f)), V4i);
    const V4f f = (y - __builtin_convertvector(ni, V4f)) * 0.69314718f;  // |f| <= ln2 / 2
    // e^f, Taylor to the 7th power: relative error below 1e-8 on this range.
    const V4f p = 1.0f + f * (1.0f + f * (0.5f + f * (1.0f / 6 + f * (1.0f / 24 + f * (1.0f / 120 + f * (1.0f / 720 +
                                                                                            f * (1.0f / 5040)))))));
    return p * (V4f)((ni + 127) << 23);
}

// 20·log10(x) and 10^(dB/20).
inline V4f linearToDb(V4f x) { return 6.02059991f * fastLog2(x); }
inline V4f dbToGain(V4f db) { return fastExp2(db * 0.166096405f); }
inline float linearToDb(float x) { return linearToDb(splat(x))[0]; }
inline float dbToGain(float db) { return dbToGain(splat(db))[0]; }
