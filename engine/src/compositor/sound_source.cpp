// "audio-input", "audio-output", "audio-app": their sound is the mixer's
// channel of the same id; the source itself is never drawn.
#include "compositor/scene.h"
#include "compositor/source_producer.h"

namespace {

class SoundOnlyProducer final : public SourceProducer {
public:
    void start(Source& s, int, int) override { s.drawMode = -1; }
    bool fitsFirstPicture() const override { return false; }
};

}  // namespace

std::unique_ptr<SourceProducer> makeSoundOnlyProducer() { return std::make_unique<SoundOnlyProducer>(); }
