// The transition drawer: the outgoing scene (from its snapshots) and the
// incoming one are each drawn into a canvas-sized target, then combined into
// the canvas by the transition's type; a stinger plays a video over the
// switch instead.
#include "compositor/transition.h"

#include "libs/protocol/engine_events.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "compositor/composition.h"
#include "compositor/transition_math.h"
#include "core/events.h"
#include "libs/seams/audio_services.h"

#include <algorithm>

namespace {

constexpr int64_t kStingerEndHold = 400000;  // the last picture stays 40 ms (100 ns units)
constexpr double kStingerOverrunMs = 3000;    // a stalled decoder ends this long after the duration

}  // namespace

// Unknown type names count as drawable too, and transitionLayers gives them the slide-over.
bool transitionDrawable(const std::string& type) { return type != "cut"; }

double transitionProgress(double elapsedMs, double durationMs) {
    // A duration of zero or less counts as finished, so such a transition ends on its first drawn
    // frame. A frame due before the start gives a negative ratio, held at 0 below.
    double f = durationMs > 0 ? elapsedMs / durationMs : 1;
    return f < 0 ? 0 : f > 1 ? 1 : f;
}

double transitionEase(double f) {
    // Both halves meet at 0.5 when f is 0.5, so the movement has no jump. For example, 0.25 gives
    // 0.0625 and 0.75 gives 0.9375.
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
        // The scenes swap at f = 0.5, exactly when the colour reaches full opacity and hides the
        // change. At 0.25 the old scene lies under the colour at 0.5, at 0.75 the new one does.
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
    // The incoming scene starts one full canvas away and ends at 0. For "slide" to the right with
    // W = 1920 and f = 0.25, e is 0.0625: the old scene is at 120 and the new one at -1800, so its
    // right edge touches the old one's left edge.
    t.to.x = static_cast<float>(-l * (1 - e) * W);
    t.to.y = static_cast<float>(-m * (1 - e) * H);
    return t;
}

// Both scenes are rendered into their own targets before the branch, because the stinger path
// picks between the same two pictures.
bool TransitionDrawer::draw(Scene& scene, const RenderTexture& canvas, int64_t due, EventSink& events) {
    SceneTransition& tr = *scene.transition;
    const int w = canvas.w, h = canvas.h;
    // The canvas is still untouched here, so on false the caller can compose the new scene from
    // scratch.
    if (!from_.create(w, h, TextureFormat::Bgra8, true) || !to_.create(w, h, TextureFormat::Bgra8, true)) {
        scene.endTransition();
        release();
        return false;  // the caller composes the new scene
    }
    const float W = static_cast<float>(w), H = static_cast<float>(h);
    clearPass(from_);
    // The rectangle and draw settings come from the snapshot, not the source, so the outgoing
    // scene keeps its layout even where the new scene uses the same source differently.
    for (const SourceSnapshot& snap : tr.from)
        if (snap.visible) drawSource(*snap.source, snap.rect, snap.draw, W, H);
    clearPass(to_);
    for (const auto& s : scene.sources)
        if (s && s->visible) drawSource(*s, s->rect, s->draw, W, H);

    if (tr.stinger) return drawStinger(scene, canvas, due, events);

    const double f = transitionProgress(ticksToMs(due - tr.startTicks), tr.durationMs);
    TransitionLayers layers = transitionLayers(tr.type, tr.direction, f, W, H);
    clearPass(canvas);
    const Rect from{layers.from.x, layers.from.y, W, H};
    const Rect to{layers.to.x, layers.to.y, W, H};
    // The outgoing scene is drawn at full opacity and the incoming one over it, so a fade at 0.3
    // shows the old scene through the new one rather than the cleared canvas.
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
        events.emit(Json::object().set("ev", engine_events::kTransitionEnded));
    }
    return true;
}

// Runs in two phases: until st.started is set the outgoing scene is shown and no video is drawn;
// after that, time is counted from st.startTime. It returns true in every case, since the canvas
// always receives a scene.
bool TransitionDrawer::drawStinger(Scene& scene, const RenderTexture& canvas, int64_t due, EventSink& events) {
    SceneTransition::Stinger& st = *scene.transition->stinger;
    AlertPlayer* player = st.player.get();
    const float W = static_cast<float>(canvas.w), H = static_cast<float>(canvas.h);
    const Rect full{0, 0, W, H};
    clearPass(canvas);
    if (!st.started) {
        if (!player || player->failed() || due > st.readyDeadline) {
            // Too late or broken: the switch becomes a cut, without an event.
            logLine("stinger not ready (%s): cut", player ? player->error().c_str() : "");
            scene.endTransition();
            // The targets belong to the drawer and outlive endTransition, but release must wait
            // until this draw has used the texture.
            drawQuad(to_.texture, full, W, H, kDrawOpaque, 1);
            release();
            return true;
        }
        if (player->ready()) {
            st.started = true;
            // The picture clock and the sound both start from this frame's due time, which keeps
            // them together.
            st.startTime = due;
            if (std::shared_ptr<const PcmClip> clip = player->sound())
                scene.services().clips.playClip(std::move(clip), due, 1.0f, "__transition", st.channel);
        }
    }
    const double elapsed = st.started ? ticksToMs(due - st.startTime) : 0;
    // The outgoing scene stays on screen while the stinger loads.
    const bool switched = st.started && elapsed >= st.pointMs;
    drawQuad(switched ? to_.texture : from_.texture, full, W, H, kDrawOpaque, 1);
    if (!st.started) return true;

    // Milliseconds become 100 ns units, so 40 ms is 400000.
    const int64_t at = static_cast<int64_t>(elapsed * 10000.0);
    if (player->popDueFrames(at, st.frame)) {
        const VideoFrame& f = st.frame;
        // The buffer must hold four bytes per pixel, or the upload would read past its end.
        // Widening before the multiplication avoids int overflow.
        const bool sane = f.width > 0 && f.height > 0 &&
                          f.pixels.size() >= static_cast<size_t>(f.width) * static_cast<size_t>(f.height) * 4;
        if (!sane || !st.picture.uploadBgra(f.pixels.data(), f.width, f.height))
            logLine("stinger: a picture of %dx%d cannot be shown", f.width, f.height);
        // The stamp moves on even for a picture that could not be shown, so the end hold still
        // counts from the last one taken.
        st.stamp = f.stamp;
    }
    if (st.picture.exists()) {
        const float pw = static_cast<float>(st.picture.w);
        // With alpha, the texture stacks two halves of equal size, so a 1920x2160 picture is
        // fitted as 1920x1080.
        const float ph = static_cast<float>(st.alpha ? st.picture.h / 2 : st.picture.h);
        if (pw > 0 && ph > 0)
            drawQuad(st.picture.texture, fitRect(pw, ph, full), W, H, st.alpha ? kDrawStackedAlpha : kDrawOpaque, 1);
    }
    // If the last stamp is at 2 s, a finished player ends on the first frame past 2.04 s. The
    // overrun limit covers a player that never reports finishing: a duration of 2000 ms ends after
    // 5000 ms at the latest. The player is reached through scene.transition, so all this is read
    // before endTransition.
    const bool over = player->failed() || (player->finished() && at > st.stamp + kStingerEndHold) ||
                      elapsed > player->durationMs() + kStingerOverrunMs;
    if (over) {
        scene.endTransition();
        release();
        events.emit(Json::object().set("ev", engine_events::kTransitionEnded));
    }
    return true;
}

void TransitionDrawer::release() {
    from_.release();
    to_.release();
}
