// Reads PNG files written by the engine, for pixel checks in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PngImage {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> rgba;  // straight alpha, row 0 at the top
    const uint8_t* at(int x, int y) const { return rgba.data() + (static_cast<size_t>(y) * w + x) * 4; }
};

// Any PNG is expanded to 8-bit RGBA. False when the file is not a PNG.
bool readPng(const std::string& path, PngImage* out);
