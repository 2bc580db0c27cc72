// "mivora-alert" and "mivora-actions": widgets that show the alerts of
// "alert.play" one after another. The alerts runtime owns what is shown;
// the source draws the current picture fitted into its rectangle.
#include "compositor/alerts.h"
#include "compositor/scene.h"
#include "compositor/source_producer.h"

namespace {

// Every method: render thread, stateMutex held.
class AlertProducer final : public SourceProducer {
public:
    // A config change keeps the queue and the alert on show: alerts arrive
    // by command, not from the config.
    void start(Source& s, int, int) override {
        s.fitPicture = true;
        if (s.alerts) return;
        s.alerts = std::make_unique<SourceAlerts>();
        s.drawMode = kDrawStackedAlpha;
    }
    void tick(Source& s, int64_t due, uint32_t) override {
        if (s.services.alerts) s.services.alerts->run(s, due);
    }
    bool fitsFirstPicture() const override { return false; }
    bool restartsInPlace() const override { return true; }
};

}  // namespace

std::unique_ptr<SourceProducer> makeAlertProducer() { return std::make_unique<AlertProducer>(); }
