// The GPU kernels against plain CPU references of the same maths: every draw
// mode, crop, flips, each filter operation and sharpen, and the NV12
// conversion (BT.709 limited range). Pictures are drawn 1:1 so every
// fragment samples texel centres and the reference needs no filtering.
#include "compositor/gpu_device.h"
#include "compositor/gpu_shaders.h"
#include "compositor/render_targets.h"
#include "compositor/scene.h"
#include "compositor/composition.h"
#include "support/fake_services.h"

#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Px = std::array<double, 4>;  // RGBA in 0..1

void ensureGpu() {
    static bool ready = [] {
        Result<> gpu = initGpu();
        if (!gpu) {
            ADD_FAILURE() << "no GPU device: " << gpu.failure().reason;
            return false;
        }
        return gpuMakeCurrent();
    }();
    ASSERT_TRUE(ready);
}

double sat(double v) { return std::clamp(v, 0.0, 1.0); }

// A picture of valid premultiplied pixels (rgb <= a), RGBA bytes, row 0 on top.
struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    Px at(int x, int y) const {
        x = std::clamp(x, 0, w - 1);  // clamp to edge, as the sampler does
        y = std::clamp(y, 0, h - 1);
        const uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
        return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, p[3] / 255.0};
    }
};

Picture testPicture(int w, int h) {
    Picture pic{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 24) & 0xFF);
    };
    for (int i = 0; i < w * h; ++i) {
        int a = 40 + next() % 216;
        uint8_t* p = &pic.rgba[static_cast<size_t>(i) * 4];
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(next() % (a + 1));
        p[3] = static_cast<uint8_t>(a);
    }
    // Known colours for the keys: pure green, pure red, white, black, grey.
    const uint8_t known[5][4] = {{0, 255, 0, 255}, {255, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255},
                                 {128, 128, 128, 255}};
    for (int k = 0; k < 5; ++k) std::copy(known[k], known[k] + 4, &pic.rgba[static_cast<size_t>(k * 3) * 4]);
    return pic;
}

std::vector<uint8_t> toBgra(const Picture& p) {
    std::vector<uint8_t> out(p.rgba);
    for (size_t i = 0; i < out.size(); i += 4) std::swap(out[i], out[i + 2]);
    return out;
}

// Base sample of a draw mode at texel (x, y) of the picture as drawn 1:1.
Px baseSample(const Picture& pic, int mode, int x, int y, int drawnH) {
    if (mode == kDrawStackedAlpha) {
        (void)drawnH;
        Px c = pic.at(x, y);
        double a = sat(pic.at(x, y + pic.h / 2)[1]);
        return {c[0] * a, c[1] * a, c[2] * a, a};
    }
    Px c = pic.at(x, y);
    if (mode == kDrawOpaque) return {c[0], c[1], c[2], 1.0};
    if (mode == kDrawStraightAlpha) return {c[0] * c[3], c[1] * c[3], c[2] * c[3], c[3]};
    return c;
}

double luma709(const Px& c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }

// The filter shader's maths on one pixel.
Px filterReference(const Picture& pic, int mode, int x, int y, double opacity, const FilterBlock& fx) {
    auto base = [&](int xx, int yy) { return baseSample(pic, mode, xx, yy, pic.h); };
    Px c = base(x, y);
    if (fx.sharpen > 0) {
        double s = fx.sharpen;
        Px l = base(x - 1, y), r = base(x + 1, y), u = base(x, y - 1), d = base(x, y + 1);
        for (int i = 0; i < 4; ++i) c[i] = sat(c[i] * (1 + 4 * s) - (l[i] + r[i] + u[i] + d[i]) * s);
    }
    double a = c[3];
    Px rgb = a > 0.0001 ? Px{c[0] / a, c[1] / a, c[2] / a, 0} : Px{0, 0, 0, 0};
    for (int k = 0; k < fx.count; ++k) {
        const float* op = fx.ops[k];
        int type = static_cast<int>(op[0]);
        if (type == kFxColorCorrection) {
            double g = op[1];
            double e = g >= 0 ? 1 / (1 + g) : 1 - g;
            for (int i = 0; i < 3; ++i) {
                rgb[i] = std::pow(std::max(rgb[i], 0.0), e);
                rgb[i] = (rgb[i] - 0.5) * std::max(0.0, op[2] + 1.0) + 0.5 + op[3];
            }
            double l = luma709(rgb);
            for (int i = 0; i < 3; ++i) rgb[i] = l + (rgb[i] - l) * (op[4] + 1);
            if (op[5] != 0) {
                double Y = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
                double I = 0.596 * rgb[0] - 0.274 * rgb[1] - 0.322 * rgb[2];
                double Q = 0.211 * rgb[0] - 0.523 * rgb[1] + 0.312 * rgb[2];
                double th = op[5] * M_PI / 180.0;
                double I2 = I * std::cos(th) - Q * std::sin(th), Q2 = I * std::sin(th) + Q * std::cos(th);
                rgb = {Y + 0.956 * I2 + 0.621 * Q2, Y - 0.272 * I2 - 0.647 * Q2, Y - 1.106 * I2 + 1.703 * Q2, 0};
            }
            for (int i = 0; i < 3; ++i) rgb[i] = rgb[i] * op[8 + i] + op[12 + i];
            a = a * op[6] * op[11];
        } else if (type == kFxChromaKey || type == kFxColorKey) {
            double d;
            if (type == kFxChromaKey) {
                auto cbcr = [](double r, double g, double b) {
                    return std::array<double, 2>{-0.1146 * r - 0.3854 * g + 0.5 * b, 0.5 * r - 0.4542 * g - 0.0458 * b};
                };
                auto p = cbcr(rgb[0], rgb[1], rgb[2]), k = cbcr(op[4], op[5], op[6]);
                d = std::hypot(p[0] - k[0], p[1] - k[1]);
            } else {
                d = std::sqrt(std::pow(rgb[0] - op[4], 2) + std::pow(rgb[1] - op[5], 2) + std::pow(rgb[2] - op[6], 2));
            }
            double b = d - op[1];
            a = a * std::pow(sat(b / std::max<double>(op[2], 0.0001)), 1.5);
            if (type == kFxChromaKey) {
                double sp = std::pow(sat(b / std::max<double>(op[3], 0.0001)), 1.5);
                double l = luma709(rgb);
                for (int i = 0; i < 3; ++i) rgb[i] = l + (rgb[i] - l) * sp;
            }
        } else if (type == kFxLumaKey) {
            double l = luma709(rgb), s = std::max<double>(op[3], 0.0001);
            a = a * sat((op[1] - l) / s + 1) * sat((l - op[2]) / s + 1);
        }
    }
    a = sat(a) * opacity;
    return {sat(rgb[0]) * a, sat(rgb[1]) * a, sat(rgb[2]) * a, a};
}

// A render target cleared to transparent black, so the draw's own
// premultiplied output lands unchanged.
struct Target {
    RenderTexture rt;
    Target(int w, int h) {
        EXPECT_TRUE(rt.create(w, h, TextureFormat::Bgra8, true));
        EXPECT_TRUE(beginPass(rt));
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    std::vector<uint8_t> read() {
        std::vector<uint8_t> out(static_cast<size_t>(rt.w) * rt.h * 4);
        EXPECT_TRUE(readTexturePixels(rt, out.data()));
        return out;
    }
};

// Compares every pixel with the reference, within tol code values.
template <typename Ref>
void expectMatches(const std::vector<uint8_t>& got, int w, int h, Ref ref, int tol, const std::string& what) {
    int bad = 0;
    for (int y = 0; y < h && bad < 5; ++y)
        for (int x = 0; x < w && bad < 5; ++x) {
            Px want = ref(x, y);
            for (int c = 0; c < 4; ++c) {
                int g = got[(static_cast<size_t>(y) * w + x) * 4 + c];
                int e = static_cast<int>(std::lround(sat(want[c]) * 255.0));
                if (std::abs(g - e) > tol) {
                    ADD_FAILURE() << what << ": pixel " << x << "," << y << " channel " << c << " got " << g
                                  << " want " << e;
                    ++bad;
                    break;
                }
            }
        }
}

TEST(GpuDevice, DrawModesMatchTheReference) {
    ensureGpu();
    Picture pic = testPicture(16, 8);
    RenderTexture tex;
    auto bgra = toBgra(pic);
    ASSERT_TRUE(tex.uploadBgra(bgra.data(), pic.w, pic.h));  // BGRA bytes read back in order through the swizzle
    for (int mode : {0, 1, 2, 4}) {
        int dh = mode == kDrawStackedAlpha ? pic.h / 2 : pic.h;
        Target t(pic.w, dh);
        drawQuad(tex.texture, Rect{0, 0, float(pic.w), float(dh)}, float(pic.w), float(dh), mode, 0.75f);
        expectMatches(t.read(), pic.w, dh, [&](int x, int y) {
            Px b = baseSample(pic, mode, x, y, dh);
            return Px{b[0] * 0.75, b[1] * 0.75, b[2] * 0.75, b[3] * 0.75};
        }, 1, "mode " + std::to_string(mode));
    }
    // Placed off the origin in a larger target, opaque at full opacity (no
    // blending): only the rectangle is written.
    {
        Target t(24, 12);
        drawQuad(tex.texture, Rect{5, 3, 16, 8}, 24, 12, kDrawOpaque, 1.0f);
        expectMatches(t.read(), 24, 12, [&](int x, int y) {
            bool in = x >= 5 && x < 21 && y >= 3 && y < 11;
            return in ? baseSample(pic, kDrawOpaque, x - 5, y - 3, 8) : Px{0, 0, 0, 0};
        }, 1, "placed 1:1");
    }
    Target t(8, 4);
    const float color[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    drawQuad(0, Rect{2, 1, 4, 2}, 8, 4, kDrawColorFill, 0.5f, color);
    expectMatches(t.read(), 8, 4, [&](int x, int y) {
        bool in = x >= 2 && x < 6 && y >= 1 && y < 3;
        return in ? Px{0.1, 0.2, 0.3, 0.5} : Px{0, 0, 0, 0};
    }, 1, "colour fill");
}

TEST(GpuDevice, RgbaUploadAndSizeChangesRecreateTheTexture) {
    ensureGpu();
    Picture pic = testPicture(16, 8);
    RenderTexture tex;
    ASSERT_TRUE(tex.uploadRgba(pic.rgba.data(), 16, 8));
    uint32_t first = tex.texture;
    ASSERT_TRUE(tex.uploadRgba(pic.rgba.data(), 16, 8));
    EXPECT_EQ(tex.texture, first);  // same size: reused
    Picture small = testPicture(8, 4);
    ASSERT_TRUE(tex.uploadRgba(small.rgba.data(), 8, 4));
    EXPECT_EQ(tex.w, 8);
    Target t(8, 4);
    drawQuad(tex.texture, Rect{0, 0, 8, 4}, 8, 4, kDrawPremultiplied, 1.0f);
    expectMatches(t.read(), 8, 4, [&](int x, int y) { return small.at(x, y); }, 0, "rgba upload");
    // create: the render-target flag is not compared; a zero size empties.
    RenderTexture rt;
    ASSERT_TRUE(rt.create(4, 4, TextureFormat::Bgra8, false));
    uint32_t name = rt.texture;
    EXPECT_TRUE(rt.create(4, 4, TextureFormat::Bgra8, true));
    EXPECT_EQ(rt.texture, name);
    EXPECT_FALSE(rt.create(0, 4, TextureFormat::Bgra8, true));
    EXPECT_FALSE(rt.exists());
    EXPECT_EQ(rt.w, 0);
}

TEST(GpuDevice, CropAndFlipsSelectTheRightTexels) {
    ensureGpu();
    Picture pic = testPicture(16, 8);
    RenderTexture tex;
    ASSERT_TRUE(tex.uploadRgba(pic.rgba.data(), pic.w, pic.h));
    struct Case {
        float crop[4];
        bool flipH, flipV;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, false, false}, {{0, 0, 0, 0}, true, false}, {{0, 0, 0, 0}, false, true},
        {{3, 2, 5, 1}, false, false}, {{3, 2, 5, 1}, true, true},
    };
    for (const Case& c : cases) {
        int cw = pic.w - int(c.crop[0]) - int(c.crop[2]), ch = pic.h - int(c.crop[1]) - int(c.crop[3]);
        TexRect src = sourceRectOf(16, 8, 16, 8, c.crop, c.flipH, c.flipV);
        Target t(cw, ch);
        drawQuad(tex.texture, Rect{0, 0, float(cw), float(ch)}, float(cw), float(ch), kDrawPremultiplied, 1.0f,
                 nullptr, &src);
        expectMatches(t.read(), cw, ch, [&](int x, int y) {
            int sx = c.flipH ? cw - 1 - x : x, sy = c.flipV ? ch - 1 - y : y;
            return pic.at(sx + int(c.crop[0]), sy + int(c.crop[1]));
        }, 0, "crop/flip");
    }
    // A left crop beyond the picture keeps one column; crops summing to 0
    // draw the whole picture.
    const float huge[4] = {100, 0, 0, 0};
    TexRect r = sourceRectOf(16, 8, 16, 8, huge, false, false);
    EXPECT_FLOAT_EQ(r.x, 15.0f / 16);
    EXPECT_FLOAT_EQ(r.w, 1.0f / 16);
}

FilterBlock blockFrom(const char* filtersJson) {
    DrawSettings d;
    applyDrawConfig(d, Json::parse(std::string(R"({"filters":)") + filtersJson + "}"));
    d.fx.texelW = 1.0f / 16;
    d.fx.texelH = 1.0f / 8;
    return d.fx;
}

TEST(GpuDevice, FiltersAndSharpenMatchTheReference) {
    ensureGpu();
    Picture pic = testPicture(16, 8);
    RenderTexture tex;
    ASSERT_TRUE(tex.uploadRgba(pic.rgba.data(), pic.w, pic.h));
    struct Case {
        const char* what;
        const char* filters;
        int mode;
    };
    const Case cases[] = {
        {"colour correction",
         R"([{"type":"color","params":{"gamma":0.5,"contrast":0.3,"brightness":0.05,"saturation":0.4,"opacity":0.8,"multiply":"#ffe0c0","add":"#101010"}}])",
         1},
        {"negative gamma", R"([{"type":"color","params":{"gamma":-1.5,"contrast":-0.5}}])", 2},
        {"hue rotation", R"([{"type":"color","params":{"hue":30,"saturation":-0.5}}])", 0},
        {"chroma key", R"([{"type":"chroma","params":{"similarity":300,"smoothness":100,"spill":150}}])", 1},
        {"colour key", R"([{"type":"colorkey","params":{"key":"#ff0000","similarity":100,"smoothness":200}}])", 2},
        {"luma key", R"([{"type":"luma","params":{"max":0.8,"min":0.2,"smooth":0.1}}])", 1},
        {"sharpen", R"([{"type":"sharpen","params":{"amount":0.5}}])", 2},
        {"sharpen then a chain",
         R"([{"type":"luma","params":{"max":0.9,"smooth":0.2}},{"type":"sharpen","params":{"amount":0.25}},{"type":"color","params":{"contrast":0.5}}])",
         0},
        {"stacked alpha with a key", R"([{"type":"colorkey","params":{"similarity":200}}])", 4},
    };
    for (const Case& c : cases) {
        FilterBlock fx = blockFrom(c.filters);
        int dh = c.mode == kDrawStackedAlpha ? pic.h / 2 : pic.h;
        fx.texelH = 1.0f / pic.h;
        Target t(pic.w, dh);
        drawFiltered(tex.texture, Rect{0, 0, float(pic.w), float(dh)}, float(pic.w), float(dh), c.mode, 0.9f, nullptr,
                     fx);
        expectMatches(t.read(), pic.w, dh, [&](int x, int y) { return filterReference(pic, c.mode, x, y, 0.9, fx); },
                      2, c.what);
    }
}

TEST(GpuDevice, IdentityFiltersDrawLikeThePlainQuad) {
    ensureGpu();
    Picture pic = testPicture(16, 8);
    RenderTexture tex;
    ASSERT_TRUE(tex.uploadRgba(pic.rgba.data(), pic.w, pic.h));
    Target plain(16, 8);
    drawQuad(tex.texture, Rect{0, 0, 16, 8}, 16, 8, kDrawStraightAlpha, 1.0f);
    auto want = plain.read();
    // No operations and no sharpen: exactly the plain quad. A colour
    // correction with every parameter neutral: the same within rounding.
    for (const char* filters : {"[]", R"([{"type":"color"}])"}) {
        Target t(16, 8);
        drawFiltered(tex.texture, Rect{0, 0, 16, 8}, 16, 8, kDrawStraightAlpha, 1.0f, nullptr, blockFrom(filters));
        auto got = t.read();
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1) << filters << " byte " << i;
    }
}

// Draws that map texels 1:1 at whole-pixel offsets sample the nearest
// texel: the same pixels as the bilinear draw, whole, cropped and mirrored,
// plain and filtered; anything scaled or off the pixel grid stays bilinear.
TEST(GpuDevice, ExactDrawsMatchTheBilinearOnes) {
    ensureGpu();
    Picture pic = testPicture(13, 7);
    RenderTexture tex;
    ASSERT_TRUE(tex.uploadRgba(pic.rgba.data(), pic.w, pic.h));
    struct Case {
        const char* name;
        float crop[4];
        bool flipH, flipV;
        float x, y;
    };
    const Case cases[] = {
        {"whole", {0, 0, 0, 0}, false, false, 3, 2},
        {"cropped", {2, 1, 3, 1}, false, false, 5, 4},
        {"mirrored", {0, 0, 0, 0}, true, false, 0, 0},
        {"cropped upside down", {1, 2, 0, 1}, true, true, 7, 9},
    };
    FilterBlock fx = blockFrom(R"([{"type":"color","params":{"contrast":0.3,"saturation":0.4}}])");
    fx.sharpen = 0.3f;
    fx.texelW = 1.0f / pic.w;
    fx.texelH = 1.0f / pic.h;
    for (const Case& c : cases) {
        TexRect src = sourceRectOf(13, 7, 13, 7, c.crop, c.flipH, c.flipV);
        Rect dst{c.x, c.y, 13 - c.crop[0] - c.crop[2], 7 - c.crop[1] - c.crop[3]};
        ASSERT_TRUE(drawsTexelsExactly(dst, &src, 13, 7)) << c.name;
        // Stacked alpha stretches each half over the rectangle: the flag
        // must not change its samples.
        for (int mode : {int(kDrawStraightAlpha), int(kDrawStackedAlpha)})
            for (bool filtered : {false, true}) {
                Target bilinear(24, 20), nearest(24, 20);
                for (bool exact : {false, true}) {
                    ASSERT_TRUE(beginPass(exact ? nearest.rt : bilinear.rt));
                    if (filtered)
                        drawFiltered(tex.texture, dst, 24, 20, mode, 1, &src, fx, exact);
                    else
                        drawQuad(tex.texture, dst, 24, 20, mode, 1, nullptr, &src, exact);
                }
                auto a = bilinear.read(), b = nearest.read();
                for (size_t i = 0; i < a.size(); ++i)
                    ASSERT_NEAR(a[i], b[i], 1) << c.name << " mode " << mode << (filtered ? " filtered" : "") << " byte " << i;
            }
    }
    const Rect at{3, 2, 13, 7};
    EXPECT_TRUE(drawsTexelsExactly(at, nullptr, 13, 7));
    EXPECT_FALSE(drawsTexelsExactly(Rect{3.5f, 2, 13, 7}, nullptr, 13, 7)) << "off the pixel grid";
    EXPECT_FALSE(drawsTexelsExactly(Rect{3, 2, 26, 14}, nullptr, 13, 7)) << "scaled";
    EXPECT_FALSE(drawsTexelsExactly(Rect{3, 2, 12, 7}, nullptr, 13, 7)) << "squeezed";
    TexRect halfTexel{0.5f / 13, 0, 12.0f / 13, 1};
    EXPECT_FALSE(drawsTexelsExactly(Rect{3, 2, 12, 7}, &halfTexel, 13, 7)) << "crop between texels";
    EXPECT_FALSE(drawsTexelsExactly(at, nullptr, 0, 0)) << "no picture";
}

TEST(GpuDevice, FilterProgramsAreCachedPerSignature) {
    ensureGpu();
    RenderTexture tex;
    Picture pic = testPicture(4, 4);
    ASSERT_TRUE(tex.uploadRgba(pic.rgba.data(), 4, 4));
    Target t(4, 4);
    FilterBlock a = blockFrom(R"([{"type":"luma","params":{"max":0.5}},{"type":"chroma"}])");
    drawFiltered(tex.texture, Rect{0, 0, 4, 4}, 4, 4, 1, 1, nullptr, a);
    int programs = filterProgramCount();
    // Other parameter values of the same chain reuse the program.
    FilterBlock b = blockFrom(R"([{"type":"luma","params":{"max":0.1,"min":0.05}},{"type":"chroma","params":{"key":"#0000ff"}}])");
    drawFiltered(tex.texture, Rect{0, 0, 4, 4}, 4, 4, 1, 1, nullptr, b);
    EXPECT_EQ(filterProgramCount(), programs);
    // Another order is another program.
    FilterBlock c = blockFrom(R"([{"type":"chroma"},{"type":"luma"}])");
    drawFiltered(tex.texture, Rect{0, 0, 4, 4}, 4, 4, 1, 1, nullptr, c);
    EXPECT_EQ(filterProgramCount(), programs + 1);
}

// BT.709 limited range of the canvas values, as code values.
std::array<double, 3> yuvOf(const Px& c) {
    return {255 * (0.0625 + 0.1826 * c[0] + 0.6142 * c[1] + 0.0620 * c[2]),
            255 * (0.5 - 0.1006 * c[0] - 0.3386 * c[1] + 0.4392 * c[2]),
            255 * (0.5 + 0.4392 * c[0] - 0.3989 * c[1] - 0.0403 * c[2])};
}

TEST(GpuDevice, Nv12ConversionOfKnownColours) {
    ensureGpu();
    struct Case {
        const char* name;
        uint8_t rgb[3];
        int y, u, v;
    };
    const Case cases[] = {
        {"black", {0, 0, 0}, 16, 128, 128},      {"white", {255, 255, 255}, 235, 128, 128},
        {"red", {255, 0, 0}, 63, 102, 240},      {"green", {0, 255, 0}, 173, 42, 26},
        {"blue", {0, 0, 255}, 32, 240, 118},     {"grey", {128, 128, 128}, 126, 128, 128},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> px(8 * 4 * 4);
        for (size_t i = 0; i < px.size(); i += 4) {
            std::copy(c.rgb, c.rgb + 3, &px[i]);
            px[i + 3] = 255;
        }
        RenderTexture src, luma, chroma;
        ASSERT_TRUE(src.uploadRgba(px.data(), 8, 4));
        ASSERT_TRUE(luma.create(8, 4, TextureFormat::R8, true));
        ASSERT_TRUE(chroma.create(4, 2, TextureFormat::Rg8, true));
        convertPlane(false, src.texture, luma, false);
        convertPlane(true, src.texture, chroma, false);
        std::vector<uint8_t> y(32), uv(16);
        ASSERT_TRUE(readTexturePixels(luma, y.data()));
        ASSERT_TRUE(readTexturePixels(chroma, uv.data()));
        EXPECT_NEAR(y[0], c.y, 1) << c.name;
        EXPECT_NEAR(uv[0], c.u, 1) << c.name;
        EXPECT_NEAR(uv[1], c.v, 1) << c.name;
    }
}

TEST(GpuDevice, Nv12PlanesMatchTheReferenceWithOneAndFourTaps) {
    ensureGpu();
    Picture pic = testPicture(32, 16);
    for (size_t i = 3; i < pic.rgba.size(); i += 4) pic.rgba[i] = 255;  // a canvas is opaque
    RenderTexture src;
    ASSERT_TRUE(src.uploadRgba(pic.rgba.data(), pic.w, pic.h));
    // Same size: luma per pixel, chroma the mean of each 2x2 block (the
    // bilinear sample at the block's centre).
    {
        RenderTexture luma, chroma;
        ASSERT_TRUE(luma.create(32, 16, TextureFormat::R8, true));
        ASSERT_TRUE(chroma.create(16, 8, TextureFormat::Rg8, true));
        EXPECT_FALSE(useFourTaps(32, 32, false));
        EXPECT_FALSE(useFourTaps(32, 16, true));
        convertPlane(false, src.texture, luma, false);
        convertPlane(true, src.texture, chroma, false);
        std::vector<uint8_t> y(32 * 16), uv(16 * 8 * 2);
        ASSERT_TRUE(readTexturePixels(luma, y.data()));
        ASSERT_TRUE(readTexturePixels(chroma, uv.data()));
        for (int j = 0; j < 16; ++j)
            for (int i = 0; i < 32; ++i)
                ASSERT_NEAR(y[j * 32 + i], std::lround(yuvOf(pic.at(i, j))[0]), 1) << i << "," << j;
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 16; ++i) {
                Px m{0, 0, 0, 0};
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        for (int c = 0; c < 3; ++c) m[c] += pic.at(2 * i + dx, 2 * j + dy)[c] / 4;
                auto e = yuvOf(m);
                ASSERT_NEAR(uv[(j * 16 + i) * 2], std::lround(e[1]), 1) << i << "," << j;
                ASSERT_NEAR(uv[(j * 16 + i) * 2 + 1], std::lround(e[2]), 1) << i << "," << j;
            }
    }
    // The packed targets (four luma values or two U,V pairs per RGBA pixel)
    // hold exactly the bytes of the planes, with one and four taps.
    for (bool half : {false, true}) {
        const int ow = half ? 16 : 32, oh = half ? 8 : 16;
        RenderTexture luma, chroma, lumaPacked, chromaPacked;
        ASSERT_TRUE(luma.create(ow, oh, TextureFormat::R8, true));
        ASSERT_TRUE(chroma.create(ow / 2, oh / 2, TextureFormat::Rg8, true));
        ASSERT_TRUE(lumaPacked.create(ow / 4, oh, TextureFormat::Bgra8, true));
        ASSERT_TRUE(chromaPacked.create(ow / 4, oh / 2, TextureFormat::Bgra8, true));
        convertPlane(false, src.texture, luma, half);
        convertPlane(true, src.texture, chroma, half);
        convertPlanePacked(false, src, lumaPacked, ow, oh, half);
        convertPlanePacked(true, src, chromaPacked, ow, oh, half);
        std::vector<uint8_t> y(ow * oh), uv(ow * oh / 2), yp(ow * oh), uvp(ow * oh / 2);
        ASSERT_TRUE(readTexturePixels(luma, y.data()));
        ASSERT_TRUE(readTexturePixels(chroma, uv.data()));
        ASSERT_TRUE(readTexturePixels(lumaPacked, yp.data()));
        ASSERT_TRUE(readTexturePixels(chromaPacked, uvp.data()));
        for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(yp[i], y[i], 1) << "luma byte " << i << " half " << half;
        for (size_t i = 0; i < uv.size(); ++i) ASSERT_NEAR(uvp[i], uv[i], 1) << "chroma byte " << i << " half " << half;
    }
    // Half size with four taps: each luma value is the mean of its 2x2 block.
    {
        RenderTexture luma;
        ASSERT_TRUE(luma.create(16, 8, TextureFormat::R8, true));
        EXPECT_TRUE(useFourTaps(32, 16, false));
        convertPlane(false, src.texture, luma, true);
        std::vector<uint8_t> y(16 * 8);
        ASSERT_TRUE(readTexturePixels(luma, y.data()));
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 16; ++i) {
                double m = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) m += yuvOf(pic.at(2 * i + dx, 2 * j + dy))[0] / 4;
                ASSERT_NEAR(y[j * 16 + i], std::lround(m), 1) << i << "," << j;
            }
    }
}

TEST(GpuDevice, FourTapRuleComparesWidthsOnly) {
    EXPECT_TRUE(useFourTaps(1920, 1280, false));
    EXPECT_TRUE(useFourTaps(1920, 640, true));
    EXPECT_FALSE(useFourTaps(1920, 1920, false));
    EXPECT_FALSE(useFourTaps(1920, 960, true));
    EXPECT_FALSE(useFourTaps(1920, 1910, false));  // 1910 is not below 0.99 x 1920 = 1900.8
    EXPECT_TRUE(useFourTaps(1920, 1900, false));
}

class ReadbackRing : public ::testing::TestWithParam<std::tuple<int, Nv12Path>> {};

// Output widths that are (64) and are not (66) multiples of 4 (the packed
// and the plain plane targets of the GPU path), on both NV12 paths.
TEST_P(ReadbackRing, HandsOutThePictureOfTwoFramesEarlier) {
    ensureGpu();
    const int W = std::get<0>(GetParam());
    CanvasConfig config;
    config.width = W;
    config.height = 32;
    config.outWidth = W;
    config.outHeight = 32;
    RenderTargets targets;
    ASSERT_TRUE(targets.create(config, std::get<1>(GetParam())));
    // Frame k fills the canvas with grey level 40 k.
    std::vector<Nv12Frame> got;
    std::vector<int64_t> stamps;
    for (int k = 0; k < 5; ++k) {
        ASSERT_TRUE(clearPass(targets.canvas));
        float g = 40 * k / 255.0f;
        const float color[4] = {g, g, g, 1};
        drawQuad(0, Rect{0, 0, float(W), 32}, float(W), 32, kDrawColorFill, 1, color);
        int64_t stamp = -1;
        got.push_back(targets.grabNv12(1000 + k, &stamp));
        stamps.push_back(stamp);
    }
    EXPECT_FALSE(got[0]);
    EXPECT_FALSE(got[1]);
    for (int k = 2; k < 5; ++k) {
        ASSERT_TRUE(got[k]) << k;
        ASSERT_EQ(got[k]->size(), static_cast<size_t>(W) * 32 * 3 / 2);
        EXPECT_EQ(stamps[k], 1000 + k - 2);
        double g = 40.0 * (k - 2) / 255.0;
        int wantY = static_cast<int>(std::lround(yuvOf({g, g, g, 1})[0]));
        EXPECT_NEAR((*got[k])[0], wantY, 1) << k;
        EXPECT_NEAR((*got[k])[W * 32 - 1], wantY, 1) << k;
        EXPECT_NEAR((*got[k])[W * 32], 128, 1) << k;
        EXPECT_NEAR(got[k]->back(), 128, 1) << k;
    }
}

std::string pathName(Nv12Path p) { return p == Nv12Path::Cpu ? "Cpu" : "Gpu"; }

INSTANTIATE_TEST_SUITE_P(GpuDevice, ReadbackRing,
                         ::testing::Combine(::testing::Values(64, 66), ::testing::Values(Nv12Path::Gpu, Nv12Path::Cpu)),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + pathName(std::get<1>(info.param));
                         });

class Nv12Paths : public ::testing::TestWithParam<Nv12Path> {};

// The pictures the outputs receive, against the reference maths: an opaque
// noise canvas (neighbours as different as they can be) at the output's own
// size (luma per pixel, chroma the mean of each 2x2 block) and at half size
// (luma the mean of each 2x2 block, chroma of each 4x4 block).
TEST_P(Nv12Paths, PicturesMatchTheReferenceAtTheCanvasSizeAndAtHalf) {
    ensureGpu();
    Picture pic = testPicture(72, 16);  // 72: four vector blocks and a tail on the CPU
    for (size_t i = 3; i < pic.rgba.size(); i += 4) pic.rgba[i] = 255;
    RenderTexture src;
    ASSERT_TRUE(src.uploadRgba(pic.rgba.data(), pic.w, pic.h));
    for (int div : {1, 2}) {
        SCOPED_TRACE("output 1/" + std::to_string(div));
        CanvasConfig config;
        config.width = pic.w;
        config.height = pic.h;
        config.outWidth = pic.w / div;
        config.outHeight = pic.h / div;
        const int ow = config.outWidth, oh = config.outHeight;
        RenderTargets targets;
        ASSERT_TRUE(targets.create(config, GetParam()));
        Nv12Frame frame;
        for (int k = 0; k < 3; ++k) {
            ASSERT_TRUE(clearPass(targets.canvas));
            drawQuad(src.texture, Rect{0, 0, float(pic.w), float(pic.h)}, float(pic.w), float(pic.h), kDrawOpaque, 1);
            int64_t stamp = 0;
            frame = targets.grabNv12(k, &stamp);
        }
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->size(), static_cast<size_t>(ow) * oh * 3 / 2);
        // The mean of the canvas block of n x n pixels at (x, y).
        auto mean = [&](int x, int y, int n) {
            Px m{0, 0, 0, 0};
            for (int dy = 0; dy < n; ++dy)
                for (int dx = 0; dx < n; ++dx)
                    for (int c = 0; c < 3; ++c) m[c] += pic.at(x + dx, y + dy)[c] / (n * n);
            return m;
        };
        for (int j = 0; j < oh; ++j)
            for (int i = 0; i < ow; ++i)
                ASSERT_NEAR((*frame)[j * ow + i], std::lround(yuvOf(mean(i * div, j * div, div))[0]), 1)
                    << i << "," << j;
        const uint8_t* uv = frame->data() + ow * oh;
        for (int j = 0; j < oh / 2; ++j)
            for (int i = 0; i < ow / 2; ++i) {
                auto e = yuvOf(mean(2 * i * div, 2 * j * div, 2 * div));
                ASSERT_NEAR(uv[j * ow + 2 * i], std::lround(e[1]), 1) << i << "," << j;
                ASSERT_NEAR(uv[j * ow + 2 * i + 1], std::lround(e[2]), 1) << i << "," << j;
            }
    }
}

// A smooth canvas sent out two thirds as large (as 1080p to 720p): every
// luma and chroma value is the gradient's value at the output sample's
// centre, through every band the helper threads scale and convert.
TEST_P(Nv12Paths, ASmoothCanvasScaledToTwoThirds) {
    ensureGpu();
    const int W = 96, H = 48, ow = 64, oh = 32;
    Picture pic{W, H, std::vector<uint8_t>(static_cast<size_t>(W) * H * 4)};
    // Linear in x and y: red 2.5 codes a pixel across, green 5 down.
    auto valueAt = [](double u, double v) {  // canvas coordinates, pixel centres at n + 0.5
        return Px{2.5 * (u - 0.5) / 255, 5.0 * (v - 0.5) / 255, 128.0 / 255, 1};
    };
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            Px c = valueAt(x + 0.5, y + 0.5);
            uint8_t* p = &pic.rgba[(static_cast<size_t>(y) * W + x) * 4];
            for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(std::lround(c[k] * 255));
        }
    RenderTexture src;
    ASSERT_TRUE(src.uploadRgba(pic.rgba.data(), W, H));
    CanvasConfig config;
    config.width = W;
    config.height = H;
    config.outWidth = ow;
    config.outHeight = oh;
    RenderTargets targets;
    ASSERT_TRUE(targets.create(config, GetParam()));
    Nv12Frame frame;
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(clearPass(targets.canvas));
        drawQuad(src.texture, Rect{0, 0, float(W), float(H)}, float(W), float(H), kDrawOpaque, 1);
        int64_t stamp = 0;
        frame = targets.grabNv12(k, &stamp);
    }
    ASSERT_TRUE(frame);
    const double sx = double(W) / ow, sy = double(H) / oh;
    // The outermost samples lean on the clamped edge; the inner ones are
    // exact on the GPU. libyuv's scaler (CPU path) rounds its step and
    // weights down: its samples lie up to half a canvas pixel before the
    // centres, a code or two on this steep gradient (2.5 codes a pixel).
    const double tol = GetParam() == Nv12Path::Cpu ? 3.0 : 1.5;
    for (int j = 1; j < oh - 1; ++j)
        for (int i = 1; i < ow - 1; ++i)
            ASSERT_NEAR((*frame)[j * ow + i], yuvOf(valueAt((i + 0.5) * sx, (j + 0.5) * sy))[0], tol) << i << "," << j;
    const uint8_t* uv = frame->data() + ow * oh;
    for (int j = 1; j < oh / 2 - 1; ++j)
        for (int i = 1; i < ow / 2 - 1; ++i) {
            auto e = yuvOf(valueAt((2 * i + 1) * sx, (2 * j + 1) * sy));
            ASSERT_NEAR(uv[j * ow + 2 * i], e[1], tol) << i << "," << j;
            ASSERT_NEAR(uv[j * ow + 2 * i + 1], e[2], tol) << i << "," << j;
        }
}

INSTANTIATE_TEST_SUITE_P(GpuDevice, Nv12Paths, ::testing::Values(Nv12Path::Gpu, Nv12Path::Cpu),
                         [](const auto& info) { return pathName(info.param); });

// Software renderers convert on the CPU, any other device on the GPU; the
// override of the tests wins, other values of it are ignored.
TEST(GpuDevice, Nv12PathByRenderer) {
    struct Case {
        const char* renderer;
        const char* choice;
        Nv12Path want;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", nullptr, Nv12Path::Cpu},
        {"softpipe", nullptr, Nv12Path::Cpu},
        {"Google SwiftShader", nullptr, Nv12Path::Cpu},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", nullptr, Nv12Path::Gpu},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", nullptr, Nv12Path::Gpu},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", "gpu", Nv12Path::Gpu},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "cpu", Nv12Path::Cpu},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", "GPU please", Nv12Path::Cpu},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "", Nv12Path::Gpu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseNv12Path(c.renderer, c.choice), c.want) << c.renderer << " / " << (c.choice ? c.choice : "-");
}

}  // namespace

namespace {

// A first picture is fitted into the canvas once, centred, for picture
// kinds only; colour, text and widgets keep their rectangles.
TEST(SourceTick, AutoFitPlacesTheFirstPictureOnce) {
    ensureGpu();
    CollectingEvents events;
    RecordingAudio audio;
    CanvasConfig canvas;  // 1280 x 720
    SourceServices services{events, canvas, audio};
    std::vector<uint8_t> px(320 * 480 * 4, 200);
    struct Case {
        const char* type;
        bool fits;
    };
    for (Case c : {Case{"media", true}, Case{"camera", true}, Case{"color", false}, Case{"text", false},
                   Case{"mivora-rank", false}}) {
        events.clear();
        Source s(services, "fit", c.type);
        s.rect = Rect{1, 2, 3, 4};
        ASSERT_TRUE(s.texture.uploadBgra(px.data(), 320, 480));
        s.autoFit = true;
        s.hasPicture = c.type != std::string("text");
        s.tick(0, 1);
        if (c.fits) {
            auto told = events.named("source.transform");
            ASSERT_EQ(told.size(), 1u) << c.type;
            EXPECT_EQ(told[0].get("x").asNumber(0), 400);
            EXPECT_TRUE(told[0].get("auto").asBool(false));
            // 320x480 into 1280x720: scale 1.5 by height, centred across.
            EXPECT_FLOAT_EQ(s.rect.x, 400) << c.type;
            EXPECT_FLOAT_EQ(s.rect.y, 0) << c.type;
            EXPECT_FLOAT_EQ(s.rect.w, 480) << c.type;
            EXPECT_FLOAT_EQ(s.rect.h, 720) << c.type;
            EXPECT_FALSE(s.autoFit);
            s.rect = Rect{1, 2, 3, 4};
            s.tick(0, 2);  // once only
            EXPECT_FLOAT_EQ(s.rect.x, 1) << c.type;
        } else if (c.type != std::string("text")) {
            EXPECT_FLOAT_EQ(s.rect.x, 1) << c.type;
            EXPECT_FLOAT_EQ(s.rect.w, 3) << c.type;
        }
    }
}

}  // namespace
