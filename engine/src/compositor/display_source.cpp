// The "display" source: one monitor of the X screen, by its id ("display")
// or the primary monitor, captured on a thread of its own (MIT-SHM) and
// uploaded by the tick. A capture that ends (the monitor went away, an X
// error) is dropped and set up again later; a named monitor that is not
// connected never falls back to another one.
#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "compositor/scene.h"
#include "compositor/source_producer.h"
#include "libs/media/screen_capture.h"
#include "libs/x11/monitor_capture.h"
#include "libs/x11/monitors.h"

namespace {

const char* const kNotConnected = "الشاشة المختارة غير متصلة. اختر شاشة أخرى من خصائص المصدر.";
const char* const kDisconnected = "انفصلت الشاشة.";
const std::string kCaptureFailed = "تعذر التقاط الشاشة: ";

// Every method: render thread, stateMutex held. Dropping the capture never
// waits for its thread (it ends on its own).
class DisplayProducer final : public SourceProducer {
public:
    void start(Source& s, int, int) override {
        s.drawMode = kDrawOpaque;
        setup(s);
    }

    void tick(Source& s, int64_t due, uint32_t frame) override {
        const int64_t second = qpcFrequency();
        if (capture_) {
            std::string reason;
            if (capture_->ended(&reason)) {
                capture_.reset();
                s.hasPicture = false;
                s.texture.release();
                if (delivered_) {
                    s.setStatus("missing", kDisconnected);
                    s.retryAt = due + 2 * second;
                } else {
                    s.setStatus("error", kCaptureFailed + reason);
                    s.retryAt = due + 3 * second;
                }
            }
        }
        if (!capture_ && s.retryAt != 0 && due >= s.retryAt) setup(s);
        if (!capture_) return;
        capture_->setCanvasFps(s.services.canvas.fps.load());
        if (capture_->copyLatestFrame(frame_)) {
            delivered_ = true;
            if (s.texture.uploadBgra(frame_.pixels.data(), frame_.width, frame_.height)) {
                s.hasPicture = true;
                if (s.state != "ok") s.setStatus("ok");
            }
        }
        if (frame % 1200 == 0) {
            uint32_t arrived = 0, copied = 0;
            capture_->takeFrameCounters(&arrived, &copied);
            logLine("capture[%s]: %u frames from X, %u new frames drawn in %u ticks", s.id.c_str(), arrived, copied,
                    1200u);
        }
    }

private:
    void setup(Source& s) {
        capture_.reset();
        delivered_ = false;
        s.hasPicture = false;
        const bool cursor = s.config.get("cursor").asBool(true);
        const std::string wanted = s.config.get("display").asString("");
        const MonitorInfo* chosen = nullptr;
        std::vector<MonitorInfo> monitors = listMonitors();
        for (const MonitorInfo& m : monitors)
            if (wanted.empty() ? m.primary : m.id == wanted) {
                chosen = &m;
                break;
            }
        if (!chosen) {
            s.setStatus("missing", kNotConnected);
            s.retryAt = qpcNow() + 3 * qpcFrequency();
            return;
        }
        capture_ = startMonitorCapture(*chosen, cursor, s.services.canvas.fps.load());
        s.retryAt = 0;
        s.setStatus("waiting");
    }

    std::unique_ptr<ScreenCapture> capture_;
    BgraFrame frame_;  // the picture taken last; its buffer cycles through the capture's pool
    bool delivered_ = false;  // the running capture handed over a picture
};

}  // namespace

std::unique_ptr<SourceProducer> makeDisplayProducer() { return std::make_unique<DisplayProducer>(); }
