// Second-order IIR sections designed with the Audio EQ Cookbook at 48 kHz.
#pragma once

struct Biquad {
    // Normalised coefficients (divided by a0); a new section is the identity.
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    // Transposed direct form II state per side.
    float l1 = 0, l2 = 0, r1 = 0, r2 = 0;
};

enum class BiquadShape { LowShelf, Peaking, HighShelf, HighPass };

// Recomputes the coefficients; the state values are kept.
void designBiquad(Biquad& q, BiquadShape shape, double freq, double q_, double gainDb);
// Each side with its own state (transposed direct form II).
void runBiquad(Biquad& q, float* interleaved, int frames);
// A cascade of sections, in order, over the block.
void runBiquads(Biquad* const* sections, int count, float* interleaved, int frames);
