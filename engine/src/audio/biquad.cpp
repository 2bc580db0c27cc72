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

namespace {

void runSide(const Biquad& q, float* p, int frames, float& s1, float& s2) {
    float z1 = s1, z2 = s2;
    for (int i = 0; i < frames; ++i) {
        const float x = p[2 * i];
        const float y = q.b0 * x + z1;
        z1 = q.b1 * x - q.a1 * y + z2;
        z2 = q.b2 * x - q.a2 * y;
        p[2 * i] = y;
    }
    s1 = z1;
    s2 = z2;
}

}  // namespace

void runBiquad(Biquad& q, float* interleaved, int frames) {
    runSide(q, interleaved, frames, q.l1, q.l2);
    runSide(q, interleaved + 1, frames, q.r1, q.r2);
}
