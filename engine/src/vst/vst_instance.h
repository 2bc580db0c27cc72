// One loaded VST 3 audio effect and the host objects it calls back, and
// the state text (base64).
#pragma once

#include "vst/vst_interfaces.h"
#include "vst/vst_module.h"

#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class VstHost;

enum class VstStatus : int32_t { Loading = 0, Ready = 1, Failed = 2 };

class Instance;

// The component handler the edit controller reports edits to. Reference
// counted; holds a plain pointer back to its instance, which outlives it
// in practice (the instance releases it last).
class VstHandler final : public Steinberg::Vst::IComponentHandler {
public:
    explicit VstHandler(Instance* owner) : owner_(owner) {}
    Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value) override;
    Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32 flags) override;
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return ++refs_; }
    Steinberg::uint32 PLUGIN_API release() override;

private:
    std::atomic<Steinberg::uint32> refs_{1};
    Instance* owner_;
};

// The plug frame of an editor view: resizes the editor window on the
// view's request, and offers the host's run loop.
class VstFrame final : public Steinberg::IPlugFrame {
public:
    explicit VstFrame(Instance* owner) : owner_(owner) {}
    Steinberg::tresult PLUGIN_API resizeView(Steinberg::IPlugView* view, Steinberg::ViewRect* newSize) override;
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return ++refs_; }
    Steinberg::uint32 PLUGIN_API release() override;

private:
    std::atomic<Steinberg::uint32> refs_{1};
    Instance* owner_;
};

// Shared between the filter (one reference), tasks in flight and the
// host's registry (weak). Every field is used on the plug-in thread only,
// except the atomics (also the mixer thread's), the processing fields (the
// mixer thread's, and only while status is Ready), and the fields under
// stateMutex. The host outlives its instances' use: every call into one
// runs while its filter lives, and filters end before their host.
class Instance {
public:
    Instance(VstHost& host, std::string path, std::string cid, std::string name, std::string key);
    // Releases what it still holds, without calling the plug-in or the host.
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Plug-in thread. The outcome of load is status and error.
    void load(const std::string& state, const std::string& cstate);
    void unload();
    void saveState();
    void restoreState(const std::string& state, const std::string& cstate);

    VstStatus statusNow() const { return VstStatus(status.load(std::memory_order_acquire)); }
    std::string nameNow();
    std::string errorNow();
    // The failure of a load step: error, status, log line, unload.
    void fail(const std::string& message);
    // Marks the instance failed without unloading. With forGood (a fault in
    // processing) nothing of the plug-in is called again, not even to
    // release it: its objects and its module are left loaded.
    void markFaulted(const std::string& message, bool forGood);

    VstHost& host;
    const std::string path, cid;
    std::string key;  // "channel\x1Ffilter", under stateMutex

    std::atomic<int32_t> status{0};
    std::atomic<bool> dropped{false};
    std::atomic<bool> switchedOff{false};  // see markFaulted
    std::atomic<int32_t> latency{0};

    std::shared_ptr<VstModule> module;
    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    Steinberg::Vst::IEditController* controller = nullptr;
    bool singleComponent = false;
    vsthost::ConnectionProxy* componentConnection = nullptr;
    vsthost::ConnectionProxy* controllerConnection = nullptr;
    VstHandler* handler = nullptr;
    VstFrame* frame = nullptr;
    int parameterCount = 0;

    // Processing: sized by load, used by the mixer thread.
    vsthost::ProcessBuffers buffers;
    vsthost::ParamChanges inputChanges, outputChanges;
    vsthost::ParamTransfer inputTransfer;   // plug-in thread -> mixer
    vsthost::ParamTransfer outputTransfer;  // mixer -> plug-in thread
    Steinberg::Vst::ProcessContext processContext{};
    int32_t inChannels = 2, outChannels = 2;
    bool active = false, processing = false;
    std::atomic<bool> outputChangesPending{false};
    std::atomic<int64_t> editCount{0};
    std::atomic<int64_t> appliedEditCount{0};  // written by the mixer thread
    int64_t pendingSave = -1;
    uint64_t lastEditTime = 0;

    // Editor (plug-in thread).
    unsigned long window = 0;  // X window id, 0 when closed
    Steinberg::IPlugView* view = nullptr;
    bool resizing = false;

    // stateMutex guards key, name, error, state, cstate and previousState (a leaf
    // lock, held only for string copies, never while calling the plug-in).
    std::mutex stateMutex;
    std::string name, error, state, cstate, previousState;
};

// The bytes of a state text. Saved states have always been read leniently,
// and states the UI stored are read back the same: every character outside
// the base64 alphabet (line breaks and blanks of a wrapped text, padding
// anywhere) is skipped, and a last partial group keeps the bytes of its full
// characters. Nothing when no byte is there.
std::string stateBytes(std::string_view text);

// Milliseconds of a steady clock, for the edit timing.
uint64_t vstNowMs();
