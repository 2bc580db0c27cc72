// The "browser" source: a web page of the page service, drawn premultiplied.
// Each tick takes the page's picture for the tick; every 15th tick passes the
// visible flag on and takes the page's status; the raster scale follows the
// size at which the page is shown (when scaling is on), after it has held
// for 0.6 s.
#include "compositor/gpu_device.h"
#include "compositor/scene.h"
#include "compositor/source_producer.h"
#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "libs/seams/page_services.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kNoPages = "تعذر تحميل الصفحة: غير متاح في هذه النسخة";

// MIVORA_BROWSER_SCALE "1..." on, anything else off; unset: on for an
// integrated adapter. Read once.
bool scalingOn() {
    static const bool on = [] {
        const char* v = std::getenv("MIVORA_BROWSER_SCALE");
        if (v) return v[0] == '1';
        return adapterName().find("Intel") != std::string::npos;
    }();
    return on;
}

// Every method: render thread, stateMutex held.
class BrowserProducer final : public SourceProducer {
public:
    void start(Source& s, int, int) override {
        s.drawMode = kDrawPremultiplied;
        if (!s.services.pages) {
            s.setStatus("error", kNoPages);
            return;
        }
        if (!page_) page_ = s.services.pages->open(s.id);
        page_->configure(s.config);
        std::string message;
        std::string state = page_->status(message);
        s.setStatus(std::move(state), std::move(message));
    }

    void tick(Source& s, int64_t due, uint32_t frame) override {
        if (!page_) return;
        if (page_->takePicture(due, picture_) && picture_.width > 0 &&
            s.texture.uploadBgra(picture_.pixels.data(), picture_.width, picture_.height))
            s.hasPicture = true;
        if (frame % 15 == 7) widgetScale(s, due);
        uint32_t arrived = 0, drawn = 0;
        if (frame % 1200 == 0 && frame > 0 && page_->takeFrameCounters(arrived, drawn))
            logLine("browser[%s]: %u frames from the browser, %u new frames drawn in %u ticks", s.id.c_str(), arrived,
                    drawn, 1200u);
        if (frame % 15 == 0) {
            page_->setShown(s.visible);
            std::string message;
            std::string state = page_->status(message);
            if (state != s.state || message != s.message) s.setStatus(std::move(state), std::move(message));
        }
    }

    bool restartsInPlace() const override { return true; }
    void reload(Source&) override {
        if (page_) page_->reload();
    }

private:
    void widgetScale(Source& s, int64_t now) {
        int pw = 0, ph = 0;
        page_->size(pw, ph);
        const std::string url = s.config.get("url").asString("");
        const bool widget = url.find("widget=alerts") != std::string::npos || url.find("widget=actions") != std::string::npos;
        double scale = 1.0;
        if (scalingOn() && !widget && pw > 0 && ph > 0 && s.rect.w > 0 && s.rect.h > 0) {
            const double sx = s.rect.w / std::max(pw - s.draw.crop[0] - s.draw.crop[2], 1.0f);
            const double sy = s.rect.h / std::max(ph - s.draw.crop[1] - s.draw.crop[3], 1.0f);
            scale = std::clamp(std::ceil(std::max(sx, sy) * 20 - 0.001) / 20, 0.25, 1.0);
        }
        if (scale != pendingScale_) {
            pendingScale_ = scale;
            pendingSince_ = now;
            return;
        }
        if (scale != appliedScale_ && now - pendingSince_ > ticksPerSecond() * 6 / 10) {
            appliedScale_ = scale;
            page_->setScale(static_cast<float>(scale));
        }
    }

    std::unique_ptr<PageHandle> page_;
    PagePicture picture_;  // the last picture's buffer, reused
    double pendingScale_ = 1.0;
    int64_t pendingSince_ = 0;
    double appliedScale_ = 1.0;
};

}  // namespace

std::unique_ptr<SourceProducer> makeBrowserProducer() { return std::make_unique<BrowserProducer>(); }
