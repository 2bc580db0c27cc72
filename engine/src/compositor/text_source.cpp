#include "compositor/text_source.h"

#include "common/clock.h"
#include "common/log.h"
#include "compositor/gpu_device.h"
#include "compositor/scene.h"
#include "compositor/source_producer.h"

namespace {

const char* kTextFailed = "تعذر رسم النص بهذا الخط. اختر خطًا آخر.";

// The render thread's painting canvas: its memory is kept between paints.
TextureCanvas& paintCanvas() {
    static TextureCanvas canvas;
    return canvas;
}

void paint(Source& s, int prevW, int prevH) {
    TextStyle style = readTextStyle(s.config);
    std::string reason;
    if (!drawTextSource(s.texture, style, &reason)) {
        logLine("text[%s]: %s", s.id.c_str(), reason.c_str());
        s.hasPicture = false;
        s.setStatus("error", kTextFailed);
        s.retryAt = qpcNow() + qpcFrequency();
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
    syncPreviewLayers();
    s.emitAutoTransform();
}

class TextProducer final : public SourceProducer {
public:
    void start(Source& s, int previousW, int previousH) override {
        s.drawMode = kDrawPremultiplied;
        paint(s, previousW, previousH);
    }
    // Repaints a text whose paint failed once its retry is due.
    void tick(Source& s, int64_t due, uint32_t) override {
        if (s.hasPicture || s.retryAt == 0 || due < s.retryAt) return;
        // The texture was never made at a new size, so the rectangle keeps its scale.
        paint(s, s.texture.w, s.texture.h);
    }
    bool fitsFirstPicture() const override { return false; }
};

}  // namespace

std::unique_ptr<SourceProducer> makeTextProducer() { return std::make_unique<TextProducer>(); }

bool drawTextSource(RenderTexture& texture, const TextStyle& style, std::string* reason) {
    TextureCanvas& canvas = paintCanvas();
    if (!paintTextPicture(style, canvas, nullptr, reason)) return false;
    if (!texture.uploadBgra(canvas.pixels(), canvas.width(), canvas.height())) {
        if (reason) *reason = "the texture cannot be made";
        return false;
    }
    return true;
}

bool beginTextureDraw(TextureCanvas& canvas, const RenderTexture& texture) {
    if (!texture.exists()) return false;
    return canvas.begin(texture.w, texture.h);
}

bool endTextureDraw(TextureCanvas& canvas, RenderTexture& texture) {
    if (!canvas.end()) return false;
    return texture.uploadBgra(canvas.pixels(), canvas.width(), canvas.height());
}
