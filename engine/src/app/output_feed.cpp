#include "app/output_feed.h"

#include <algorithm>

namespace {

bool runningOutput(const std::unique_ptr<Output>& o) { return o && o->running(); }

}  // namespace

bool OutputFeed::feed(Outputs& outputs, int64_t due, int64_t late,
                      const std::function<Nv12Frame(int64_t, int64_t*)>& grab,
                      const std::function<int64_t(int64_t)>& samplesAt) {
    if (!runningOutput(outputs.record) && !runningOutput(outputs.stream)) {
        idle();
        return false;
    }
    int64_t stamp = 0;
    Nv12Frame frame = grab(due, &stamp);
    if (!frame) return true;  // the ring is filling, or the read-back failed
    for (Output* o : {outputs.record.get(), outputs.stream.get()}) {
        if (!o || !o->running()) continue;
        int64_t unset = -1;
        const bool first = o->startSample.load() < 0 && o->startSample.compare_exchange_strong(unset, samplesAt(stamp));
        // The native encoder takes one picture with the periods it stands
        // for; ffmpeg is handed the previous picture once per missed period.
        if (o->native) {
            o->pushNative(frame, first ? 1 : static_cast<int>(std::min<int64_t>(late, 1000)) + 1);
            continue;
        }
        if (first) {
            o->pushFrame(frame);
            continue;
        }
        if (lastFrame)
            for (int64_t i = 0; i < late; ++i) o->pushFrame(lastFrame);
        o->pushFrame(frame);
    }
    lastFrame = std::move(frame);
    return true;
}

void OutputFeed::idle() { lastFrame.reset(); }
