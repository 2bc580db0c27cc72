#include "app/output_feed.h"

namespace {

bool runningFfmpegOutput(const std::unique_ptr<Output>& o) { return o && o->running.load() && !o->native; }

}  // namespace

bool OutputFeed::feed(Outputs& outputs, int64_t due, int64_t late,
                      const std::function<Nv12Frame(int64_t, int64_t*)>& grab,
                      const std::function<int64_t(int64_t)>& samplesAt) {
    // The native encoder path needs an NV12 texture, which GLES cannot render
    // into; every output here is fed through the ffmpeg path.
    if (!runningFfmpegOutput(outputs.record) && !runningFfmpegOutput(outputs.stream)) {
        idle();
        return false;
    }
    int64_t stamp = 0;
    Nv12Frame frame = grab(due, &stamp);
    if (!frame) return true;  // the ring is filling, or the read-back failed
    for (Output* o : {outputs.record.get(), outputs.stream.get()}) {
        if (!o || !o->running.load() || o->native) continue;
        int64_t unset = -1;
        if (o->startSample.load() < 0 && o->startSample.compare_exchange_strong(unset, samplesAt(stamp))) {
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
