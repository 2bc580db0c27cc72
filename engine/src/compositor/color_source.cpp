// The "color" source: a fill of one colour, drawn without a texture.
#include "compositor/color.h"
#include "compositor/scene.h"
#include "compositor/source_producer.h"

namespace {

class ColorProducer final : public SourceProducer {
public:
    void start(Source& s, int, int) override {
        s.drawMode = kDrawColorFill;
        colorToRgb(parseColor(s.config.get("color").asString("#0b1a33"), 0x0B1A33), s.color);
        s.colorAlpha = 1.0f;
        s.hasPicture = true;
    }
    bool fitsFirstPicture() const override { return false; }
};

}  // namespace

std::unique_ptr<SourceProducer> makeColorProducer() { return std::make_unique<ColorProducer>(); }
