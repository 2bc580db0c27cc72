#include "compositor/commands.h"

#include "audio/audio_engine.h"
#include "common/clock.h"
#include "common/log.h"
#include "compositor/render_loop.h"
#include "compositor/render_targets.h"
#include "compositor/scene.h"
#include "core/control.h"
#include "core/test_mode.h"
#include "outputs/output.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

int evenDown(int v) { return v & ~1; }

bool outputRunning() {
    return (recordOutput && recordOutput->running.load()) || (streamOutput && streamOutput->running.load());
}

}  // namespace

void cmdSceneSet(const Json& cmd) {
    applyScene(cmd);
    reply(cmd, Json::object().set("ok", true));
}

void cmdSourceRect(const Json& cmd) {
    // "id" names the source, not the request: no reply.
    std::lock_guard<std::mutex> lock(stateMutex);
    Source* s = findSource(cmd.get("id").asString(""));
    if (!s) return;
    s->rect = readRect(cmd.get("rect"));
    syncPreviewLayers();
}

void cmdCanvasSet(const Json& cmd) {
    // Integer reads saturate (NaN gives the default), so no input can make a
    // garbage size.
    int w = evenDown(cmd.get("w").asInt(1280));
    int h = evenDown(cmd.get("h").asInt(720));
    int fps = cmd.get("fps").asInt(30);
    if (outputRunning()) {
        reply(cmd, Json::object().set("ok", false).set("error", "أوقف التسجيل والبث قبل تغيير الدقة."));
        return;
    }
    canvasConfig.width = evenDown(std::clamp(w, 320, 3840));
    canvasConfig.height = evenDown(std::clamp(h, 240, 3840));
    canvasConfig.fps.store(std::clamp(fps, 10, 60));
    // Captures and pages follow the canvas rate once they are part of the build.
    int outW = cmd.get("outW").asInt(canvasConfig.width);
    int outH = cmd.get("outH").asInt(canvasConfig.height);
    canvasConfig.outWidth = evenDown(outW > canvasConfig.width ? canvasConfig.width : std::max(outW, 160));
    canvasConfig.outHeight = evenDown(outH > canvasConfig.height ? canvasConfig.height : std::max(outH, 120));
    if (!createRenderTargets())
        logLine("gpu: render targets of %dx%d cannot be made", canvasConfig.width, canvasConfig.height);
    reply(cmd, Json::object()
                   .set("ok", true)
                   .set("w", canvasConfig.width)
                   .set("h", canvasConfig.height)
                   .set("outW", canvasConfig.outWidth)
                   .set("outH", canvasConfig.outHeight)
                   .set("fps", canvasConfig.fps.load()));
}

void cmdSnapshot(const Json& cmd) {
    // Ranking widgets and message cards are painted by the text painter,
    // which is not part of this build: those snapshots fail honestly.
    if (cmd.get("rank").isObject() || cmd.get("message").isObject() ||
        !cmd.get("sourceMessage").asString("").empty()) {
        reply(cmd, Json::object().set("ok", false).set("path", cmd.get("path")));
        return;
    }
    queueCanvasSnapshot(cmd);
}

void cmdDebugStall(const Json& cmd) {
    int ms = std::clamp(cmd.get("ms").asInt(0), 0, 5000);
    std::string thread = cmd.get("thread").asString("");
    if (!engineTestMode() || ms == 0) {
        reply(cmd, Json::object().set("ok", false));
        return;
    }
    logLine("debug.stall %s %d ms", thread.c_str(), ms);
    reply(cmd, Json::object().set("ok", true).set("atSample", AudioEngine::samplesAt(qpcNow())));
    if (thread == "render") {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (thread == "audio") {
        AudioEngine::requestStall(ms);
    } else if (thread == "encoder") {
        if (recordOutput && recordOutput->running.load()) recordOutput->freeze(ms);
        if (streamOutput && streamOutput->running.load()) streamOutput->freeze(ms);
    }
}

void cmdDebugEncodeFile(const Json& cmd) {
    // The native encoder needs an NV12 texture and the NVENC library; GLES
    // has no NV12 render target and the library is absent, so no file is
    // opened (an existing "out" is never truncated) and the bench fails.
    (void)cmd.get("w").asInt(0);
    if (!engineTestMode()) {
        reply(cmd, Json::object().set("ok", false).set("error", ""));
        return;
    }
    reply(cmd, Json::object().set("ok", false).set("error", "NVENC غير متاح على هذا الجهاز"));
}
