#include "compositor/gpu_device.h"

#include "common/log.h"
#include "compositor/fonts.h"
#include "compositor/gpu_shaders.h"
#include "core/control.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>

namespace {

struct EglState {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLConfig config = nullptr;
    std::string renderer;
    bool robust = false;
};

EglState egl;

bool hasExtension(const char* list, const char* name) {
    if (!list) return false;
    size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)); p += n)
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
    return false;
}

EGLDisplay openDisplay() {
    const char* clientExts = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    const char* display = std::getenv("DISPLAY");
    if (getPlatformDisplay) {
        if (display && *display && hasExtension(clientExts, "EGL_EXT_platform_x11")) {
            EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_X11_EXT, EGL_DEFAULT_DISPLAY, nullptr);
            if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
            logLine("gpu: X11 EGL display unavailable, trying surfaceless");
        }
        if (hasExtension(clientExts, "EGL_MESA_platform_surfaceless")) {
            EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
            if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
        }
    }
    EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
    return EGL_NO_DISPLAY;
}

// A linked program and the locations of the uniforms the draws set.
struct Program {
    GLuint id = 0;
    GLint dst = -1, src = -1, prm = -1, col = -1, fx = -1, tex = -1, step = -1;
};

// The device's GL objects. Made by initGpu; used on the render thread only.
struct Device {
    GLuint vertexShader = 0;
    Program quad[5];
    Program plane[2][2];   // [chroma][fourTap]
    Program packed[2][2];  // [chroma][fourTap]
    Program packedExactLuma;  // luma of a picture of the output's own size
    std::unordered_map<uint32_t, Program> filters;  // by FilterSignature::key
    GLuint vertexArray = 0;
    GLuint sampler = 0;
    PFNGLGETGRAPHICSRESETSTATUSKHRPROC resetStatus = nullptr;
    bool lost = false;
};

Device dev;

GLuint compileShader(GLenum kind, const std::string& text, const char* name) {
    GLuint sh = glCreateShader(kind);
    const char* src = text.c_str();
    glShaderSource(sh, 1, &src, nullptr);
    glCompileShader(sh);
    GLint ok = 0;
    glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char msg[1024] = {};
        glGetShaderInfoLog(sh, sizeof msg, nullptr, msg);
        logLine("shader %s failed: %s", name, msg);
        glDeleteShader(sh);
        return 0;
    }
    return sh;
}

bool linkProgram(const std::string& fragmentText, const char* name, Program* out) {
    GLuint fs = compileShader(GL_FRAGMENT_SHADER, fragmentText, name);
    if (!fs) return false;
    GLuint p = glCreateProgram();
    glAttachShader(p, dev.vertexShader);
    glAttachShader(p, fs);
    glLinkProgram(p);
    glDeleteShader(fs);  // stays alive while attached
    GLint ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        char msg[1024] = {};
        glGetProgramInfoLog(p, sizeof msg, nullptr, msg);
        logLine("shader %s failed: %s", name, msg);
        glDeleteProgram(p);
        return false;
    }
    out->id = p;
    out->dst = glGetUniformLocation(p, "uDst");
    out->src = glGetUniformLocation(p, "uSrc");
    out->prm = glGetUniformLocation(p, "uPrm");
    out->col = glGetUniformLocation(p, "uCol");
    out->fx = glGetUniformLocation(p, "uFx");
    out->tex = glGetUniformLocation(p, "uTex");
    out->step = glGetUniformLocation(p, "uStep");
    glUseProgram(p);
    if (out->tex >= 0) glUniform1i(out->tex, 0);
    glUseProgram(0);
    return true;
}

FilterSignature signatureOf(int mode, const FilterBlock& fx) {
    FilterSignature sig;
    sig.mode = mode;
    sig.sharpen = fx.sharpen > 0;
    sig.count = fx.count < 0 ? 0 : (fx.count > kMaxFilterOps ? kMaxFilterOps : fx.count);
    for (int i = 0; i < sig.count; ++i) {
        int type = static_cast<int>(fx.ops[i][0]);
        if (type == kFxColorCorrection && fx.ops[i][5] != 0.0f) type = FilterSignature::kHueRotation;
        sig.ops[i] = (type >= 1 && type <= 4) || type == FilterSignature::kHueRotation ? type : 0;
    }
    return sig;
}

// The program of a filter chain, generated and linked on first use. A chain
// whose program cannot be made falls back to the plain quad (logged once).
const Program* filterProgram(int mode, const FilterBlock& fx) {
    FilterSignature sig = signatureOf(mode, fx);
    uint32_t key = sig.key();
    auto it = dev.filters.find(key);
    if (it != dev.filters.end()) return it->second.id ? &it->second : nullptr;
    Program p;
    linkProgram(filterFragmentShader(sig), "psFx", &p);
    auto placed = dev.filters.emplace(key, p).first;
    return placed->second.id ? &placed->second : nullptr;
}

bool buildPrograms() {
    dev.vertexShader = compileShader(GL_VERTEX_SHADER, quadVertexShader(), "vs");
    if (!dev.vertexShader) return false;
    for (int mode = 0; mode < 5; ++mode)
        if (!linkProgram(quadFragmentShader(mode), "ps", &dev.quad[mode])) return false;
    if (!linkProgram(packedPlaneFragmentShader(false, false, true), "psY4", &dev.packedExactLuma)) return false;
    for (int chroma = 0; chroma < 2; ++chroma)
        for (int taps = 0; taps < 2; ++taps)
            if (!linkProgram(planeFragmentShader(chroma, taps), chroma ? "psUV" : "psY", &dev.plane[chroma][taps]) ||
                !linkProgram(packedPlaneFragmentShader(chroma, taps), chroma ? "psUV4" : "psY4",
                             &dev.packed[chroma][taps]))
                return false;
    // Every operation kind once, so a fault in the generator stops start-up
    // instead of a source's first filtered frame.
    FilterBlock all;
    all.count = 5;
    all.sharpen = 0.5f;
    const float types[5] = {kFxColorCorrection, kFxColorCorrection, kFxChromaKey, kFxColorKey, kFxLumaKey};
    for (int i = 0; i < 5; ++i) all.ops[i][0] = types[i];
    all.ops[1][5] = 10.0f;  // a hue rotation
    for (int mode : {0, 1, 2, 4})
        if (!filterProgram(mode, all)) return false;
    glGenVertexArrays(1, &dev.vertexArray);
    glGenSamplers(1, &dev.sampler);
    glSamplerParameteri(dev.sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(dev.sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(dev.sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(dev.sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(dev.sampler, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    return true;
}

void destroyPrograms() {
    for (Program& p : dev.quad) glDeleteProgram(p.id);
    for (auto& row : dev.plane)
        for (Program& p : row) glDeleteProgram(p.id);
    for (auto& row : dev.packed)
        for (Program& p : row) glDeleteProgram(p.id);
    glDeleteProgram(dev.packedExactLuma.id);
    for (auto& entry : dev.filters) glDeleteProgram(entry.second.id);
    if (dev.vertexShader) glDeleteShader(dev.vertexShader);
    if (dev.vertexArray) glDeleteVertexArrays(1, &dev.vertexArray);
    if (dev.sampler) glDeleteSamplers(1, &dev.sampler);
    dev = Device{};
}

void setQuadUniforms(const Program& p, const Rect& dst, float W, float H, const TexRect* src, float mode,
                     float opacity, float taps, const float* color) {
    // Clip space with +1 at the top, as the vertex shader expects.
    glUniform4f(p.dst, dst.x / W * 2 - 1, 1 - dst.y / H * 2, (dst.x + dst.w) / W * 2 - 1, 1 - (dst.y + dst.h) / H * 2);
    if (src)
        glUniform4f(p.src, src->x, src->y, src->x + src->w, src->y + src->h);
    else
        glUniform4f(p.src, 0, 0, 1, 1);
    if (p.prm >= 0) glUniform4f(p.prm, mode, opacity, taps, 0);
    if (p.col >= 0) {
        if (color)
            glUniform4f(p.col, color[0], color[1], color[2], color[3]);
        else
            glUniform4f(p.col, 0, 0, 0, 0);
    }
}

void bindTexture(GLuint texture) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
}

struct FormatInfo {
    GLenum internal, format;
    int bytes;
};

FormatInfo formatInfo(TextureFormat f) {
    switch (f) {
    case TextureFormat::R8: return {GL_R8, GL_RED, 1};
    case TextureFormat::Rg8: return {GL_RG8, GL_RG, 2};
    default: return {GL_RGBA8, GL_RGBA, 4};
    }
}

}  // namespace

namespace {

void chooseRasteriserThreads() {
    // llvmpipe's rasteriser threads: past about eight they cost more CPU
    // than they save time (measured with a busy 16-core machine), and the
    // encoders and the mixer need cores as well. A value given stays.
    if (std::getenv("LP_NUM_THREADS")) return;
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    setenv("LP_NUM_THREADS", std::to_string(n).c_str(), 0);
}

}  // namespace

bool initGpu(std::string* reason) {
    chooseRasteriserThreads();
    egl.display = openDisplay();
    if (egl.display == EGL_NO_DISPLAY) {
        *reason = "no EGL display";
        return false;
    }
    if (!eglBindAPI(EGL_OPENGL_ES_API)) {
        *reason = "EGL has no OpenGL ES";
        return false;
    }
    const EGLint configAttribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                                    EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
    EGLint count = 0;
    if (!eglChooseConfig(egl.display, configAttribs, &egl.config, 1, &count) || count < 1) egl.config = nullptr;
    const char* exts = eglQueryString(egl.display, EGL_EXTENSIONS);
    if (!egl.config && !hasExtension(exts, "EGL_KHR_no_config_context")) {
        *reason = "no GLES 3 EGL config";
        return false;
    }
    // A robust context reports GPU resets instead of failing silently.
    if (hasExtension(exts, "EGL_EXT_create_context_robustness")) {
        const EGLint robust[] = {EGL_CONTEXT_MAJOR_VERSION, 3,
                                 EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT, EGL_LOSE_CONTEXT_ON_RESET_EXT,
                                 EGL_CONTEXT_OPENGL_ROBUST_ACCESS_EXT, EGL_TRUE, EGL_NONE};
        egl.context = eglCreateContext(egl.display, egl.config, EGL_NO_CONTEXT, robust);
        egl.robust = egl.context != EGL_NO_CONTEXT;
    }
    if (egl.context == EGL_NO_CONTEXT) {
        const EGLint plain[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
        egl.context = eglCreateContext(egl.display, egl.config, EGL_NO_CONTEXT, plain);
    }
    if (egl.context == EGL_NO_CONTEXT) {
        *reason = "no GLES 3 context";
        return false;
    }
    if (!eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl.context)) {
        *reason = "GLES 3 context cannot be made current";
        return false;
    }
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    egl.renderer = renderer ? renderer : "unknown";
    logLine("gpu: %s (%s)%s", egl.renderer.c_str(), reinterpret_cast<const char*>(glGetString(GL_VERSION)),
            egl.robust ? " [robust]" : "");
    dev.resetStatus = reinterpret_cast<PFNGLGETGRAPHICSRESETSTATUSKHRPROC>(eglGetProcAddress("glGetGraphicsResetStatus"));
    if (!dev.resetStatus)
        dev.resetStatus =
            reinterpret_cast<PFNGLGETGRAPHICSRESETSTATUSKHRPROC>(eglGetProcAddress("glGetGraphicsResetStatusKHR"));
    if (!dev.resetStatus)
        dev.resetStatus =
            reinterpret_cast<PFNGLGETGRAPHICSRESETSTATUSKHRPROC>(eglGetProcAddress("glGetGraphicsResetStatusEXT"));
    if (!buildPrograms()) {
        *reason = "a built-in shader does not compile";
        destroyPrograms();
        eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        return false;
    }
    // The painting's fonts are part of the device, as its text factory is.
    loadPrivateFonts();
    logLine("GPU: %s", egl.renderer.c_str());
    eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    return true;
}

const std::string& adapterName() { return egl.renderer; }

bool gpuMakeCurrent() {
    return egl.context != EGL_NO_CONTEXT &&
           eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl.context) == EGL_TRUE;
}

void gpuReleaseCurrent() {
    if (egl.display != EGL_NO_DISPLAY) eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

void shutdownGpu() {
    if (egl.display == EGL_NO_DISPLAY) return;
    if (egl.context != EGL_NO_CONTEXT &&
        eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl.context) == EGL_TRUE)
        destroyPrograms();
    eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (egl.context != EGL_NO_CONTEXT) eglDestroyContext(egl.display, egl.context);
    eglTerminate(egl.display);
    egl = EglState{};
}

bool gpuCheckReset() {
    if (dev.lost) return true;
    if (!dev.resetStatus) return false;
    GLenum status = dev.resetStatus();
    if (status == GL_NO_ERROR) return false;
    const char* kind = status == GL_GUILTY_CONTEXT_RESET_KHR     ? "guilty"
                       : status == GL_INNOCENT_CONTEXT_RESET_KHR ? "innocent"
                                                                 : "unknown";
    dev.lost = true;
    logLine("gpu: device reset (%s context reset); drawing has stopped until the engine restarts", kind);
    emit(Json::object().set("ev", "gpu.reset").set("reason", kind));
    return true;
}

// RenderTexture ------------------------------------------------------------

RenderTexture::RenderTexture(RenderTexture&& o) noexcept { *this = std::move(o); }

RenderTexture& RenderTexture::operator=(RenderTexture&& o) noexcept {
    if (this != &o) {
        release();
        texture = std::exchange(o.texture, 0u);
        framebuffer = std::exchange(o.framebuffer, 0u);
        w = std::exchange(o.w, 0);
        h = std::exchange(o.h, 0);
        format = o.format;
        bgraSwizzle = std::exchange(o.bgraSwizzle, false);
    }
    return *this;
}

bool RenderTexture::create(int width, int height, TextureFormat fmt, bool renderTarget) {
    if (texture && w == width && h == height && format == fmt) return true;
    release();
    if (width <= 0 || height <= 0) return false;
    FormatInfo fi = formatInfo(fmt);
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexStorage2D(GL_TEXTURE_2D, 1, fi.internal, width, height);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glGetError() != GL_NO_ERROR) {
        release();
        return false;
    }
    if (renderTarget) {
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            release();
            return false;
        }
    }
    w = width;
    h = height;
    format = fmt;
    return true;
}

void RenderTexture::release() {
    if (framebuffer) glDeleteFramebuffers(1, &framebuffer);
    if (texture) glDeleteTextures(1, &texture);
    framebuffer = 0;
    texture = 0;
    w = h = 0;
    bgraSwizzle = false;
}

namespace {

bool uploadPixels(RenderTexture& t, const uint8_t* pixels, int width, int height, int strideBytes, bool bgra) {
    if (!pixels || !t.create(width, height, TextureFormat::Bgra8, false)) return false;
    glBindTexture(GL_TEXTURE_2D, t.texture);
    if (t.bgraSwizzle != bgra) {
        // BGRA bytes go up as RGBA (a BGRA upload costs 3x on llvmpipe) and
        // are read back in order through the swizzle.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, bgra ? GL_BLUE : GL_RED);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, bgra ? GL_RED : GL_BLUE);
        t.bgraSwizzle = bgra;
    }
    int rowPixels = strideBytes > 0 ? strideBytes / 4 : width;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowPixels == width ? 0 : rowPixels);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    return true;
}

}  // namespace

bool RenderTexture::uploadBgra(const uint8_t* pixels, int width, int height, int strideBytes) {
    return uploadPixels(*this, pixels, width, height, strideBytes, true);
}

bool RenderTexture::uploadRgba(const uint8_t* pixels, int width, int height, int strideBytes) {
    return uploadPixels(*this, pixels, width, height, strideBytes, false);
}

// Passes and draws ---------------------------------------------------------

bool beginPass(const RenderTexture& target) {
    if (!target.framebuffer) return false;
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    glViewport(0, 0, target.w, target.h);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_CULL_FACE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glBindVertexArray(dev.vertexArray);
    glBindSampler(0, dev.sampler);
    return true;
}

bool clearPass(const RenderTexture& target) {
    if (!beginPass(target)) return false;
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    return true;
}

void drawQuad(uint32_t texture, const Rect& dst, float W, float H, int mode, float opacity, const float* color,
              const TexRect* src) {
    if (mode < 0 || mode > 4 || W <= 0 || H <= 0) return;
    const Program& p = dev.quad[mode];
    glUseProgram(p.id);
    setQuadUniforms(p, dst, W, H, src, static_cast<float>(mode), opacity, 0, color);
    if (mode != kDrawColorFill) bindTexture(texture);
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
                  const FilterBlock& fx) {
    if (!fx.active() || mode == kDrawColorFill) {
        drawQuad(texture, dst, W, H, mode, opacity, nullptr, src);
        return;
    }
    if (mode < 0 || mode > 4 || W <= 0 || H <= 0) return;
    const Program* p = filterProgram(mode, fx);
    if (!p) {
        drawQuad(texture, dst, W, H, mode, opacity, nullptr, src);
        return;
    }
    float block[33][4] = {};
    block[0][0] = static_cast<float>(fx.count);
    block[0][1] = fx.texelW;
    block[0][2] = fx.texelH;
    block[0][3] = fx.sharpen;
    std::memcpy(&block[1][0], fx.ops, sizeof fx.ops);
    glUseProgram(p->id);
    glUniform4fv(p->fx, 33, &block[0][0]);
    setQuadUniforms(*p, dst, W, H, src, static_cast<float>(mode), opacity, 0, nullptr);
    bindTexture(texture);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void convertPlane(bool chroma, uint32_t sourceTexture, const RenderTexture& plane, bool fourTap, const float* clip,
                  int dw, int dh) {
    if (!beginPass(plane)) return;
    const Program& p = dev.plane[chroma ? 1 : 0][fourTap ? 1 : 0];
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
    const bool exact = !chroma && !fourTap && source.w == outW && source.h == outH;
    const Program& p = exact ? dev.packedExactLuma : dev.packed[chroma ? 1 : 0][fourTap ? 1 : 0];
    const uint32_t sourceTexture = source.texture;
    float destW = chroma ? static_cast<float>(outW / 2) : static_cast<float>(outW);
    float destH = chroma ? static_cast<float>(outH / 2) : static_cast<float>(outH);
    glUseProgram(p.id);
    glUniform4f(p.dst, -1, 1, 1, -1);
    glUniform4f(p.src, 0, 0, 1, 1);
    glUniform4f(p.col, 0.25f / destW, 0.25f / destH, 0, 0);
    glUniform4f(p.step, 1.0f / destW, 1.0f / destH, 0, 0);
    bindTexture(sourceTexture);
    glDisable(GL_BLEND);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

bool readTexturePixels(const RenderTexture& target, uint8_t* out) {
    if (!target.framebuffer || !out) return false;
    FormatInfo fi = formatInfo(target.format);
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, target.w, target.h, fi.format, GL_UNSIGNED_BYTE, out);
    return glGetError() == GL_NO_ERROR;
}

int filterProgramCount() { return static_cast<int>(dev.filters.size()); }
