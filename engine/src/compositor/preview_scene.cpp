/*
 * Connects the preview's gestures to the scene: callbacks look up a source by id under stateMutex,
 * change its rectangle or crop, and report finished gestures as events. A hit test is settled from
 * the source's state where possible; otherwise the window thread queues a question in PixelProbe
 * and sleeps until the render thread has read the texels in serve. Since serve runs with
 * stateMutex held, the asking thread must not hold it while waiting. Doubtful cases, such as a
 * timeout or a failed read, count as hits.
 */
#include "compositor/preview_scene.h"

#include "libs/protocol/engine_events.h"

#include "compositor/preview_gestures.h"
#include "core/events.h"

#include <GLES3/gl3.h>
#include <algorithm>
#include <cmath>

namespace {

float clampF(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// Clamps before the cast, because converting a float beyond the range of int is undefined.
int truncClamp(float v, int lo, int hi) { return static_cast<int>(clampF(v, static_cast<float>(lo), static_cast<float>(hi))); }

// Types whose picture may have see-through parts; the others are hit anywhere in their rectangle.
bool needsPixelTest(const std::string& type) {
    return type == "browser" || type == "image" || type == "media" || type == "text" || type == "mivora-rank";
}

}  // namespace

// Maps the point into the visible part of the texture and widens it by the tolerance. A 200 x 100
// texture drawn uncropped at (0, 0) as 400 x 200, with point (100, 50) and t 9, gives centre (50,
// 25), radius 4.5 and the box [45, 55) x [20, 30).
PixelBox hitTestBox(int texW, int texH, const DrawSettings& draw, const Rect& rect, float x, float y, float t) {
    PixelBox box;
    // Written as !(w >= 1) so that a NaN size is refused too; the box returned is empty.
    if (texW <= 0 || texH <= 0 || !(rect.w >= 1) || !(rect.h >= 1)) return box;
    const float TW = static_cast<float>(texW), TH = static_cast<float>(texH);
    // Pages scale their crop by the page-to-texture ratio; no kind of this
    // build has a page, so both are 1.
    const float sx = 1, sy = 1;
    // At least one texel stays visible, even when the crops add up to more than the texture.
    const float VW = std::max(TW - sx * draw.crop[0] - sx * draw.crop[2], 1.0f);
    const float VH = std::max(TH - sy * draw.crop[1] - sy * draw.crop[3], 1.0f);
    float u = (x - rect.x) / rect.w, v = (y - rect.y) / rect.h;
    // Mirrored before the crop is added, since the crop is counted from the sides of the unflipped
    // texture.
    if (draw.flipH) u = 1 - u;
    if (draw.flipV) v = 1 - v;
    const float PX = VW * u + sx * draw.crop[0], PY = VH * v + sy * draw.crop[1];
    const float RX = clampF(VW * t / rect.w, 1, 80), RY = clampF(VH * t / rect.h, 1, 80);
    // The differing limits keep at least one texel in the box: a point far to the left gives [0,
    // 1), one far to the right [texW - 1, texW).
    box.left = truncClamp(PX - RX, 0, texW - 1);
    box.top = truncClamp(PY - RY, 0, texH - 1);
    box.right = truncClamp(PX + RX + 1, 1, texW);
    box.bottom = truncClamp(PY + RY + 1, 1, texH);
    return box;
}

// PixelProbe --------------------------------------------------------------

bool PixelProbe::ask(const std::string& id, float x, float y, float t, std::chrono::milliseconds timeout) {
    // Shared with the queue, so the render thread can still write the answer after this call has
    // timed out and returned.
    auto q = std::make_shared<Question>();
    q->id = id;
    q->x = x;
    q->y = y;
    q->t = t;
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return true;
    pending_.push_back(q);
    // The wait releases mutex_ so that serve can answer. The predicate is needed because
    // notify_all wakes every asker, whoever's question was answered; on a timeout hit still has
    // its initial true.
    answered_.wait_for(lock, timeout, [&] { return q->answered; });
    // An unanswered question stays queued and is answered into the void.
    return q->hit;
}

void PixelProbe::serve(Scene& scene) {
    std::vector<std::shared_ptr<Question>> questions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.empty()) return;
        // Taking the whole queue lets the slow pixel reads run without mutex_; a question put
        // meanwhile waits for the next serve.
        questions.swap(pending_);
    }
    for (auto& q : questions) {
        const Source* s = scene.find(q->id);
        // A source gone meanwhile is no hit.
        bool hit = s ? sourceHit(*s, q->x, q->y, q->t) : false;
        std::lock_guard<std::mutex> lock(mutex_);
        q->hit = hit;
        q->answered = true;
    }
    answered_.notify_all();
}

void PixelProbe::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        for (auto& q : pending_) q->answered = true;  // hit stays true
        pending_.clear();
    }
    answered_.notify_all();
    // Needs the GL context still current on the render thread.
    if (readFramebuffer_) glDeleteFramebuffers(1, &readFramebuffer_);
    readFramebuffer_ = 0;
    texels_.clear();
    texels_.shrink_to_fit();
}

bool PixelProbe::sourceHit(const Source& s, float x, float y, float t) {
    if (!s.hasPicture || !s.texture.exists() || !(s.rect.w >= 1) || !(s.rect.h >= 1)) return false;
    // Only Bgra8 textures are read back; any other format counts as hit.
    if (s.texture.format != TextureFormat::Bgra8) return true;
    const PixelBox box = hitTestBox(s.texture.w, s.texture.h, s.draw, s.rect, x, y, t);
    if (box.empty()) return false;
    if (!readFramebuffer_) glGenFramebuffers(1, &readFramebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, readFramebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.texture.texture, 0);
    bool hit = true;  // unreadable: counts as hit
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        const int w = box.right - box.left, h = box.bottom - box.top;
        texels_.resize(static_cast<size_t>(w) * h * 4);
        // With a pack buffer bound, glReadPixels would take the pointer as an offset into that
        // buffer.
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        // Row 0 of a texture is its top row, and glReadPixels counts rows
        // from row 0: the box needs no turning over.
        glReadPixels(box.left, box.top, w, h, GL_RGBA, GL_UNSIGNED_BYTE, texels_.data());
        if (glGetError() == GL_NO_ERROR) {
            hit = false;
            // Starts at the first alpha byte and steps a texel at a time; 25 is a hit, 24 is not.
            for (size_t i = 3; i < texels_.size(); i += 4)
                if (texels_[i] > 24) {
                    hit = true;
                    break;
                }
        }
    }
    // Detached so that the framebuffer keeps no hold on a texture its source may replace or
    // delete.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return hit;
}

// Scene side ---------------------------------------------------------------

bool hitTestSource(Scene& scene, PixelProbe& probe, const std::string& id, float x, float y, float t) {
    {
        // The lock covers only the quick answers. The source can change or vanish before the probe
        // is served, so sourceHit checks the picture again.
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        const Source* s = scene.find(id);
        if (!s) return false;
        // A shown card covers its source's whole rectangle. Alerts are not
        // part of this build: none is ever active.
        if (!s->messageTitle.empty() && s->messageShown) return true;
        if (s->type == "mivora-alert") return false;
        if (s->type == "color") return true;
        if (!needsPixelTest(s->type)) return s->hasPicture;
        if (!s->hasPicture || !s->texture.exists() || !(s->rect.w >= 1) || !(s->rect.h >= 1)) return false;
        if (s->texture.format != TextureFormat::Bgra8) return true;
    }
    // The read-back runs on the render thread, which needs stateMutex to
    // serve it: it is released while waiting.
    return probe.ask(id, x, y, t);
}

Preview::CropInfo cropInfoOf(Scene& scene, const std::string& id) {
    Preview::CropInfo info;
    std::lock_guard<std::mutex> lock(scene.stateMutex);
    const Source* s = scene.find(id);
    // The prefix test excludes every "mivora-" type from cropping, even "mivora-rank", which does
    // get a pixel test.
    if (!s || s->type == "color" || s->type.rfind("mivora-", 0) == 0) return info;
    if (!s->hasPicture || !s->texture.exists() || s->texture.w == 0 || s->texture.h == 0) return info;
    info.valid = true;
    info.sourceWidth = s->texture.w;
    info.sourceHeight = s->texture.h;
    std::copy(std::begin(s->draw.configCrop), std::end(s->draw.configCrop), info.configCrop);
    std::copy(std::begin(s->draw.crop), std::end(s->draw.crop), info.crop);
    info.flipH = s->draw.flipH;
    info.flipV = s->draw.flipV;
    return info;
}

// The lambdas hold references, so scene, probe and events must outlive the callbacks. None may be
// called with stateMutex held by the caller if it touches the scene, as each such callback locks
// it itself.
Preview::Callbacks makePreviewCallbacks(Scene& scene, PixelProbe& probe, EventSink& events) {
    Preview::Callbacks cb;
    cb.select = [&events](const std::string& id) {
        events.emit(Json::object().set("ev", engine_events::kSourceSelected).set("id", id));
    };
    cb.move = [&scene](const std::string& id, const Rect& rect) {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        if (Source* s = scene.find(id)) s->rect = saneRect(rect);
    };
    cb.transformEnd = [&events](const std::string& id, const Rect& rect) {
        emitSourceTransform(events, id, rect, nullptr, false);
    };
    cb.hitTest = [&scene, &probe](const std::string& id, float x, float y, float t) {
        return hitTestSource(scene, probe, id, x, y, t);
    };
    cb.cropInfo = [&scene](const std::string& id) { return cropInfoOf(scene, id); };
    cb.crop = [&scene](const std::string& id, const Rect& rect, const std::array<float, 4>& crop) {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        Source* s = scene.find(id);
        if (!s) return;
        s->rect = saneRect(rect);
        // The "crop" filters keep adding to whatever the user crops.
        for (int i = 0; i < 4; ++i) {
            // A non-finite value keeps the old crop; clampF would let NaN through.
            const float next = std::isfinite(crop[i]) ? clampF(crop[i], 0, 100000) : s->draw.configCrop[i];
            // Adds only the change, and must run before configCrop is overwritten. With configCrop
            // 10 and crop 25, a new value of 30 gives crop 45, so the filters' 15 remains.
            s->draw.crop[i] += next - s->draw.configCrop[i];
            s->draw.configCrop[i] = next;
        }
    };
    cb.cropEnd = [&events](const std::string& id, const Rect& rect, const std::array<float, 4>& crop) {
        // Only the event carries whole numbers, 12.5 becoming 13; the scene keeps the fractions of
        // the drag.
        const float rounded[4] = {roundCrop(crop[0]), roundCrop(crop[1]), roundCrop(crop[2]), roundCrop(crop[3])};
        emitSourceTransform(events, id, rect, rounded, false);
    };
    cb.context = [&events](const std::string& id, int x, int y) {
        events.emit(Json::object().set("ev", engine_events::kSourceContext).set("id", id).set("x", x).set("y", y));
    };
    return cb;
}
