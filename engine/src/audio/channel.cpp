#include "audio/channel.h"

#include "libs/common/log.h"

#include <algorithm>
#include <cmath>

namespace {

bool isCaptureKind(const std::string& kind) {
    return kind == "input" || kind == "output" || kind == "app" || kind == "browser";
}

constexpr int kMaxSyncMs = 2000;

}  // namespace

Channel::Channel(std::string id_, std::string kind_, std::string device_, std::string exe_, bool startCapture,
                 const CaptureBody& captureBody)
    : id(std::move(id_)), kind(std::move(kind_)), device(std::move(device_)), exe(std::move(exe_)) {
    if (isCaptureKind(kind)) {
        capture = std::make_unique<ChannelCapture>(kind, device, exe, id);
        if (startCapture) capture->start(captureBody);
    } else if (kind == "media") {
        pushRing = std::make_unique<AudioRing>(96000);
    }
}

Channel::~Channel() {
    if (capture) capture->stopAndJoin();
}

void Channel::configure(const Json& s, const AudioFilterMakers& makers) {
    if (!s.isObject()) return;
    // Every number is finite and inside its range before the mixer sees it
    // (a NaN volume would reach the outputs' encoders, a NaN delay would size
    // the delay line from garbage).
    if (s.has("volume")) volume.store(float(s.get("volume").asClamped(1, 0, 4)));
    if (s.has("muted")) muted.store(s.get("muted").asBool(false));
    if (s.has("balance")) balance.store(float(s.get("balance").asClamped(0, -1, 1)));
    if (s.has("mono")) mono.store(s.get("mono").asBool(false));
    if (s.has("syncMs")) {
        int ms = int(s.get("syncMs").asClamped(0, 0, kMaxSyncMs));
        // The mixer restarts the delay line itself; here it only gets room,
        // so the real-time thread never allocates.
        std::lock_guard<std::mutex> lock(filterMutex);
        size_t need = size_t(ms) * 48 * 2;
        if (delayLine.size() < need) delayLine.resize(need, 0.0f);
        syncMs.store(ms);
    }
    if (s.has("monitor")) monitor.store(int(s.get("monitor").asClamped(0, 0, 2)));
    if (s.has("filters")) configureFilters(s.get("filters"), makers);
}

void Channel::configureFilters(const Json& list, const AudioFilterMakers& makers) {
    static const Json kNoItems = Json::array();
    const std::vector<Json>& items = list.isArray() ? list.items() : kNoItems.items();
    std::vector<std::string> unknown;  // logged after the lock: the mixer waits on it
    std::unique_lock<std::mutex> lock(filterMutex);
    std::vector<FilterSlot> chain;
    chain.reserve(items.size());
    for (const Json& e : items) {
        FilterSlot slot;
        slot.id = e.get("id").asString("");
        slot.type = e.get("type").asString("");
        slot.enabled = e.get("enabled").asBool(true);
        const Json& params = e.get("params");
        slot.params = params.dump();
        auto old = std::find_if(filters.begin(), filters.end(), [&](const FilterSlot& f) {
            return f.filter && f.id == slot.id && f.type == slot.type;
        });
        if (old != filters.end()) {
            slot.filter = std::move(old->filter);
            if (slot.params != old->params) slot.filter->configure(params);
        } else {
            slot.filter = makeAudioFilter(slot.type, makers);
            if (slot.filter) {
                slot.filter->bind(id, slot.id);
                slot.filter->configure(params);
            } else {
                unknown.push_back(slot.type);
            }
        }
        chain.push_back(std::move(slot));
    }
    filters.swap(chain);
    // The old chain, with every filter no slot took over, is freed here,
    // still under the lock, so the mixer never sees a half-freed chain.
    chain.clear();
    lock.unlock();
    for (const std::string& type : unknown) logLine("unknown audio filter %s", type.c_str());
}
