/*
 * Tests the type string against each kind in turn and makes the matching producer; a type nothing
 * matches still gets an object rather than null.
 */
#include "compositor/alerts.h"
#include "compositor/scene.h"
#include "compositor/source_producer.h"

namespace {

// A type no producer knows: nothing starts and nothing is drawn.
class NoProducer final : public SourceProducer {
public:
    void start(Source&, int, int) override {}
};

}  // namespace

std::unique_ptr<SourceProducer> makeSourceProducer(const std::string& type) {
    if (type == "color") return makeColorProducer();
    if (type == "text") return makeTextProducer();
    if (type == "image") return makeImageProducer();
    if (isAudioType(type)) return makeSoundOnlyProducer();
    if (isAlertType(type)) return makeAlertProducer();
    if (type == "mivora-rank") return makeRankProducer();
    if (type == "media") return makeMediaProducer();
    if (type == "display") return makeDisplayProducer();
    if (type == "window" || type == "game") return makeWindowProducer();
    if (type == "camera") return makeCameraProducer();
    // This factory may answer null, so its result is tested before it is returned; otherwise the
    // fallback below would never be reached.
    if (auto p = makeUnavailableProducer(type)) return p;
    return std::make_unique<NoProducer>();
}
