/*
 * Maps keys to weak references under one mutex; lookups hand out strong ones, so a found instance
 * stays alive while the caller holds it.
 */
#include "vst/vst_registry.h"

std::string VstRegistry::key(const std::string& channel, const std::string& filter) {
    // The separator keeps apart pairs that would otherwise join alike, such as "ab" with "c" and
    // "a" with "bc".
    return channel + '\x1F' + filter;
}

std::shared_ptr<Instance> VstRegistry::find(const std::string& channel, const std::string& filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byKey_.find(key(channel, filter));
    return it == byKey_.end() ? nullptr : it->second.lock();
}

void VstRegistry::add(const std::string& key, const std::shared_ptr<Instance>& inst) {
    std::lock_guard<std::mutex> lock(mutex_);
    byKey_[key] = inst;
}

void VstRegistry::remove(const std::string& key, const Instance* inst) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return;
    auto held = it->second.lock();
    // If add has since put a newer instance under this key, the older one's removal leaves it in
    // place.
    if (held.get() == inst) byKey_.erase(it);
}

std::vector<std::shared_ptr<Instance>> VstRegistry::live() {
    std::vector<std::shared_ptr<Instance>> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, weak] : byKey_)
        if (auto p = weak.lock()) out.push_back(std::move(p));
    return out;
}

std::shared_ptr<Instance> VstRegistry::at(const Instance* raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compares addresses without reading through raw, which may point to an instance already gone.
    for (auto& [key, weak] : byKey_)
        if (auto p = weak.lock(); p && p.get() == raw) return p;
    return nullptr;
}
