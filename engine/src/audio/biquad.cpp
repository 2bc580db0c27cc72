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

// N sections with their coefficients and state in locals (the sample
// pointer could alias them otherwise, costing a store and load per sample).
template <int N>
void runCascade(Biquad* const* sections, float* p, int frames) {
    Biquad q[N];
    for (int k = 0; k < N; ++k) q[k] = *sections[k];
    for (int i = 0; i < frames; ++i) {
        float l = p[2 * i], r = p[2 * i + 1];
        for (int k = 0; k < N; ++k) {
            const float yl = q[k].b0 * l + q[k].l1;
            const float yr = q[k].b0 * r + q[k].r1;
            q[k].l1 = q[k].b1 * l - q[k].a1 * yl + q[k].l2;
            q[k].r1 = q[k].b1 * r - q[k].a1 * yr + q[k].r2;
            q[k].l2 = q[k].b2 * l - q[k].a2 * yl;
            q[k].r2 = q[k].b2 * r - q[k].a2 * yr;
            l = yl;
            r = yr;
        }
        p[2 * i] = l;
        p[2 * i + 1] = r;
    }
    for (int k = 0; k < N; ++k) *sections[k] = q[k];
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
