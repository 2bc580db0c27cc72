// The built-in programs, the filter programs generated per chain signature
// and cached, and the fixed sampler and vertex array.
#include "compositor/gpu_programs.h"

#include "libs/common/log.h"
#include "compositor/gpu_shaders.h"

#include <string>

// Process-wide with the one GL context of gpu_device.cpp whose objects they
// are; used by the render thread (the thread the context is bound to) only.
GpuPrograms gpuPrograms;

namespace {

// Returns 0 on failure, after logging the driver's message, cut to fit the buffer. The caller owns
// the shader it gets.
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

// Links a fragment shader with the one shared vertex shader, which must be compiled before. On
// failure out is left untouched, so a fresh Program keeps id 0, the mark filterProgram tests for.
bool linkProgram(const std::string& fragmentText, const char* name, Program* out) {
    GLuint fs = compileShader(GL_FRAGMENT_SHADER, fragmentText, name);
    if (!fs) return false;
    GLuint p = glCreateProgram();
    glAttachShader(p, gpuPrograms.vertexShader);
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
    // A sampler's unit is stored in the program, so setting it once is enough. Afterwards no
    // program is current, so a draw must call glUseProgram after fetching a filter program, as
    // drawFiltered does.
    glUseProgram(p);
    if (out->tex >= 0) glUniform1i(out->tex, 0);
    glUseProgram(0);
    return true;
}

// Keeps only what changes the shader's text. Amounts travel as uniforms, so changing one needs no
// new program unless sharpen or the hue angle switches between zero and non-zero.
FilterSignature signatureOf(int mode, const FilterBlock& fx) {
    FilterSignature sig;
    sig.mode = mode;
    sig.sharpen = fx.sharpen > 0;
    sig.count = fx.count < 0 ? 0 : (fx.count > kMaxFilterOps ? kMaxFilterOps : fx.count);
    for (int i = 0; i < sig.count; ++i) {
        int type = static_cast<int>(fx.ops[i][0]);
        // Element 5 is the second value of p1, the hue angle. The rotation code is generated only
        // when it is not zero.
        if (type == kFxColorCorrection && fx.ops[i][5] != 0.0f) type = FilterSignature::kHueRotation;
        // An unknown type becomes 0, a stage without effect, and keeps its place so that later
        // operations still read their own uniform rows.
        sig.ops[i] = (type >= 1 && type <= 4) || type == FilterSignature::kHueRotation ? type : 0;
    }
    return sig;
}

}  // namespace

// Looks the chain up by its key and builds it on a miss. The pointer stays valid while other
// programs are added, since an unordered_map does not move its elements, but not beyond
// destroyPrograms.
const Program* filterProgram(int mode, const FilterBlock& fx) {
    FilterSignature sig = signatureOf(mode, fx);
    uint32_t key = sig.key();
    auto it = gpuPrograms.filters.find(key);
    // A chain that failed stays in the map with id 0, so it is not compiled and logged again on
    // every frame.
    if (it != gpuPrograms.filters.end()) return it->second.id ? &it->second : nullptr;
    Program p;
    linkProgram(filterFragmentShader(sig), "psFx", &p);
    auto placed = gpuPrograms.filters.emplace(key, p).first;
    return placed->second.id ? &placed->second : nullptr;
}

// Needs the context current. The vertex shader comes first because every link attaches it. A false
// return leaves the objects made so far in gpuPrograms, where destroyPrograms finds them.
bool buildPrograms() {
    gpuPrograms.vertexShader = compileShader(GL_VERTEX_SHADER, quadVertexShader(), "vs");
    if (!gpuPrograms.vertexShader) return false;
    for (int mode = 0; mode < 5; ++mode)
        if (!linkProgram(quadFragmentShader(mode), "ps", &gpuPrograms.quad[mode])) return false;
    if (!linkProgram(packedPlaneFragmentShader(false, false, true), "psY4", &gpuPrograms.packedExactLuma)) return false;
    for (int chroma = 0; chroma < 2; ++chroma)
        for (int taps = 0; taps < 2; ++taps)
            if (!linkProgram(planeFragmentShader(chroma, taps), chroma ? "psUV" : "psY", &gpuPrograms.plane[chroma][taps]) ||
                !linkProgram(packedPlaneFragmentShader(chroma, taps), chroma ? "psUV4" : "psY4",
                             &gpuPrograms.packed[chroma][taps]))
                return false;
    // Every operation kind once, so a fault in the generator stops start-up
    // instead of a source's first filtered frame.
    FilterBlock all;
    all.count = 5;
    all.sharpen = 0.5f;
    const float types[5] = {kFxColorCorrection, kFxColorCorrection, kFxChromaKey, kFxColorKey, kFxLumaKey};
    for (int i = 0; i < 5; ++i) all.ops[i][0] = types[i];
    // Turns the second colour correction into the hue variant, so both forms of that operation are
    // compiled.
    all.ops[1][5] = 10.0f;  // a hue rotation
    // Mode 3 is missing because drawFiltered sends fills to drawQuad. These four programs stay
    // cached and count in filterProgramCount.
    for (int mode : {0, 1, 2, 4})
        if (!filterProgram(mode, all)) return false;
    // Carries no attributes or buffers: the vertex shader works out the corners from gl_VertexID.
    glGenVertexArrays(1, &gpuPrograms.vertexArray);
    glGenSamplers(1, &gpuPrograms.sampler);
    glSamplerParameteri(gpuPrograms.sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(gpuPrograms.sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Clamping matters for samples beyond the edge, such as the sharpen neighbours: they repeat
    // the border texel instead of wrapping to the opposite side.
    glSamplerParameteri(gpuPrograms.sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(gpuPrograms.sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(gpuPrograms.sampler, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glGenSamplers(1, &gpuPrograms.nearestSampler);
    glSamplerParameteri(gpuPrograms.nearestSampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glSamplerParameteri(gpuPrograms.nearestSampler, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glSamplerParameteri(gpuPrograms.nearestSampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(gpuPrograms.nearestSampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(gpuPrograms.nearestSampler, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    return true;
}

// Needs the context current. It also works after a partial build, because glDeleteProgram ignores
// id 0.
void destroyPrograms() {
    for (Program& p : gpuPrograms.quad) glDeleteProgram(p.id);
    for (auto& row : gpuPrograms.plane)
        for (Program& p : row) glDeleteProgram(p.id);
    for (auto& row : gpuPrograms.packed)
        for (Program& p : row) glDeleteProgram(p.id);
    glDeleteProgram(gpuPrograms.packedExactLuma.id);
    for (auto& entry : gpuPrograms.filters) glDeleteProgram(entry.second.id);
    if (gpuPrograms.vertexShader) glDeleteShader(gpuPrograms.vertexShader);
    if (gpuPrograms.vertexArray) glDeleteVertexArrays(1, &gpuPrograms.vertexArray);
    if (gpuPrograms.sampler) glDeleteSamplers(1, &gpuPrograms.sampler);
    if (gpuPrograms.nearestSampler) glDeleteSamplers(1, &gpuPrograms.nearestSampler);
    gpuPrograms.nearestSampler = 0;
    // Forgets the deleted names and empties the filter cache, so that no stale program is found
    // later.
    gpuPrograms = GpuPrograms{};
}

// Counts cache entries, including chains whose program could not be made.
int filterProgramCount() { return static_cast<int>(gpuPrograms.filters.size()); }
