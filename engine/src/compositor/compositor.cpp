#include "compositor/compositor.h"

#include "common/log.h"
#include "common/paths.h"
#include "compositor/composition.h"
#include "compositor/snapshot.h"
#include "core/events.h"

#include <algorithm>

namespace {

int evenDown(int v) { return v & ~1; }

}  // namespace

Compositor::Compositor(EventSink& events, AudioClipPlayer& clips)
    : events_(events), services_{events, canvas_, clips, &textPainter_}, scene_(services_), projector_(events) {}

bool Compositor::createTargets() {
    if (targets_.create(canvas_)) return true;
    logLine("gpu: render targets of %dx%d cannot be made", canvas_.width, canvas_.height);
    return false;
}

void Compositor::applyScene(const Json& cmd) { scene_.apply(cmd); }

void Compositor::setSourceRect(const Json& cmd) {
    std::lock_guard<std::mutex> lock(scene_.stateMutex);
    Source* s = scene_.find(cmd.get("id").asString(""));
    if (!s) return;
    s->rect = readRect(cmd.get("rect"));
    syncPreviewLayers();
}

Json Compositor::setCanvas(const Json& cmd) {
    // Integer reads saturate (NaN gives the default), so no input can make a
    // garbage size.
    int w = evenDown(cmd.get("w").asInt(1280));
    int h = evenDown(cmd.get("h").asInt(720));
    int fps = cmd.get("fps").asInt(30);
    canvas_.width = evenDown(std::clamp(w, 320, 3840));
    canvas_.height = evenDown(std::clamp(h, 240, 3840));
    canvas_.fps.store(std::clamp(fps, 10, 60));
    // Captures and pages follow the canvas rate once they are part of the build.
    int outW = cmd.get("outW").asInt(canvas_.width);
    int outH = cmd.get("outH").asInt(canvas_.height);
    canvas_.outWidth = evenDown(outW > canvas_.width ? canvas_.width : std::max(outW, 160));
    canvas_.outHeight = evenDown(outH > canvas_.height ? canvas_.height : std::max(outH, 120));
    createTargets();
    return Json::object()
        .set("ok", true)
        .set("w", canvas_.width)
        .set("h", canvas_.height)
        .set("outW", canvas_.outWidth)
        .set("outH", canvas_.outHeight)
        .set("fps", canvas_.fps.load());
}

void Compositor::snapshot(const Json& cmd) {
    // Ranking widgets and message cards are painted by the text painter,
    // which is not part of this build: those snapshots fail honestly.
    if (cmd.get("rank").isObject() || cmd.get("message").isObject() ||
        !cmd.get("sourceMessage").asString("").empty()) {
        events_.reply(cmd, Json::object().set("ok", false).set("path", cmd.get("path")));
        return;
    }
    // The path comes from the UI as it is: only an absolute path that does
    // not climb out of the folder it names is written.
    if (!isPlainAbsolutePath(cmd.get("path").asString(""))) {
        logLine("snapshot: refused path %s", cmd.get("path").dump().c_str());
        events_.reply(cmd, Json::object().set("ok", false).set("path", cmd.get("path")));
        return;
    }
    pendingSnapshots_.push_back(cmd);
}

void Compositor::renderFrame(int64_t due, uint32_t frame, bool canvasWanted) {
    bool picturesPending;
    {
        std::lock_guard<std::mutex> lock(scene_.stateMutex);
        scene_.tick(due, frame);
        bool drawn = scene_.transition && transitions_.draw(scene_, targets_.canvas, due, events_);
        if (!drawn) {
            if (!scene_.transition) transitions_.release();
            if (canvasWanted || !pendingSnapshots_.empty()) composeCanvas(scene_, targets_.canvas);
        }
        picturesPending = scene_.picturesPending();
    }
    if (pendingSnapshots_.empty()) return;
    // Texts are painted beside the render thread: a snapshot waits for the
    // pictures its commands asked for, but a text changed on every frame
    // does not hold it for more than a second.
    if (picturesPending && ++snapshotWaits_ < canvas_.fps.load()) return;
    snapshotWaits_ = 0;
    answerSnapshots();
}

void Compositor::answerSnapshots() {
    for (const Json& cmd : pendingSnapshots_) {
        std::string path = cmd.get("path").asString("");
        std::string reason;
        bool ok = saveTexturePng(targets_.canvas, path, &reason);
        if (!ok) logLine("snapshot: %s: %s", path.c_str(), reason.c_str());
        events_.reply(cmd, Json::object().set("ok", ok).set("path", cmd.get("path")));
    }
    pendingSnapshots_.clear();
}

void Compositor::presentProjector() { projector_.render(targets_.canvas.texture, canvas_.width, canvas_.height); }

void Compositor::checkGpuReset() { gpuCheckReset(events_); }

void Compositor::shutDown() {
    projector_.close();
    {
        std::lock_guard<std::mutex> lock(scene_.stateMutex);
        scene_.release();
    }
    transitions_.release();
    for (const Json& cmd : pendingSnapshots_)
        events_.reply(cmd, Json::object().set("ok", false).set("path", cmd.get("path")));
    pendingSnapshots_.clear();
    snapshotWaits_ = 0;
    targets_.release();
}
