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

bool uploadImage(const DecodedImage& image, RenderTexture& target, std::string* error) {
    target.release();
    if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4 ||
        !target.uploadBgra(image.pixels.data(), image.width, image.height)) {
        target.release();
        if (error) *error = kImageUploadFailed;
        return false;
    }
    return true;
}

namespace {

std::string textureFailure(const DecodedImage& image) {
    return "the texture of " + std::to_string(image.width) + "x" + std::to_string(image.height) + " cannot be made";
}

// The source after its load: the picture, or the failure.
void finishLoad(Source& s, bool ok, const std::string& error, const std::string& detail) {
    if (!ok) {
        logLine("image[%s]: %s", s.id.c_str(), detail.c_str());
        s.texture.release();
        s.hasPicture = false;
        s.setStatus("error", error);
        return;
    }
    logLine("image[%s]: %s", s.id.c_str(), detail.c_str());
    s.hasPicture = true;
}

// Puts a load finished on the loader's thread into the source.
void applyLoad(Source& s, ImageLoadResult& r) {
    if (r.ok && !uploadImage(r.image, s.texture, &r.error)) {
        r.ok = false;
        r.detail = textureFailure(r.image);
    }
    if (r.ok) {
        char text[96];
        snprintf(text, sizeof text, "%dx%d decoded in %.1f ms", r.image.width, r.image.height, r.ms);
        r.detail = text;
    }
    finishLoad(s, r.ok, r.error, r.detail);
}

}  // namespace

bool loadImageTexture(const std::string& path, RenderTexture& target, std::string* error, std::string* detail) {
    DecodedImage image;
    if (!decodeImageFile(path, &image, error, detail)) return false;
    if (!uploadImage(image, target, error)) {
        if (detail) *detail = textureFailure(image);
        return false;
    }
    if (detail) *detail = std::to_string(image.width) + "x" + std::to_string(image.height) + " decoded";
    return true;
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
            std::string error, detail;
            bool ok = loadImageTexture(path, s.texture, &error, &detail);
            finishLoad(s, ok, error, detail);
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
