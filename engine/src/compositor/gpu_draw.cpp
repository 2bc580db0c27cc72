// Passes, quads, filtered quads and the NV12 plane conversions.
#include "compositor/gpu_device.h"
#include "compositor/gpu_programs.h"

#include <GLES3/gl3.h>
#include <cmath>
#include <cstring>

namespace {

// Turns the pixel rectangle into left, top, right and bottom edges in clip space. On a 1920 wide
// target, x 480 and w 960 give 480 / 1920 * 2 - 1 = -0.5 and 1440 / 1920 * 2 - 1 = 0.5. The
// program must already be in use, because glUniform writes to the current one, and W and H must
// not be zero.
void setQuadUniforms(const Program& p, const Rect& dst, float W, float H, const TexRect* src, float mode,
                     float opacity, float taps, const float* color) {
    // Clip space with +1 at the top, as the vertex shader expects.
    glUniform4f(p.dst, dst.x / W * 2 - 1, 1 - dst.y / H * 2, (dst.x + dst.w) / W * 2 - 1, 1 - (dst.y + dst.h) / H * 2);
    // The source also goes up as two edges, so a mirrored source needs no special case: x 1 with w
    // -1 gives the edges 1 and 0, and the interpolation runs backwards.
    if (src)
        glUniform4f(p.src, src->x, src->y, src->x + src->w, src->y + src->h);
    else
        glUniform4f(p.src, 0, 0, 1, 1);
    // The location is -1 when the linked program does not use the uniform, as with the colour in
    // the modes that sample a texture.
    if (p.prm >= 0) glUniform4f(p.prm, mode, opacity, taps, 0);
    if (p.col >= 0) {
        if (color)
            glUniform4f(p.col, color[0], color[1], color[2], color[3]);
        else
            glUniform4f(p.col, 0, 0, 0, 0);
    }
}

// A bound sampler object overrides the filter and wrap settings stored in the texture itself. Unit
// 0 is the one linkProgram assigns to uTex.
void bindTexture(GLuint texture, bool nearest = false) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glBindSampler(0, nearest ? gpuPrograms.nearestSampler : gpuPrograms.sampler);
}

// Within a thousandth of a whole number.
bool whole(float v) { return std::fabs(v - std::round(v)) < 1e-3f; }

}  // namespace

bool beginPass(const RenderTexture& target) {
    if (!target.framebuffer) return false;
    beginFramebufferPass(target.framebuffer, target.w, target.h);
    return true;
}

// Sets the state the draws take for granted. Blending is left out because each draw sets it for
// itself.
void beginFramebufferPass(uint32_t framebuffer, int w, int h) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glViewport(0, 0, w, h);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_CULL_FACE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glBindVertexArray(gpuPrograms.vertexArray);
    glBindSampler(0, gpuPrograms.sampler);
}

bool clearPass(const RenderTexture& target) {
    if (!beginPass(target)) return false;
    // glClear obeys the colour mask and the scissor test, so it has to follow beginPass, which
    // resets both.
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    return true;
}

bool drawsTexelsExactly(const Rect& dst, const TexRect* src, int texW, int texH) {
    const TexRect whole01;
    const TexRect& s = src ? *src : whole01;
    const float tw = static_cast<float>(texW), th = static_cast<float>(texH);
    return texW > 0 && texH > 0 && whole(dst.x) && whole(dst.y) && whole(s.x * tw) && whole(s.y * th) &&
           std::fabs(std::fabs(s.w) * tw - dst.w) < 1e-3f && std::fabs(std::fabs(s.h) * th - dst.h) < 1e-3f;
}

void drawQuad(uint32_t texture, const Rect& dst, float W, float H, int mode, float opacity, const float* color,
              const TexRect* src, bool exact) {
    // Keeps the index inside the five quad programs and the divisions by the target size defined.
    if (mode < 0 || mode > 4 || W <= 0 || H <= 0) return;
    const Program& p = gpuPrograms.quad[mode];
    glUseProgram(p.id);
    setQuadUniforms(p, dst, W, H, src, static_cast<float>(mode), opacity, 0, color);
    // Stacked alpha reads each half of the picture stretched to the whole
    // rectangle: its samples are never texel centres.
    if (mode != kDrawColorFill) bindTexture(texture, exact && mode != kDrawStackedAlpha);
    // A draw whose every pixel has alpha 1 gives the same result without
    // blending, and llvmpipe then skips reading the target.
    bool opaque = opacity >= 1.0f && (mode == kDrawOpaque || (mode == kDrawColorFill && color && color[3] >= 1.0f));
    if (opaque) {
        glDisable(GL_BLEND);
    } else {
        glEnable(GL_BLEND);
        glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    }
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void drawFiltered(uint32_t texture, const Rect& dst, float W, float H, int mode, float opacity, const TexRect* src,
                  const FilterBlock& fx, bool exact) {
    // A colour fill takes this way too, since it has no texture to filter. No colour is handed on,
    // so zeros are blended and the target keeps its pixels.
    if (!fx.active() || mode == kDrawColorFill) {
        drawQuad(texture, dst, W, H, mode, opacity, nullptr, src, exact);
        return;
    }
    if (mode < 0 || mode > 4 || W <= 0 || H <= 0) return;
    // May compile and link on the first draw of a new chain. If that fails the picture is still
    // drawn, only unfiltered.
    const Program* p = filterProgram(mode, fx);
    if (!p) {
        drawQuad(texture, dst, W, H, mode, opacity, nullptr, src, exact);
        return;
    }
    // One head row and 8 operations of four rows make 33. Operation k starts at row 1 + 4k, the
    // index the generated shader uses.
    float block[33][4] = {};
    block[0][0] = static_cast<float>(fx.count);
    block[0][1] = fx.texelW;
    block[0][2] = fx.texelH;
    block[0][3] = fx.sharpen;
    std::memcpy(&block[1][0], fx.ops, sizeof fx.ops);
    glUseProgram(p->id);
    glUniform4fv(p->fx, 33, &block[0][0]);
    setQuadUniforms(*p, dst, W, H, src, static_cast<float>(mode), opacity, 0, nullptr);
    bindTexture(texture, exact && mode != kDrawStackedAlpha);
    // Blending stays on even for mode 0, since a key or an alpha factor in the chain can make an
    // opaque picture transparent.
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void convertPlane(bool chroma, uint32_t sourceTexture, const RenderTexture& plane, bool fourTap, const float* clip,
                  int dw, int dh) {
    if (!beginPass(plane)) return;
    const Program& p = gpuPrograms.plane[chroma ? 1 : 0][fourTap ? 1 : 0];
    // With a clip the caller's size counts, since the sample offsets below divide by it; dw and dh
    // must then be positive.
    float destW = clip ? static_cast<float>(dw) : static_cast<float>(plane.w);
    float destH = clip ? static_cast<float>(dh) : static_cast<float>(plane.h);
    glUseProgram(p.id);
    if (clip)
        glUniform4f(p.dst, clip[0], clip[1], clip[2], clip[3]);
    else
        glUniform4f(p.dst, -1, 1, 1, -1);
    glUniform4f(p.src, 0, 0, 1, 1);
    glUniform4f(p.col, 0.25f / destW, 0.25f / destH, 0, 0);
    bindTexture(sourceTexture);
    glDisable(GL_BLEND);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void convertPlanePacked(bool chroma, const RenderTexture& source, const RenderTexture& packed, int outW, int outH,
                        bool fourTap) {
    if (!beginPass(packed) || outW <= 0 || outH <= 0) return;
    // Only at equal size does each luma sample fall on one texel, which lets the program fetch
    // texels directly without filtering.
    const bool exact = !chroma && !fourTap && source.w == outW && source.h == outH;
    const Program& p = exact ? gpuPrograms.packedExactLuma : gpuPrograms.packed[chroma ? 1 : 0][fourTap ? 1 : 0];
    const uint32_t sourceTexture = source.texture;
    // Counts plane samples, not target pixels: 1920 x 1080 chroma has 960 x 540 samples, packed in
    // pairs into 480 x 540 pixels.
    float destW = chroma ? static_cast<float>(outW / 2) : static_cast<float>(outW);
    float destH = chroma ? static_cast<float>(outH / 2) : static_cast<float>(outH);
    glUseProgram(p.id);
    glUniform4f(p.dst, -1, 1, 1, -1);
    glUniform4f(p.src, 0, 0, 1, 1);
    glUniform4f(p.col, 0.25f / destW, 0.25f / destH, 0, 0);
    glUniform4f(p.step, 1.0f / destW, 1.0f / destH, 0, 0);
    bindTexture(sourceTexture);
    // The fourth channel holds a plane byte here, not an alpha. Blending would mix the old target
    // into the result by that value.
    glDisable(GL_BLEND);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}


