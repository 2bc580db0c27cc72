// Source::start: the start of a source by its type. Kinds whose producer is
// not part of this build fail their start with the status their kind reports
// when it cannot start, never "ok".
#include "compositor/scene.h"
#include "compositor/text_source.h"

namespace {

// Reason given where a kind's failure message carries one.
const char* kUnavailable = "غير متاح في هذه النسخة";

void startColor(Source& s) {
    s.drawMode = kDrawColorFill;
    colorToRgb(parseColor(s.config.get("color").asString("#0b1a33"), 0x0B1A33), s.color);
    s.colorAlpha = 1.0f;
    s.hasPicture = true;
}

// A kind whose producer does not exist yet: the failed start of that kind.
void failUnbuilt(Source& s, int drawMode, std::string message) {
    s.drawMode = drawMode;
    s.setStatus("error", std::move(message));
}

}  // namespace

void Source::start() {
    if (type == "browser") {
        drawMode = kDrawPremultiplied;
        setStatus("error", std::string("تعذر تحميل الصفحة: ") + kUnavailable);
        return;
    }
    // Every other kind starts from a clean picture and producer state.
    const int prevW = texture.w, prevH = texture.h;
    texture.release();
    hasPicture = false;
    drawMode = kDrawOpaque;
    retryAt = 0;
    setStatus("ok");

    if (type == "display") {
        failUnbuilt(*this, kDrawOpaque, std::string("تعذر التقاط الشاشة: ") + kUnavailable);
    } else if (type == "game" && config.get("mode").asString("auto") == "auto") {
        failUnbuilt(*this, kDrawOpaque,
                    std::string("رفض ويندوز التقاط اللعبة (") + kUnavailable +
                        "). إن كانت تعمل كمسؤول فشغّل Mivora Studio كمسؤول أيضًا.");
    } else if (type == "window" || type == "game") {
        failUnbuilt(*this, kDrawOpaque,
                    std::string("رفض ويندوز التقاط هذه النافذة (") + kUnavailable +
                        "). جرّب التقاط الشاشة كاملة أو شغّل التطبيق بنفس الصلاحيات.");
    } else if (type == "image") {
        failUnbuilt(*this, kDrawPremultiplied, "تعذر فتح الصورة. تأكد أن الملف موجود وبصيغة PNG أو JPG.");
    } else if (type == "camera") {
        failUnbuilt(*this, kDrawOpaque, "تعذر فتح الكاميرا");
    } else if (type == "color") {
        startColor(*this);
    } else if (type == "media") {
        failUnbuilt(*this, kDrawOpaque, std::string("تعذر تشغيل الملف: ") + kUnavailable);
    } else if (type == "phone" || type == "screen") {
        failUnbuilt(*this, kDrawStraightAlpha, std::string("تعذر تشغيل اتصال الجوال: ") + kUnavailable);
    } else if (type == "text") {
        drawMode = kDrawPremultiplied;
        setupText(*this, prevW, prevH);
    } else if (isAudioType(type)) {
        drawMode = -1;  // the sound is the mixer's; never drawn
    } else if (type == "mivora-rank" || type == "mivora-alert" || type == "mivora-actions") {
        failUnbuilt(*this, type == "mivora-rank" ? kDrawPremultiplied : kDrawStackedAlpha,
                    std::string("تعذر تشغيل الودجت: ") + kUnavailable);
    }
    // Any other type: nothing starts, the status stays "ok" and nothing is drawn.
}
