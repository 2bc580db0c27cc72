#include "audio/biquad.h"

#include <cmath>

void designBiquad(Biquad& q, BiquadShape shape, double freq, double qFactor, double gainDb) {
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w0 = 2.0 * M_PI * freq / 48000.0;
    const double cw = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * qFactor);
    double b0, b1, b2, a0, a1, a2;
    switch (shape) {
    case BiquadShape::LowShelf: {
        const double s = 2.0 * std::sqrt(A) * alpha;
        b0 = A * ((A + 1) - (A - 1) * cw + s);
        b1 = 2 * A * ((A - 1) - (A + 1) * cw);
        b2 = A * ((A + 1) - (A - 1) * cw - s);
        a0 = (A + 1) + (A - 1) * cw + s;
        a1 = -2 * ((A - 1) + (A + 1) * cw);
        a2 = (A + 1) + (A - 1) * cw - s;
        break;
    }
    case BiquadShape::Peaking:
        b0 = 1 + alpha * A;
        b1 = -2 * cw;
        b2 = 1 - alpha * A;
        a0 = 1 + alpha / A;
        a1 = -2 * cw;
        a2 = 1 - alpha / A;
        break;
    case BiquadShape::HighShelf: {
        const double s = 2.0 * std::sqrt(A) * alpha;
        b0 = A * ((A + 1) + (A - 1) * cw + s);
        b1 = -2 * A * ((A - 1) + (A + 1) * cw);
        b2 = A * ((A + 1) + (A - 1) * cw - s);
        a0 = (A + 1) - (A - 1) * cw + s;
        a1 = 2 * ((A - 1) - (A + 1) * cw);
        a2 = (A + 1) - (A - 1) * cw - s;
        break;
    }
    case BiquadShape::HighPass:
    default:
        b0 = (1 + cw) / 2;
        b1 = -(1 + cw);
        b2 = (1 + cw) / 2;
        a0 = 1 + alpha;
        a1 = -2 * cw;
        a2 = 1 - alpha;
        break;
    }
    q.b0 = float(b0 / a0);
    q.b1 = float(b1 / a0);
    q.b2 = float(b2 / a0);
    q.a1 = float(a1 / a0);
    q.a2 = float(a2 / a0);
}

void runBiquad(Biquad& q, float* p, int frames) {
    Biquad* one = &q;
    runBiquads(&one, 1, p, frames);
}

namespace {

typedef float V4 __attribute__((vector_size(16)));

// One section on both sides at once: lanes 0 and 1 are left and right.
struct Lane {
    V4 b0, b1, b2, a1, a2, s1, s2;
    explicit Lane(const Biquad& q)
        : b0{q.b0, q.b0, 0, 0}, b1{q.b1, q.b1, 0, 0}, b2{q.b2, q.b2, 0, 0}, a1{q.a1, q.a1, 0, 0},
          a2{q.a2, q.a2, 0, 0}, s1{q.l1, q.r1, 0, 0}, s2{q.l2, q.r2, 0, 0} {}
    void store(Biquad& q) const {
        q.l1 = s1[0];
        q.r1 = s1[1];
        q.l2 = s2[0];
        q.r2 = s2[1];
    }
    // y = b0·x + s1; s1 = b1·x − a1·y + s2; s2 = b2·x − a2·y, per lane.
    V4 step(V4 x) {
        const V4 y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

// Up to three sections, each on both sides in one vector, kept in
// registers for the whole block.
template <int N>
void runCascade(Biquad* const* sections, float* p, int frames) {
    Lane q0(*sections[0]);
    Lane q1(N > 1 ? *sections[1] : Biquad{});
    Lane q2(N > 2 ? *sections[2] : Biquad{});
    for (int i = 0; i < frames; ++i) {
        V4 x = {p[2 * i], p[2 * i + 1], 0, 0};
        x = q0.step(x);
        if constexpr (N > 1) x = q1.step(x);
        if constexpr (N > 2) x = q2.step(x);
        p[2 * i] = x[0];
        p[2 * i + 1] = x[1];
    }
    q0.store(*sections[0]);
    if constexpr (N > 1) q1.store(*sections[1]);
    if constexpr (N > 2) q2.store(*sections[2]);
}

}  // namespace

void runBiquads(Biquad* const* sections, int count, float* p, int frames) {
    // Both sides, and every section of the cascade, in one pass: the result
    // is the same as running each section over the left side then the right
    // (each section sees its samples in the same order), but the independent
    // recursions overlap instead of waiting on each other.
    switch (count) {
    case 0: return;
    case 1: return runCascade<1>(sections, p, frames);
    case 2: return runCascade<2>(sections, p, frames);
    case 3: return runCascade<3>(sections, p, frames);
    default:
        runCascade<3>(sections, p, frames);
        runBiquads(sections + 3, count - 3, p, frames);
    }
}
