// The EGL display and GLES 3 context of the engine, start-up and shut-down
// of the device, and the reset check.
#include "compositor/gpu_device.h"

#include "libs/protocol/engine_events.h"

#include "libs/common/log.h"
#include "compositor/fonts.h"
#include "compositor/gpu_programs.h"
#include "core/events.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>
#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Start-up state of the device, filled step by step by initGpu and put back to these defaults by
// shutdownGpu. The defaults double as "not there" marks: no display makes shutdownGpu a no-op, no
// context makes gpuMakeCurrent fail, and a zero visual refuses window surfaces.
struct EglState {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    // Null also when the context was made without a config; drawing into textures still works
    // then, but window surfaces are refused.
    EGLConfig config = nullptr;
    std::string renderer;
    Nv12Path nv12 = Nv12Path::Gpu;
    bool robust = false;
    PFNGLGETGRAPHICSRESETSTATUSKHRPROC resetStatus = nullptr;
    // Latched by gpuCheckReset, so a reset is reported once and stays in force until shutdownGpu.
    bool lost = false;
    bool x11 = false;  // the display is on the X11 platform: windows can be drawn into
    EGLint visualId = 0;
};

// Process-wide library state: EGL hands out one display per native display
// and process (eglTerminate ends it for every user), and the engine keeps
// one context on it; the render thread binds it, the others only read the
// fields set at start-up.
EglState egl;

// Matches whole names in a space-separated list, since one extension's name can be the start of
// another's: "EGL_EXT_platform_x11" is not found in "EGL_EXT_platform_x11_more", where '_' follows
// the match. A null list, which EGL returns when the query is unsupported, holds nothing.
bool hasExtension(const char* list, const char* name) {
    if (!list) return false;
    size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)); p += n)
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
    return false;
}

// Tries X11, then surfaceless, then EGL's default display, and returns the first that initialises.
// *x11 becomes true on the first path alone, so a default display is never used for windows.
EGLDisplay openDisplay(bool* x11) {
    *x11 = false;
    const char* clientExts = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    const char* display = std::getenv("DISPLAY");
    if (getPlatformDisplay) {
        if (display && *display && hasExtension(clientExts, "EGL_EXT_platform_x11")) {
            EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_X11_EXT, EGL_DEFAULT_DISPLAY, nullptr);
            if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) {
                *x11 = true;
                return d;
            }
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

void chooseRasteriserThreads() {
    // llvmpipe's rasteriser threads: past about eight they cost more CPU
    // than they save time (measured with a busy 16-core machine), and the
    // encoders and the mixer need cores as well. A value given stays.
    if (std::getenv("LP_NUM_THREADS")) return;
    // Half the hardware threads, kept within 2 to 8: 16 give 8, 6 give 3, and an unknown count (0)
    // gives 2.
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    setenv("LP_NUM_THREADS", std::to_string(n).c_str(), 0);
}

}  // namespace

// Leaves the context current on no thread, so the render thread can bind it with gpuMakeCurrent.
// On failure, whatever was already made stays in egl, where shutdownGpu can release it.
Result<> initGpu() {
    // Before the display is opened, because the software driver reads the variable when it starts.
    chooseRasteriserThreads();
    egl.display = openDisplay(&egl.x11);
    if (egl.display == EGL_NO_DISPLAY) {
        return Failure{"no EGL display", ""};
    }
    if (!eglBindAPI(EGL_OPENGL_ES_API)) {
        return Failure{"EGL has no OpenGL ES", ""};
    }
    // No surface type is named, so EGL's default applies and only window-capable configs match; a
    // surfaceless display may have none.
    const EGLint configAttribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                                    EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
    EGLint count = 0;
    // The call can succeed with zero matches, hence the check of count. Null then stands for "no
    // config" in eglCreateContext, which the extension tested below permits.
    if (!eglChooseConfig(egl.display, configAttribs, &egl.config, 1, &count) || count < 1) egl.config = nullptr;
    const char* exts = eglQueryString(egl.display, EGL_EXTENSIONS);
    if (!egl.config && !hasExtension(exts, "EGL_KHR_no_config_context")) {
        return Failure{"no GLES 3 EGL config", ""};
    }
    // Windows are made with the config's visual, so their surfaces match
    // the context's config.
    if (egl.x11 && egl.config) eglGetConfigAttrib(egl.display, egl.config, EGL_NATIVE_VISUAL_ID, &egl.visualId);
    // A robust context reports GPU resets instead of failing silently.
    if (hasExtension(exts, "EGL_EXT_create_context_robustness")) {
        const EGLint robust[] = {EGL_CONTEXT_MAJOR_VERSION, 3,
                                 EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT, EGL_LOSE_CONTEXT_ON_RESET_EXT,
                                 EGL_CONTEXT_OPENGL_ROBUST_ACCESS_EXT, EGL_TRUE, EGL_NONE};
        egl.context = eglCreateContext(egl.display, egl.config, EGL_NO_CONTEXT, robust);
        egl.robust = egl.context != EGL_NO_CONTEXT;
    }
    // Reached without the robustness extension, or when the driver refused the robust context.
    if (egl.context == EGL_NO_CONTEXT) {
        const EGLint plain[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
        egl.context = eglCreateContext(egl.display, egl.config, EGL_NO_CONTEXT, plain);
    }
    if (egl.context == EGL_NO_CONTEXT) {
        return Failure{"no GLES 3 context", ""};
    }
    if (!eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl.context)) {
        return Failure{"GLES 3 context cannot be made current", ""};
    }
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    egl.renderer = renderer ? renderer : "unknown";
    logLine("gpu: %s (%s)%s", egl.renderer.c_str(), reinterpret_cast<const char*>(glGetString(GL_VERSION)),
            egl.robust ? " [robust]" : "");
    // Needs the renderer string, which can be read only while the context is current.
    egl.nv12 = chooseNv12Path(egl.renderer, std::getenv("MIVORA_NV12_PATH"));
    logLine("gpu: NV12 pictures converted on the %s", egl.nv12 == Nv12Path::Cpu ? "CPU" : "GPU");
    // The same function under its core, KHR and EXT names; the first one found is kept. If none
    // is, gpuCheckReset never reports a reset.
    egl.resetStatus = reinterpret_cast<PFNGLGETGRAPHICSRESETSTATUSKHRPROC>(eglGetProcAddress("glGetGraphicsResetStatus"));
    if (!egl.resetStatus)
        egl.resetStatus =
            reinterpret_cast<PFNGLGETGRAPHICSRESETSTATUSKHRPROC>(eglGetProcAddress("glGetGraphicsResetStatusKHR"));
    if (!egl.resetStatus)
        egl.resetStatus =
            reinterpret_cast<PFNGLGETGRAPHICSRESETSTATUSKHRPROC>(eglGetProcAddress("glGetGraphicsResetStatusEXT"));
    // Programs that did compile are destroyed while the context is still current, as deleting GL
    // objects requires it.
    if (!buildPrograms()) {
        destroyPrograms();
        eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        return Failure{"a built-in shader does not compile", ""};
    }
    // The painting's fonts are part of the device, as its text factory is.
    loadPrivateFonts();
    logLine("GPU: %s", egl.renderer.c_str());
    // A context can be current on one thread at a time; kept here, it could not be bound by the
    // render thread.
    eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    return {};
}

const std::string& adapterName() { return egl.renderer; }

// An exact "cpu" or "gpu" wins; any other choice, or null, leaves it to the renderer's name.
// "llvmpipe (LLVM, 256 bits)" contains "llvmpipe" and gives Cpu, since a software renderer has no
// GPU to do the conversion.
Nv12Path chooseNv12Path(const std::string& renderer, const char* choice) {
    if (choice && std::strcmp(choice, "cpu") == 0) return Nv12Path::Cpu;
    if (choice && std::strcmp(choice, "gpu") == 0) return Nv12Path::Gpu;
    for (const char* software : {"llvmpipe", "softpipe", "SwiftShader"})
        if (renderer.find(software) != std::string::npos) return Nv12Path::Cpu;
    return Nv12Path::Gpu;
}

Nv12Path nv12Path() { return egl.nv12; }

bool gpuMakeCurrent() {
    return egl.context != EGL_NO_CONTEXT &&
           eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl.context) == EGL_TRUE;
}

void gpuReleaseCurrent() {
    if (egl.display != EGL_NO_DISPLAY) eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

// The render thread must have released the context first: while it is current elsewhere it cannot
// be bound here, and destroyPrograms is skipped. A second call returns at once, as the display is
// reset at the end.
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

unsigned long gpuWindowVisualId() { return static_cast<unsigned long>(egl.visualId); }

// The window must have been created with the visual from gpuWindowVisualId, or EGL rejects it as
// not matching the config.
Result<void*> gpuCreateWindowSurface(unsigned long window) {
    if (!egl.x11 || !egl.config || egl.visualId == 0) return Failure{"the EGL display cannot draw into X windows", ""};
    EGLSurface surface =
        eglCreateWindowSurface(egl.display, egl.config, static_cast<EGLNativeWindowType>(window), nullptr);
    if (surface == EGL_NO_SURFACE) {
        char text[64];
        std::snprintf(text, sizeof text, "eglCreateWindowSurface error 0x%x", eglGetError());
        return Failure{text, ""};
    }
    return surface;
}

void gpuDestroyWindowSurface(void* surface) {
    if (surface) eglDestroySurface(egl.display, static_cast<EGLSurface>(surface));
}

bool gpuBeginWindowFrame(void* surface) {
    if (!surface || eglMakeCurrent(egl.display, surface, surface, egl.context) != EGL_TRUE) return false;
    // Applies to the surface just bound, so it comes after eglMakeCurrent. At the default interval
    // of 1, the swap could hold the render thread until the monitor's next refresh.
    eglSwapInterval(egl.display, 0);
    return true;
}

// Call after a gpuBeginWindowFrame that returned true, on the same thread: the surface has to be
// bound for the swap. The context is rebound without a surface even when the swap fails.
bool gpuPresentWindowFrame(void* surface) {
    bool ok = eglSwapBuffers(egl.display, static_cast<EGLSurface>(surface)) == EGL_TRUE;
    // The render thread's other passes draw into textures and need no surface.
    eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl.context);
    return ok;
}

// Needs the context current on the calling thread. Returns true from the first reset onwards.
bool gpuCheckReset(EventSink& events) {
    if (egl.lost) return true;
    if (!egl.resetStatus) return false;
    GLenum status = egl.resetStatus();
    if (status == GL_NO_ERROR) return false;
    const char* kind = status == GL_GUILTY_CONTEXT_RESET_KHR     ? "guilty"
                       : status == GL_INNOCENT_CONTEXT_RESET_KHR ? "innocent"
                                                                 : "unknown";
    // Remembered because the driver may report GL_NO_ERROR again once the reset is over, while the
    // context and its objects remain lost.
    egl.lost = true;
    logLine("gpu: device reset (%s context reset); drawing has stopped until the engine restarts", kind);
    events.emit(Json::object().set("ev", engine_events::kGpuReset).set("reason", kind));
    return true;
}
