#include "compositor/compositor.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "compositor/composition.h"
#include "compositor/message_card.h"
#include "compositor/rank_source.h"
#include "compositor/rank_widget.h"
#include "compositor/snapshot.h"
#include "core/events.h"

#include <algorithm>
#include <cmath>

namespace {

int evenDown(int v) { return v & ~1; }

// The side of a scratch picture: the number truncated toward zero, refused
// when it is not positive or beyond the largest texture side.
bool scratchSide(const Json& value, double fallback, int* out) {
    double v = std::trunc(value.asNumber(fallback));
    if (!(v >= 1) || v > kMaxTextureSide) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

Compositor::Compositor(EventSink& events, AudioClipPlayer& clips, AlertPlayerFactory players, AudioPushTarget* push,
                       PageService* pages)
    : events_(events),
      alerts_(events, clips, players),
      services_{events, canvas_, clips, &textPainter_, &preview_, &imageLoader_, &alerts_, players, push, pages},
      scene_(services_),
      previewWindow_([this](const PreviewPointerEvent& ev) { return preview_.handlePointer(ev); }),
      projector_(events) {}

bool Compositor::createTargets() {
    if (targets_.create(canvas_)) return true;
    logLine("gpu: render targets of %dx%d cannot be made", canvas_.width, canvas_.height);
    return false;
}

void Compositor::applyScene(const Json& cmd) { scene_.apply(cmd); }

void Compositor::reloadPage(const std::string& id) {
    std::lock_guard<std::mutex> lock(scene_.stateMutex);
    if (Source* s = scene_.find(id)) s->reload();
}

void Compositor::setSourceRect(const Json& cmd) {
    std::lock_guard<std::mutex> lock(scene_.stateMutex);
    Source* s = scene_.find(cmd.get("id").asString(""));
    if (!s) return;
    s->rect = readRect(cmd.get("rect"));
    scene_.syncPreviewLayers();
}

void Compositor::controlMedia(const Json& cmd) {
    std::lock_guard<std::mutex> lock(scene_.stateMutex);
    Source* s = scene_.find(cmd.get("id").asString(""));
    if (!s || s->type != "media") return;
    s->control(cmd.get("action").asString(""));
}

void Compositor::selectSource(const Json& cmd) { preview_.setSelected(cmd.get("id").asString("")); }

void Compositor::setPreviewRect(const Json& cmd) {
    preview_.setBounds(cmd.get("x").asInt(0), cmd.get("y").asInt(0), cmd.get("w").asInt(0), cmd.get("h").asInt(0));
}

void Compositor::configurePreview(const Json& cmd) {
    if (cmd.has("fps")) canvas_.previewFps.store(std::clamp(cmd.get("fps").asInt(30), 0, 60));
    if (cmd.has("visible")) preview_.visible.store(cmd.get("visible").asBool(true));
    applyPreviewVisibility();
}

void Compositor::applyPreviewVisibility() {
    preview_.setVisible(preview_.visible.load() && canvas_.previewFps.load() > 0);
}

void Compositor::installPreviewCallbacks() { preview_.setCallbacks(makePreviewCallbacks(scene_, probe_, events_)); }

Json Compositor::attachPreview(const Json& cmd) {
    // A child destroyed with its parent leaves nothing to draw on: the next
    // attach makes the window again instead of answering with a dead one.
    if (preview_.attached.load() && !previewWindow_.exists()) {
        preview_.attachWindow(nullptr);
        preview_.attached.store(false);
    }
    if (!preview_.attached.load()) {
        installPreviewCallbacks();
        const int64_t parent = cmd.get("parent").asInt64(0);
        // X window ids have 29 bits; a larger number would reach the server
        // cut to 32 bits and could name some other program's window.
        bool ok = false;
        if (parent < 0 || parent > 0x1FFFFFFF)
            logLine("preview: parent %lld is no X window id", static_cast<long long>(parent));
        else
            ok = previewWindow_.start(static_cast<unsigned long>(parent));
        if (ok) {
            preview_.attachWindow(&previewWindow_);
            preview_.attached.store(true);
        }
    }
    preview_.setBounds(cmd.get("x").asInt(0), cmd.get("y").asInt(0), cmd.get("w").asInt(640),
                       cmd.get("h").asInt(360));
    applyPreviewVisibility();
    return Json::object().set("ok", preview_.attached.load());
}

bool Compositor::previewRunning() const {
    return preview_.attached.load() && preview_.visible.load() && canvas_.previewFps.load() > 0;
}

bool Compositor::presentPreview() {
    std::lock_guard<std::mutex> lock(scene_.stateMutex);
    // Message cards are shown over their sources in the preview only.
    std::vector<PreviewOverlay> overlays;
    for (const MessageCardOverlay& card : visibleMessageCards(scene_)) overlays.push_back({card.rect, card.texture});
    return preview_.present(targets_.canvas, canvas_.width, canvas_.height, overlays);
}

void Compositor::setSourceMessage(const Json& cmd) { ::setSourceMessage(scene_, cmd); }

void Compositor::setRankData(const Json& cmd) { ::setRankData(scene_, cmd, monotonicTicks()); }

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
    preview_.setCanvasSize(canvas_.width, canvas_.height);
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
    const auto answer = [&](bool ok) {
        events_.reply(cmd, Json::object().set("ok", ok).set("path", cmd.get("path")));
    };
    // The path comes from the UI as it is: only an absolute path that does
    // not climb out of the folder it names is written.
    const std::string path = cmd.get("path").asString("");
    if (!isPlainAbsolutePath(path)) {
        logLine("snapshot: refused path %s", cmd.get("path").dump().c_str());
        answer(false);
        return;
    }
    const Json& rank = cmd.get("rank");
    const Json& message = cmd.get("message");
    if (rank.isObject() || message.isObject()) {
        // Painted on the spot into a scratch picture of the asked size.
        int w = 0, h = 0;
        if (!scratchSide(cmd.get("w"), rank.isObject() ? 520 : 640, &w) || !scratchSide(cmd.get("h"), 360, &h)) {
            logLine("snapshot: %s: no picture of w %s, h %s", path.c_str(), cmd.get("w").dump().c_str(),
                    cmd.get("h").dump().c_str());
            answer(false);
            return;
        }
        TextureCanvas scratch;
        Result<> saved = rank.isObject() ? paintRankWidget(scratch, w, h, readRankData(rank), 1.0)
                                         : paintMessageCard(scratch, w, h, message.get("title").asString(""),
                                                            message.get("subtitle").asString(""), true);
        if (saved) saved = saveCanvasPng(scratch, path);
        if (!saved) logLine("snapshot: %s: %s", path.c_str(), saved.failure().reason.c_str());
        answer(saved.ok());
        return;
    }
    // A source's card and the canvas are saved after the next tick, so
    // they hold every command that came before.
    pendingSnapshots_.push_back(cmd);
}

void Compositor::renderFrame(int64_t due, uint32_t frame, bool canvasWanted) {
    bool picturesPending;
    {
        std::lock_guard<std::mutex> lock(scene_.stateMutex);
        // The preview's pixel hit tests see the pictures of the last frame
        // shown.
        probe_.serve(scene_);
        scene_.tick(due, frame);
        bool drawn = scene_.transition && transitions_.draw(scene_, targets_.canvas, due, events_);
        if (!drawn) {
            if (!scene_.transition) transitions_.release();
            // A snapshot of a source's card alone does not read the canvas.
            const bool canvasSnapshot =
                std::any_of(pendingSnapshots_.begin(), pendingSnapshots_.end(),
                            [](const Json& cmd) { return cmd.get("sourceMessage").asString("").empty(); });
            if (canvasWanted || canvasSnapshot) composeCanvas(scene_, targets_.canvas);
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
        std::string card = cmd.get("sourceMessage").asString("");
        Result<> saved;
        if (card.empty()) {
            saved = saveTexturePng(targets_.canvas, path);
        } else {
            // Only this thread writes the scene and its cards: read without
            // the lock, so the preview is not held up by the encoding.
            const Source* s = scene_.find(card);
            if (s && s->messageShown && s->messageTexture.exists())
                saved = saveTexturePng(s->messageTexture, path);
            else
                saved = Failure{"no card shown on source " + card, ""};
        }
        if (!saved) logLine("snapshot: %s: %s", path.c_str(), saved.failure().reason.c_str());
        events_.reply(cmd, Json::object().set("ok", saved.ok()).set("path", cmd.get("path")));
    }
    pendingSnapshots_.clear();
}

void Compositor::presentProjector() { projector_.render(targets_.canvas.texture, canvas_.width, canvas_.height); }

void Compositor::checkGpuReset() { gpuCheckReset(events_); }

void Compositor::shutDown() {
    // The preview's window thread may wait in a hit test for this thread:
    // the probe lets it go before the thread is joined.
    probe_.close();
    preview_.attachWindow(nullptr);
    preview_.attached.store(false);
    previewWindow_.shutDown();
    projector_.close();
    {
        std::lock_guard<std::mutex> lock(scene_.stateMutex);
        scene_.release();
    }
    transitions_.release();
    vcam_.release();
    for (const Json& cmd : pendingSnapshots_)
        events_.reply(cmd, Json::object().set("ok", false).set("path", cmd.get("path")));
    pendingSnapshots_.clear();
    snapshotWaits_ = 0;
    targets_.release();
}
