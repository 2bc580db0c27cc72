/*
 * Builds the GLSL ES 3.00 source of the engine's shaders as strings; it makes no GL calls itself.
 * One vertex shader places a four-corner strip, and the fragment shaders draw a picture, convert
 * it to a luma or chroma plane, or run a filter chain. Shared snippets for sampling are pasted in
 * front of each main function, so a snippet and its user must agree on the uniforms. The uniform
 * names must also match those linkProgram looks up. A filter chain is unrolled into straight code
 * from its signature, while its amounts are read from uFx at draw time.
 */
#include "compositor/gpu_shaders.h"

#include "libs/common/text.h"

namespace {

// The version directive has to open the source, so every shader starts with this text. Fragment
// shaders have no default float precision, hence the explicit one.
const char* kHeader = "#version 300 es\nprecision highp float;\nprecision highp int;\n";

// Base sample of a draw mode, without opacity.
std::string baseSampleFunction(int mode) {
    // Declares uTex itself, so a shader that includes this function must not declare it again.
    std::string s = "uniform sampler2D uTex;\nvec4 baseSample(vec2 uv) {\n";
    switch (mode) {
    case 0: s += "  return vec4(texture(uTex, uv).rgb, 1.0);\n"; break;
    case 1: s += "  vec4 c = texture(uTex, uv);\n  return vec4(c.rgb * c.a, c.a);\n"; break;
    case 4:
        // The picture's v range 0..1 maps to 0..0.5 for the colour and 0.5..1 for the alpha: v 0.5
        // reads the colour at 0.25 and the alpha at 0.75.
        s += "  vec3 rgb = texture(uTex, vec2(uv.x, uv.y * 0.5)).rgb;\n"
             "  float a = clamp(texture(uTex, vec2(uv.x, 0.5 + uv.y * 0.5)).g, 0.0, 1.0);\n"
             "  return vec4(rgb * a, a);\n";
        break;
    default: s += "  return texture(uTex, uv);\n"; break;
    }
    return s + "}\n";
}

}  // namespace

// Vertices 0 to 3 give t = (0,0), (1,0), (0,1) and (1,1), the order a triangle strip needs to
// cover the rectangle. t then picks between the two edges in uDst and in uSrc.
std::string quadVertexShader() {
    // Clip space follows the engine's convention (+1 at the top); negating y
    // puts the top at window row 0, which is memory row 0 of every target.
    return std::string(kHeader) +
           "uniform vec4 uDst;\n"
           "uniform vec4 uSrc;\n"
           "out vec2 vUv;\n"
           "void main() {\n"
           "  vec2 t = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));\n"
           "  vec2 p = vec2(mix(uDst.x, uDst.z, t.x), mix(uDst.y, uDst.w, t.y));\n"
           "  gl_Position = vec4(p.x, -p.y, 0.0, 1.0);\n"
           "  vUv = vec2(mix(uSrc.x, uSrc.z, t.x), mix(uSrc.y, uSrc.w, t.y));\n"
           "}\n";
}

std::string quadFragmentShader(int mode) {
    std::string s = std::string(kHeader) + "uniform vec4 uPrm;\nuniform vec4 uCol;\nin vec2 vUv;\nout vec4 oColor;\n";
    // The fill declares no sampler. The opacity scales all four channels, which keeps a
    // premultiplied colour premultiplied.
    if (mode == 3) return s + "void main() { oColor = uCol * uPrm.y; }\n";
    return s + baseSampleFunction(mode) + "void main() { oColor = baseSample(vUv) * uPrm.y; }\n";
}

namespace {

// The canvas value of one output position: one bilinear sample, or the mean
// of four a quarter destination texel (uCol.xy) from the centre, diagonally.
std::string outputSampleFunction(bool fourTap) {
    if (!fourTap) return "vec3 outputSample(vec2 uv) {\n  return texture(uTex, uv).rgb;\n}\n";
    // When halving, a quarter destination texel is half a source texel, so the four samples hit
    // the centres of the 2 x 2 source texels under the output and give their plain mean.
    return "vec3 outputSample(vec2 uv) {\n"
           "  vec2 q = uCol.xy;\n"
           "  return 0.25 * (texture(uTex, uv + vec2(-q.x, -q.y)).rgb + texture(uTex, uv + vec2(q.x, -q.y)).rgb +\n"
           "                 texture(uTex, uv + vec2(-q.x, q.y)).rgb + texture(uTex, uv + vec2(q.x, q.y)).rgb);\n"
           "}\n";
}

}  // namespace

// Black gives 0.0625, stored as 16, and white 0.0625 + 0.8588 = 0.9213, stored as 235. Each row of
// chroma weights sums to zero, so every grey gives 0.5 in both channels.
std::string planeFragmentShader(bool chroma, bool fourTap) {
    std::string s = std::string(kHeader) +
                    "uniform sampler2D uTex;\nuniform vec4 uCol;\nin vec2 vUv;\nout vec4 oColor;\n" +
                    outputSampleFunction(fourTap);
    // BT.709 limited range on the canvas values as they are.
    if (chroma)
        s += "void main() {\n  vec3 c = outputSample(vUv);\n"
             "  oColor = vec4(0.5 + dot(c, vec3(-0.1006, -0.3386, 0.4392)),\n"
             "                0.5 + dot(c, vec3(0.4392, -0.3989, -0.0403)), 0.0, 1.0);\n}\n";
    else
        s += "void main() {\n  vec3 c = outputSample(vUv);\n"
             "  oColor = vec4(0.0625 + dot(c, vec3(0.1826, 0.6142, 0.0620)), 0.0, 0.0, 1.0);\n}\n";
    return s;
}

// Each fragment computes the four bytes of one RGBA pixel. Luma fragment 2 starts at sample 8 and
// writes samples 8 to 11; chroma fragment 2 starts at 4 and writes U, V of samples 4 and 5.
// gl_FragCoord.y already lies at the row's centre, so it needs no added half. Since chroma is
// tested first, exact affects luma only.
std::string packedPlaneFragmentShader(bool chroma, bool fourTap, bool exact) {
    std::string s = std::string(kHeader) +
                    "uniform sampler2D uTex;\nuniform vec4 uCol;\nuniform vec4 uStep;\nout vec4 oColor;\n" +
                    outputSampleFunction(fourTap);
    // Window row j is memory row j, the top row of the plane first.
    if (chroma)
        s += "vec2 uvOf(vec3 c) {\n"
             "  return vec2(0.5 + dot(c, vec3(-0.1006, -0.3386, 0.4392)), 0.5 + dot(c, vec3(0.4392, -0.3989, -0.0403)));\n"
             "}\n"
             "void main() {\n"
             "  float first = floor(gl_FragCoord.x) * 2.0;\n"
             "  float v = gl_FragCoord.y * uStep.y;\n"
             "  vec2 a = uvOf(outputSample(vec2((first + 0.5) * uStep.x, v)));\n"
             "  vec2 b = uvOf(outputSample(vec2((first + 1.5) * uStep.x, v)));\n"
             "  oColor = vec4(a, b);\n}\n";
    else if (exact)
        // Output of the canvas's own size: the samples are whole texels.
        s += "float yOf(vec3 c) { return 0.0625 + dot(c, vec3(0.1826, 0.6142, 0.0620)); }\n"
             "void main() {\n"
             "  ivec2 p = ivec2(int(gl_FragCoord.x) * 4, int(gl_FragCoord.y));\n"
             "  oColor = vec4(yOf(texelFetch(uTex, p, 0).rgb), yOf(texelFetch(uTex, p + ivec2(1, 0), 0).rgb),\n"
             "                yOf(texelFetch(uTex, p + ivec2(2, 0), 0).rgb), yOf(texelFetch(uTex, p + ivec2(3, 0), 0).rgb));\n"
             "}\n";
    else
        s += "float yOf(vec3 c) { return 0.0625 + dot(c, vec3(0.1826, 0.6142, 0.0620)); }\n"
             "void main() {\n"
             "  float first = floor(gl_FragCoord.x) * 4.0;\n"
             "  float v = gl_FragCoord.y * uStep.y;\n"
             "  oColor = vec4(yOf(outputSample(vec2((first + 0.5) * uStep.x, v))),\n"
             "                yOf(outputSample(vec2((first + 1.5) * uStep.x, v))),\n"
             "                yOf(outputSample(vec2((first + 2.5) * uStep.x, v))),\n"
             "                yOf(outputSample(vec2((first + 3.5) * uStep.x, v))));\n}\n";
    return s;
}

// Bits 0 to 2 hold the mode, bit 3 sharpen, then three bits for each operation. Mode 2 with
// sharpen and operations 1 and 4 gives 2 + 8 + 16 + 512 = 538. The count is not stored: a chain
// ending in type 0 shares its key with the shorter chain, and both draw the same. A new operation
// type must fit in three bits.
uint32_t FilterSignature::key() const {
    uint32_t k = static_cast<uint32_t>(mode & 7) | (sharpen ? 8u : 0u);
    for (int i = 0; i < count && i < 8; ++i) k |= static_cast<uint32_t>(ops[i] & 7) << (4 + 3 * i);
    return k;
}

std::string filterFragmentShader(const FilterSignature& sig) {
    std::string s = std::string(kHeader) + "uniform vec4 uPrm;\nuniform vec4 uFx[33];\nin vec2 vUv;\nout vec4 oColor;\n" +
                    baseSampleFunction(sig.mode);
    s += "float luma709(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }\n";
    s += "void main() {\n  vec4 c = baseSample(vUv);\n";
    // Compares the pixel with its four neighbours before any operation runs. With s 0.5, a centre
    // of 0.6 and neighbours of 0.4 give 0.6 * 3 - 1.6 * 0.5 = 1.0, while a flat area keeps its
    // value.
    if (sig.sharpen)
        s += "  float s = uFx[0].w;\n  vec2 tx = uFx[0].yz;\n"
             "  vec4 n = baseSample(vUv + vec2(tx.x, 0.0)) + baseSample(vUv - vec2(tx.x, 0.0)) +\n"
             "           baseSample(vUv + vec2(0.0, tx.y)) + baseSample(vUv - vec2(0.0, tx.y));\n"
             "  c = clamp(c * (1.0 + 4.0 * s) - n * s, 0.0, 1.0);\n";
    // The operations work on straight colour, so the premultiplied sample is divided by its alpha.
    // Nearly transparent pixels become black instead of dividing by zero.
    s += "  float a = c.a;\n  vec3 rgb = a > 0.0001 ? c.rgb / a : vec3(0.0);\n";
    for (int k = 0; k < sig.count && k < 8; ++k) {
        std::string h = strPrintf("uFx[%d]", 1 + 4 * k);
        std::string p1 = strPrintf("uFx[%d]", 2 + 4 * k);
        std::string p2 = strPrintf("uFx[%d]", 3 + 4 * k);
        std::string p3 = strPrintf("uFx[%d]", 4 + 4 * k);
        // Each stage gets its own block, so that names such as l and d can be declared again by
        // the next one.
        s += "  {\n";
        switch (sig.ops[k]) {
        case 1:
        case FilterSignature::kHueRotation:
            // Gamma, contrast around 0.5, brightness, then saturation around the luma; zero is
            // neutral for each. A gamma value of 1 gives the exponent 0.5 and brightens, -1 gives
            // 2 and darkens. Negative colour is cut first because pow is undefined for it.
            s += "    float g = " + h + ".y;\n"
                 "    rgb = pow(max(rgb, vec3(0.0)), vec3(g >= 0.0 ? 1.0 / (1.0 + g) : 1.0 - g));\n"
                 "    rgb = (rgb - 0.5) * max(0.0, " + h + ".z + 1.0) + 0.5 + " + h + ".w;\n"
                 "    float l = luma709(rgb);\n"
                 "    rgb = l + (rgb - l) * (" + p1 + ".x + 1.0);\n";
            // Rotates the two colour-difference axes by an angle in degrees and leaves y, the
            // brightness part, as it is.
            if (sig.ops[k] == FilterSignature::kHueRotation)
                s += "    float y = dot(rgb, vec3(0.299, 0.587, 0.114));\n"
                     "    float i = dot(rgb, vec3(0.596, -0.274, -0.322));\n"
                     "    float q = dot(rgb, vec3(0.211, -0.523, 0.312));\n"
                     "    float th = radians(" + p1 + ".y);\n"
                     "    float i2 = i * cos(th) - q * sin(th);\n"
                     "    float q2 = i * sin(th) + q * cos(th);\n"
                     "    rgb = vec3(y + 0.956 * i2 + 0.621 * q2, y - 0.272 * i2 - 0.647 * q2, y - 1.106 * i2 + 1.703 * q2);\n";
            // The factors in p2 and the alpha factor in p1.z are neutral at 1, not 0: a block left
            // at zero makes the picture fully transparent.
            s += "    rgb = rgb * " + p2 + ".rgb + " + p3 + ".rgb;\n"
                 "    a = a * " + p1 + ".z * " + p2 + ".a;\n";
            break;
        case 2:
        case 3:
            // The chroma key measures distance in the colour-difference plane only, so light and
            // dark shades of the key colour lie close together. The colour key measures it in
            // plain RGB.
            if (sig.ops[k] == 2)
                s += "    vec2 px = vec2(dot(rgb, vec3(-0.1146, -0.3854, 0.5)), dot(rgb, vec3(0.5, -0.4542, -0.0458)));\n"
                     "    vec3 kc = " + p1 + ".rgb;\n"
                     "    vec2 kk = vec2(dot(kc, vec3(-0.1146, -0.3854, 0.5)), dot(kc, vec3(0.5, -0.4542, -0.0458)));\n"
                     "    float d = distance(px, kk);\n";
            else
                s += "    float d = distance(rgb, " + p1 + ".rgb);\n";
            // Alpha is 0 up to the threshold h.y and full from h.y + h.z. With 0.2 and 0.1, a
            // distance of 0.25 gives 0.5 to the power 1.5, about 0.35. The floor of 0.0001 turns a
            // zero width into a hard edge.
            s += "    float base = d - " + h + ".y;\n"
                 "    a = a * pow(clamp(base / max(" + h + ".z, 0.0001), 0.0, 1.0), 1.5);\n";
            // Pixels near the key colour are also pulled towards grey, so its tint fades from the
            // edges that remain.
            if (sig.ops[k] == 2)
                s += "    float sp = pow(clamp(base / max(" + h + ".w, 0.0001), 0.0, 1.0), 1.5);\n"
                     "    float l = luma709(rgb);\n"
                     "    rgb = l + (rgb - l) * sp;\n";
            break;
        case 4:
            // Keeps luma between h.z and h.y and fades outside that range over h.w. With an upper
            // limit of 0.8 and a width of 0.1, luma 0.85 keeps half its alpha.
            s += "    float l = luma709(rgb);\n"
                 "    float sm = max(" + h + ".w, 0.0001);\n"
                 "    a = a * clamp((" + h + ".y - l) / sm + 1.0, 0.0, 1.0) * clamp((l - " + h + ".z) / sm + 1.0, 0.0, 1.0);\n";
            break;
        default: break;
        }
        s += "  }\n";
    }
    // Multiplies by the final alpha, opacity included, because the draw blends premultiplied
    // colour.
    s += "  a = clamp(a, 0.0, 1.0) * uPrm.y;\n  oColor = vec4(clamp(rgb, 0.0, 1.0) * a, a);\n}\n";
    return s;
}
