// The transition drawer: the outgoing scene (from its snapshots) and the
// incoming one are each drawn into a canvas-sized target, then combined into
// the canvas by the transition's type. The stinger (a video over the switch)
// is not part of this build: it switches as a cut.
#include "compositor/transition.h"

#include "common/clock.h"
#include "compositor/composition.h"
#include "compositor/transition_math.h"
#include "core/events.h"

bool transitionDrawable(const std::string& type) { return type != "cut" && type != "stinger"; }

double transitionProgress(double elapsedMs, double durationMs) {
    double f = durationMs > 0 ? elapsedMs / durationMs : 1;
    return f < 0 ? 0 : f > 1 ? 1 : f;
}

double transitionEase(double f) {
    if (f < 0.5) return 4 * f * f * f;
    double g = 2 - 2 * f;
    return 1 - g * g * g / 2;
}

void slideVector(const std::string& direction, int* l, int* m) {
    *l = -1;
    *m = 0;
    if (direction == "right") *l = 1, *m = 0;
    else if (direction == "up") *l = 0, *m = -1;
    else if (direction == "down") *l = 0, *m = 1;
}

TransitionLayers transitionLayers(const std::string& type, const std::string& direction, double f, float W, float H) {
    TransitionLayers t;
    if (type == "fade") {
        t.toOpacity = static_cast<float>(f);  // linear, not eased
        return t;
    }
    if (type == "fade-color") {
        t.showTo = f >= 0.5;
        t.showFrom = !t.showTo;
        t.colorOpacity = static_cast<float>(f < 0.5 ? 2 * f : 2 * (1 - f));
        return t;
    }
    // "slide" moves both scenes; any other type slides the new one in over
    // the still old one.
    const double e = transitionEase(f);
    int l = 0, m = 0;
    slideVector(direction, &l, &m);
    if (type == "slide") {
        t.from.x = static_cast<float>(l * e * W);
        t.from.y = static_cast<float>(m * e * H);
    }
    t.to.x = static_cast<float>(-l * (1 - e) * W);
    t.to.y = static_cast<float>(-m * (1 - e) * H);
    return t;
}

bool TransitionDrawer::draw(Scene& scene, const RenderTexture& canvas, int64_t due, EventSink& events) {
    SceneTransition& tr = *scene.transition;
    const int w = canvas.w, h = canvas.h;
    if (!from_.create(w, h, TextureFormat::Bgra8, true) || !to_.create(w, h, TextureFormat::Bgra8, true)) {
        scene.endTransition();
        release();
        return false;  // the caller composes the new scene
    }
    const float W = static_cast<float>(w), H = static_cast<float>(h);
    clearPass(from_);
    for (const SourceSnapshot& snap : tr.from)
        if (snap.visible) drawSource(*snap.source, snap.rect, snap.draw, W, H);
    clearPass(to_);
    for (const auto& s : scene.sources)
        if (s && s->visible) drawSource(*s, s->rect, s->draw, W, H);

    const double f = transitionProgress(ticksToMs(due - tr.startTicks), tr.durationMs);
    TransitionLayers layers = transitionLayers(tr.type, tr.direction, f, W, H);
    clearPass(canvas);
    const Rect from{layers.from.x, layers.from.y, W, H};
    const Rect to{layers.to.x, layers.to.y, W, H};
    if (layers.showFrom) drawQuad(from_.texture, from, W, H, kDrawOpaque, 1);
    if (layers.showTo) drawQuad(to_.texture, to, W, H, kDrawOpaque, layers.toOpacity);
    if (layers.colorOpacity > 0) {
        const float color[4] = {tr.fadeColor[0], tr.fadeColor[1], tr.fadeColor[2], 1};
        drawQuad(0, Rect{0, 0, W, H}, W, H, kDrawColorFill, layers.colorOpacity, color);
    }
    if (f >= 1) {
        // This frame already shows the finished state.
        scene.endTransition();
        release();
        events.emit(Json::object().set("ev", "transition.ended"));
    }
    return true;
}

void TransitionDrawer::release() {
    from_.release();
    to_.release();
}
