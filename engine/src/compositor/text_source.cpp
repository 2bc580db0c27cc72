#include "compositor/text_source.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "compositor/gpu_device.h"
#include "compositor/scene.h"
#include "compositor/source_producer.h"
#include "compositor/text_painter.h"

namespace {

const char* kTextFailed = "تعذر رسم النص بهذا الخط. اختر خطًا آخر.";

// The calling thread's painting canvas (the render thread's), for scenes
// without a painter: its memory is kept between paints.
TextureCanvas& paintCanvas() {
    thread_local TextureCanvas canvas;
    return canvas;
}

// Puts a finished paint into the source: the picture, the status, and the
// rectangle sized for a first picture or scaled for a new size. A failed
// paint leaves no picture and is retried a second later.
void applyPicture(Source& s, Result<> painted, const TextureCanvas* canvas) {
    const int prevW = s.texture.w, prevH = s.texture.h;
    if (painted && !s.texture.uploadBgra(canvas->pixels(), canvas->width(), canvas->height()))
        painted = Failure{"the texture cannot be made", ""};
    if (!painted) {
        logLine("text[%s]: %s", s.id.c_str(), painted.failure().reason.c_str());
        s.texture.release();
        s.hasPicture = false;
        s.setStatus("error", kTextFailed);
        s.retryAt = monotonicTicks() + ticksPerSecond();
        return;
    }
    s.hasPicture = true;
    s.retryAt = 0;
    s.setStatus("ok");

    const float tw = static_cast<float>(s.texture.w), th = static_cast<float>(s.texture.h);
    bool changed = false;
    if (!(s.rect.w > 0) || !(s.rect.h > 0)) {
        s.rect.w = tw;
        s.rect.h = th;
        changed = true;
    } else if (prevW > 0 && prevH > 0 && (s.texture.w != prevW || s.texture.h != prevH)) {
        // The scale the user gave survives a new text; the aspect follows it.
        float k = s.rect.w / static_cast<float>(prevW);
        s.rect.w = tw * k;
        s.rect.h = th * k;
        changed = true;
    }
    if (!changed) return;
    s.rectChangedByEngine();
}

// Every method: render thread, stateMutex held. The slot is shared with the
// painter's thread; nothing else of the producer or the source is.
class TextProducer final : public SourceProducer {
public:
    ~TextProducer() override {
        if (painter_ && slot_) painter_->close(*slot_);
    }

    // A restart keeps the picture, the status and the rectangle until the
    // new picture (or its failure) is in.
    void start(Source& s, int, int) override {
        s.drawMode = kDrawPremultiplied;
        s.retryAt = 0;
        paint(s);
    }
    // Takes a finished picture; repaints a text whose paint failed once its
    // retry is due.
    void tick(Source& s, int64_t due, uint32_t) override {
        if (waiting_) {
            std::optional<TextPicture> picture = painter_->take(*slot_);
            if (!picture) return;
            waiting_ = false;
            applyPicture(s, std::move(picture->painted), picture->canvas.get());
            painter_->recycle(std::move(picture->canvas));
            return;
        }
        if (s.hasPicture || s.retryAt == 0 || due < s.retryAt) return;
        paint(s);
    }
    bool fitsFirstPicture() const override { return false; }
    bool restartsInPlace() const override { return true; }
    bool paintPending() const override { return waiting_; }

private:
    void paint(Source& s) {
        TextStyle style = readTextStyle(s.config);
        if (!s.services.textPainter) {
            Result<TextGeometry> painted = paintTextPicture(style, paintCanvas());
            applyPicture(s, painted ? Result<>() : painted.failure(), &paintCanvas());
            return;
        }
        if (!slot_) {
            painter_ = s.services.textPainter;
            slot_ = std::make_shared<TextPaintSlot>();
        }
        painter_->request(slot_, std::move(style));
        waiting_ = true;
    }

    TextPainter* painter_ = nullptr;  // the compositor's; outlives every source
    std::shared_ptr<TextPaintSlot> slot_;
    bool waiting_ = false;  // a request is out and its picture not taken yet
};

}  // namespace

std::unique_ptr<SourceProducer> makeTextProducer() { return std::make_unique<TextProducer>(); }

Result<> drawTextSource(RenderTexture& texture, const TextStyle& style) {
    TextureCanvas& canvas = paintCanvas();
    if (Result<TextGeometry> painted = paintTextPicture(style, canvas); !painted) return painted.failure();
    if (!texture.uploadBgra(canvas.pixels(), canvas.width(), canvas.height()))
        return Failure{"the texture cannot be made", ""};
    return {};
}

bool beginTextureDraw(TextureCanvas& canvas, const RenderTexture& texture) {
    if (!texture.exists()) return false;
    return canvas.begin(texture.w, texture.h);
}

bool endTextureDraw(TextureCanvas& canvas, RenderTexture& texture) {
    if (!canvas.end()) return false;
    return texture.uploadBgra(canvas.pixels(), canvas.width(), canvas.height());
}
