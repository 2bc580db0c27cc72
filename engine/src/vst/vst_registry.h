// The live plug-in instances of one host by key ("channel\x1Ffilter"), held
// weakly: the filters own them. The "vst." commands find an instance here,
// the idle tick and the shut-down walk them all, the editor's close button
// looks one up by its address.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Instance;

class VstRegistry {
public:
    static std::string key(const std::string& channel, const std::string& filter);

    // Any thread.
    std::shared_ptr<Instance> find(const std::string& channel, const std::string& filter);
    void add(const std::string& key, const std::shared_ptr<Instance>& inst);
    // Erases the entry only when it still refers to this instance.
    void remove(const std::string& key, const Instance* inst);
    // Strong references to every live instance, in key order.
    std::vector<std::shared_ptr<Instance>> live();
    // The live instance at that address, or null.
    std::shared_ptr<Instance> at(const Instance* raw);

private:
    // mutex guards byKey_ (a leaf lock held for map lookups and updates
    // only).
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<Instance>> byKey_;
};
