// The capture kinds: "display" (a monitor by its id, or the primary one),
// "window" (a saved window reference, found again through findWindow) and
// "game" (a window chosen by hand, or in "auto" mode the full-screen window
// in front). Each capture runs on a thread of its own (libs/x11) and the
// tick uploads its newest picture. A capture that ends is dropped and set
// up again later; a named monitor that is not connected never falls back
// to another one.
#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "compositor/scene.h"
#include "compositor/source_producer.h"
#include "libs/seams/screen_capture.h"
#include "libs/x11/monitor_capture.h"
#include "libs/x11/monitors.h"
#include "libs/x11/window_capture.h"
#include "libs/x11/windows.h"

#include <limits>

namespace {

const char* const kNotConnected = "الشاشة المختارة غير متصلة. اختر شاشة أخرى من خصائص المصدر.";
const char* const kDisconnected = "انفصلت الشاشة.";
const std::string kCaptureFailed = "تعذر التقاط الشاشة: ";
const char* const kWindowNotOpen = "النافذة غير مفتوحة. افتح التطبيق وسيعود الالتقاط تلقائيًا، أو اختر نافذة أخرى.";
const char* const kWindowClosed = "أُغلقت النافذة. سيعود الالتقاط تلقائيًا عند فتحها.";
const char* const kMinimized = "النافذة مصغّرة، والالتقاط متوقف حتى تستعيدها (هذا سلوك ويندوز).";
const char* const kGameWaiting = "بانتظار لعبة أو تطبيق بملء الشاشة. شغّل اللعبة وسيبدأ الالتقاط تلقائيًا.";
const char* const kGameClosed = "أُغلقت اللعبة. سيبدأ الالتقاط تلقائيًا عند تشغيل لعبة بملء الشاشة.";
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

std::string windowRefused(const std::string& reason) {
    return "رفض ويندوز التقاط هذه النافذة (" + reason + "). جرّب التقاط الشاشة كاملة أو شغّل التطبيق بنفس الصلاحيات.";
}
std::string gameRefused(const std::string& reason) {
    return "رفض ويندوز التقاط اللعبة (" + reason + "). إن كانت تعمل كمسؤول فشغّل Mivora Studio كمسؤول أيضًا.";
}

enum class Kind { Display, Window, AutoGame };

// Every method: render thread, stateMutex held. Dropping a capture never
// waits for its thread (it ends on its own).
class CaptureProducer final : public SourceProducer {
public:
    explicit CaptureProducer(bool display) : display_(display) {}

    void start(Source& s, int, int) override {
        s.drawMode = kDrawOpaque;
        gameWindow_ = 0;
        nextGamePick_ = 0;
        setup(s);
    }

    void tick(Source& s, int64_t due, uint32_t frame) override {
        const int64_t second = ticksPerSecond();
        const Kind kind = kindOf(s);
        // The automatic game pick, twice a second.
        if (kind == Kind::AutoGame && due >= nextGamePick_) {
            nextGamePick_ = due + second / 2;
            unsigned long w = findFullscreenWindow();
            if (w != 0 && w != gameWindow_) {
                gameWindow_ = w;
                setup(s);
            }
        }
        if (capture_) {
            std::string reason;
            const bool gone = capture_->targetWindowGone();
            const bool ended = capture_->ended(&reason);
            if (gone || ended) {
                capture_.reset();
                s.hasPicture = false;
                s.texture.release();
                ended_(s, kind, gone, reason, due);
            }
        }
        if (!capture_ && s.retryAt != 0 && s.retryAt != kNever && due >= s.retryAt) setup(s);
        if (!capture_) return;
        if (kind != Kind::Display && frame % 15 == 0) {
            const bool minimized = capture_->targetWindowMinimized();
            if (minimized && s.state != "minimized") s.setStatus("minimized", kMinimized);
            if (!minimized && s.state == "minimized") s.setStatus("ok");
        }
        capture_->setCanvasFps(s.services.canvas.fps.load());
        if (capture_->copyLatestFrame(frame_, 0)) {
            delivered_ = true;
            if (s.texture.uploadBgra(frame_.pixels.data(), frame_.width, frame_.height)) {
                s.hasPicture = true;
                // A window manager may keep a minimised window mapped (it
                // still draws): "minimized" stays until it is restored.
                if (s.state != "ok" && s.state != "minimized") s.setStatus("ok");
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
    Kind kindOf(const Source& s) const {
        if (display_) return Kind::Display;
        if (s.type == "game" && s.config.get("mode").asString("auto") == "auto") return Kind::AutoGame;
        return Kind::Window;
    }

    // The capture ended: its window was closed (`gone`), or it failed.
    void ended_(Source& s, Kind kind, bool gone, const std::string& reason, int64_t due) {
        const int64_t second = ticksPerSecond();
        if (kind == Kind::AutoGame) {
            gameWindow_ = 0;
            s.retryAt = kNever;  // only the next pick starts it again
            if (gone)
                s.setStatus("waiting", kGameClosed);
            else
                s.setStatus("error", gameRefused(reason));
        } else if (kind == Kind::Window) {
            if (gone) {
                s.setStatus("missing", kWindowClosed);
                s.retryAt = due + 2 * second;
            } else {
                s.setStatus("error", windowRefused(reason));
                s.retryAt = due + 3 * second;
            }
        } else if (delivered_) {
            s.setStatus("missing", kDisconnected);
            s.retryAt = due + 2 * second;
        } else {
            s.setStatus("error", kCaptureFailed + reason);
            s.retryAt = due + 3 * second;
        }
    }

    void setup(Source& s) {
        capture_.reset();
        delivered_ = false;
        s.hasPicture = false;
        const bool cursor = s.config.get("cursor").asBool(true);
        const int fps = s.services.canvas.fps.load();
        switch (kindOf(s)) {
        case Kind::Display: {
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
                s.retryAt = monotonicTicks() + 3 * ticksPerSecond();
                return;
            }
            capture_ = startMonitorCapture(*chosen, cursor, fps);
            break;
        }
        case Kind::Window: {
            unsigned long target = findWindow(s.config.get("window").asString(""), s.config.get("title").asString(""),
                                              s.config.get("exe").asString(""));
            if (target == 0) {
                s.setStatus("missing", kWindowNotOpen);
                s.retryAt = monotonicTicks() + 2 * ticksPerSecond();
                return;
            }
            capture_ = startWindowCapture(target, cursor, s.config.get("client").asBool(true), fps);
            break;
        }
        case Kind::AutoGame:
            if (gameWindow_ == 0 || !windowExists(gameWindow_)) {
                gameWindow_ = 0;
                s.setStatus("waiting", kGameWaiting);
                s.retryAt = kNever;
                return;
            }
            capture_ = startWindowCapture(gameWindow_, cursor, true, fps);
            break;
        }
        s.retryAt = 0;
        s.setStatus("waiting");
    }

    const bool display_;
    std::unique_ptr<ScreenCapture> capture_;
    BgraFrame frame_;          // the picture taken last; its buffer cycles through the capture's pool
    bool delivered_ = false;   // the running capture handed over a picture
    unsigned long gameWindow_ = 0;  // "auto" game: the window picked last
    int64_t nextGamePick_ = 0;      // engine ticks of the next pick
};

}  // namespace

std::unique_ptr<SourceProducer> makeDisplayProducer() { return std::make_unique<CaptureProducer>(true); }
std::unique_ptr<SourceProducer> makeWindowProducer() { return std::make_unique<CaptureProducer>(false); }
