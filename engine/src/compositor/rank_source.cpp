#include "compositor/rank_source.h"

#include "libs/common/clock.h"
#include "libs/common/json.h"
#include "libs/common/log.h"
#include "compositor/rank_widget.h"
#include "compositor/scene.h"
#include "compositor/source_producer.h"
#include "compositor/text_paint.h"
#include "compositor/text_painter.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

constexpr int kMinSide = 16;
constexpr int kMaxSide = 1 << 20;

// The calling thread's painting canvas (the render thread's), for scenes
// without a painter; its memory is kept between paints.
TextureCanvas& renderThreadCanvas() {
    thread_local TextureCanvas canvas;
    return canvas;
}

// Puts a finished painting into the source's texture (a render target, so
// tests and tools can read it back).
Result<> upload(Source& s, const TextureCanvas& canvas) {
    if (s.texture.create(canvas.width(), canvas.height(), TextureFormat::Bgra8, true) &&
        s.texture.uploadBgra(canvas.pixels(), canvas.width(), canvas.height()))
        return {};
    return Failure{"the texture cannot be made", ""};
}

// Every method: render thread, stateMutex held. The slot is shared with the
// painter's thread; nothing else of the producer or the source is.
class RankProducer final : public SourceProducer {
public:
    ~RankProducer() override {
        if (painter_ && slot_) painter_->close(*slot_);
    }

    // A restart (a new config) keeps the picture until the repaint is in,
    // so a config change never blanks the widget for the frames the
    // painter needs.
    void start(Source& s, int, int) override {
        s.drawMode = kDrawPremultiplied;
        s.setStatus("ok");
        s.rankRedraw = s.hasRankData;
    }

    // The repaint rule: new data (once a failed paint's retry is due), a
    // new size, and every frame of a fade. One paint is on its way at a
    // time: the painter's newest request replaces an unstarted one and
    // drops older pictures, so asking on every frame of a fade would show
    // nothing while painting takes longer than a frame. The old picture
    // stays drawn until the new one is uploaded.
    void tick(Source& s, int64_t now, uint32_t) override {
        if (waiting_) {
            std::optional<TextPicture> picture = painter_->take(*slot_);
            if (!picture) return;
            waiting_ = false;
            Result<> painted = std::move(picture->painted);
            if (painted) painted = upload(s, *picture->canvas);
            settle(s, painted, now);
            painter_->recycle(std::move(picture->canvas));
        }
        if (!s.hasRankData) return;

        const RankSize target = rankWidgetSize(s.rect);
        const double progress = rankFadeProgress(now, s.rankTransitionStart);
        // The size last asked for rather than the texture's: a size that
        // cannot be painted is retried once a second, not on every frame.
        const bool resized = !(target == asked_);
        // A fade's last frame comes before its end; one more paint shows
        // the widget at full opacity rather than leaving it a little faint.
        const bool fading = progress < 1 || askedProgress_ < 1;
        if (!(s.rankRedraw && now >= s.rankRetryAt) && !resized && !fading) return;

        asked_ = target;
        askedProgress_ = progress;
        s.rankRedraw = false;  // asked for; a failed paint marks it again
        if (target.w > kMaxTextureSide || target.h > kMaxTextureSide) {
            settle(s, Failure{"larger than a texture may be", ""}, now);
            return;
        }
        if (!s.services.textPainter) {
            TextureCanvas& canvas = renderThreadCanvas();
            Result<> painted = paintRankWidget(canvas, target.w, target.h, s.rankData, progress);
            if (painted) painted = upload(s, canvas);
            settle(s, painted, now);
            return;
        }
        if (!slot_) {
            painter_ = s.services.textPainter;
            slot_ = std::make_shared<TextPaintSlot>();
        }
        painter_->requestJob(slot_, [size = target, data = s.rankData, progress](TextureCanvas& canvas) {
            return paintRankWidget(canvas, size.w, size.h, data, progress);
        });
        waiting_ = true;
    }

    bool fitsFirstPicture() const override { return false; }
    bool restartsInPlace() const override { return true; }
    bool paintPending() const override { return waiting_; }

private:
    // The outcome of a paint: shown, or retried a second later with the
    // previous picture (if any) still drawn.
    void settle(Source& s, const Result<>& painted, int64_t now) {
        if (painted) {
            s.hasPicture = true;
            s.rankRetryAt = 0;
            return;
        }
        // One line per run of failures, not one a second.
        if (s.rankRetryAt == 0)
            logLine("rank[%s]: %dx%d: %s", s.id.c_str(), asked_.w, asked_.h, painted.failure().reason.c_str());
        s.rankRedraw = true;
        s.rankRetryAt = now + ticksPerSecond();
        // The retry paints at the opacity of its own time.
        askedProgress_ = 1;
    }

    TextPainter* painter_ = nullptr;  // the compositor's; outlives every source
    std::shared_ptr<TextPaintSlot> slot_;
    bool waiting_ = false;      // a paint is asked for and not taken yet
    RankSize asked_;            // size of the last paint asked for (refused ones too)
    double askedProgress_ = 1;  // its opacity
};

}  // namespace

std::unique_ptr<SourceProducer> makeRankProducer() { return std::make_unique<RankProducer>(); }

RankSize rankWidgetSize(const Rect& rect) {
    // A negative or NaN size gives the minimum; an absurd one stays absurd
    // (and fails to paint) without overflowing.
    auto side = [](float v) {
        if (!(v > kMinSide)) return kMinSide;
        if (!(v < kMaxSide)) return kMaxSide;
        return static_cast<int>(std::lround(v));
    };
    return RankSize{side(rect.w), side(rect.h)};
}

double rankFadeProgress(int64_t now, int64_t transitionStart) {
    if (transitionStart == 0) return 1;
    const double ageMs = std::max(0.0, ticksToMs(now - transitionStart));
    if (!(ageMs < kRankFadeMs)) return 1;
    return 0.25 + 0.75 * ageMs / kRankFadeMs;
}

void setRankData(Scene& scene, const Json& cmd, int64_t now) {
    std::lock_guard<std::mutex> lock(scene.stateMutex);
    Source* s = scene.find(cmd.get("source").asString(""));
    if (!s) return;
    s->rankData = readRankData(cmd);
    s->rankRedraw = true;
    s->hasRankData = true;
    if (cmd.get("transition").asBool(false)) s->rankTransitionStart = now;
}
