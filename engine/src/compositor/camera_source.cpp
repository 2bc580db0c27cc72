// The "camera" source: a V4L2 camera ("device", its /dev path) read on a
// thread of its own; the tick uploads its newest picture. A camera that
// stops delivering is dropped and waits for the source to be started again.
#include "compositor/scene.h"
#include "compositor/source_producer.h"
#include "core/test_mode.h"
#include "libs/media/camera.h"

namespace {

const char* const kCameraLost = "انقطعت الكاميرا. أعد توصيلها ثم اختر المصدر من جديد.";

// Every method: render thread, stateMutex held. Dropping the camera never
// waits for its reader (it ends on its own).
class CameraProducer final : public SourceProducer {
public:
    void start(Source& s, int, int) override {
        s.drawMode = kDrawOpaque;
        camera_.reset();
        auto camera = std::make_unique<Camera>();
        std::string error;
        // Generated test pictures ("lavfi:...") only for the test harness.
        if (!camera->open(s.config.get("device").asString(""), engineTestMode(), &error)) {
            s.setStatus("error", error.empty() ? "تعذر فتح الكاميرا" : error);
            return;
        }
        camera_ = std::move(camera);
        s.setStatus("waiting");
    }

    void tick(Source& s, int64_t, uint32_t) override {
        if (!camera_) return;
        if (camera_->takeFrame(frame_) && s.texture.uploadBgra(frame_.pixels.data(), frame_.width, frame_.height)) {
            s.hasPicture = true;
            if (s.state != "ok") s.setStatus("ok");
        }
        if (camera_->ended()) {
            camera_.reset();
            s.hasPicture = false;
            s.setStatus("error", kCameraLost);
        }
    }

private:
    std::unique_ptr<Camera> camera_;
    VideoFrame frame_;
};

}  // namespace

std::unique_ptr<SourceProducer> makeCameraProducer() { return std::make_unique<CameraProducer>(); }
