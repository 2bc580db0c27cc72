// Kinds whose producer is not part of this build. Each fails its start with
// the status its kind reports when it cannot start, never "ok".
#include "compositor/scene.h"
#include "compositor/source_producer.h"

namespace {

// Reason given where a kind's failure message carries one.
const std::string kUnavailable = "غير متاح في هذه النسخة";

class UnavailableProducer final : public SourceProducer {
public:
    UnavailableProducer(int drawMode, std::string message, bool fits, bool inPlace)
        : drawMode_(drawMode), message_(std::move(message)), fits_(fits), inPlace_(inPlace) {}

    void start(Source& s, int, int) override {
        s.drawMode = drawMode_;
        s.setStatus("error", message_);
    }
    bool fitsFirstPicture() const override { return fits_; }
    bool restartsInPlace() const override { return inPlace_; }

private:
    const int drawMode_;
    const std::string message_;
    const bool fits_;
    const bool inPlace_;
};

std::unique_ptr<SourceProducer> make(int drawMode, std::string message, bool fits = true, bool inPlace = false) {
    return std::make_unique<UnavailableProducer>(drawMode, std::move(message), fits, inPlace);
}

}  // namespace

std::unique_ptr<SourceProducer> makeUnavailableProducer(const std::string& type) {
    if (type == "browser") return make(kDrawPremultiplied, "تعذر تحميل الصفحة: " + kUnavailable, true, true);
    if (type == "phone" || type == "screen")
        return make(kDrawStraightAlpha, "تعذر تشغيل اتصال الجوال: " + kUnavailable);
    return nullptr;
}
