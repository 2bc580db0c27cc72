// The "image" source: the file of "path", decoded on the image loader's
// thread and uploaded once. The status stays "ok" while the picture is
// decoded (its report waits for the result) and becomes "error" with the
// loader's text when the file does not load; it is not retried until the
// config changes.
#include "compositor/image_source.h"

#include "libs/common/log.h"
#include "compositor/image_loader.h"
#include "compositor/scene.h"
#include "compositor/source_producer.h"

#include <cstdio>

const char* const kImageUploadFailed = "تعذر رفع الصورة إلى الكرت";

Result<> uploadImage(const DecodedImage& image, RenderTexture& target) {
    target.release();
    if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4 ||
        !target.uploadBgra(image.pixels.data(), image.width, image.height)) {
        target.release();
        return Failure{"the texture of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                           " cannot be made",
                       kImageUploadFailed};
    }
    return {};
}

namespace {

// The source after its load: the picture (the value tells the log what was
// loaded), or the failure.
void finishLoad(Source& s, const Result<std::string>& load) {
    if (!load) {
        logLine("image[%s]: %s", s.id.c_str(), load.failure().reason.c_str());
        s.texture.release();
        s.hasPicture = false;
        s.setStatus("error", load.failure().userMessage);
        return;
    }
    logLine("image[%s]: %s", s.id.c_str(), load.value().c_str());
    s.hasPicture = true;
}

// Puts a load finished on the loader's thread into the source.
void applyLoad(Source& s, ImageLoadResult& r) {
    if (!r.ok) {
        finishLoad(s, Failure{std::move(r.detail), std::move(r.error)});
        return;
    }
    if (Result<> uploaded = uploadImage(r.image, s.texture); !uploaded) {
        finishLoad(s, uploaded.failure());
        return;
    }
    char text[96];
    snprintf(text, sizeof text, "%dx%d decoded in %.1f ms", r.image.width, r.image.height, r.ms);
    finishLoad(s, std::string(text));
}

}  // namespace

Result<std::string> loadImageTexture(const std::string& path, RenderTexture& target) {
    DecodedImage image;
    std::string error, detail;
    if (!decodeImageFile(path, &image, &error, &detail)) return Failure{std::move(detail), std::move(error)};
    if (Result<> uploaded = uploadImage(image, target); !uploaded) return uploaded.failure();
    return std::to_string(image.width) + "x" + std::to_string(image.height) + " decoded";
}

namespace {

// Every method: render thread, stateMutex held. The slot is shared with the
// loader's thread; nothing else of the producer or the source is.
class ImageProducer final : public SourceProducer {
public:
    ~ImageProducer() override {
        if (loader_ && slot_) loader_->close(*slot_);
    }

    void start(Source& s, int, int) override {
        s.drawMode = kDrawPremultiplied;
        waiting_ = false;
        std::string path = s.config.get("path").asString("");
        if (!s.services.imageLoader) {
            finishLoad(s, loadImageTexture(path, s.texture));
            return;
        }
        if (!slot_) {
            loader_ = s.services.imageLoader;
            slot_ = std::make_shared<ImageLoadSlot>();
        }
        loader_->request(slot_, std::move(path));
        waiting_ = true;
    }
    void tick(Source& s, int64_t, uint32_t) override {
        if (!waiting_) return;
        std::optional<ImageLoadResult> r = loader_->take(*slot_);
        if (!r) return;
        waiting_ = false;
        applyLoad(s, *r);
    }
    bool paintPending() const override { return waiting_; }

private:
    ImageLoader* loader_ = nullptr;  // the compositor's; outlives every source
    std::shared_ptr<ImageLoadSlot> slot_;
    bool waiting_ = false;  // a request is out and its result not taken yet
};

}  // namespace

std::unique_ptr<SourceProducer> makeImageProducer() { return std::make_unique<ImageProducer>(); }
