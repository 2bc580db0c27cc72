// Host-side pieces of the VST 3 interfaces that the SDK package does not
// ship: parameter queues and their hand-over between threads, connection
// proxies, process buffers, the class id text, and the host application.
#pragma once

#include "libs/common/spsc_ring.h"

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>
#include <public.sdk/source/vst/hosting/hostclasses.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vsthost {

using Steinberg::int32;
using Steinberg::tresult;
using Steinberg::Vst::ParamID;
using Steinberg::Vst::ParamValue;

// Class ids as text: 32 upper-case hexadecimal digits in COM (GUID) order:
// the first three groups (4, 2 and 2 bytes) read as little-endian numbers,
// then the last 8 bytes as they are. Parsing takes either letter case and
// nothing else: no braces, no dashes, no blanks.
std::string cidText(const Steinberg::TUID cid);
bool parseCid(std::string_view text, Steinberg::TUID out);

// Objects that live inside an owner (never allocated on their own): the
// reference count is not used to free them.
#define MIVORA_EMBEDDED_FUNKNOWN                                                  \
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }               \
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

// One parameter's points of one block. Capacity fixed at construction, so
// the mixer never allocates; points beyond it are refused.
class ParamQueue final : public Steinberg::Vst::IParamValueQueue {
public:
    explicit ParamQueue(int capacity = 16) : points_(size_t(capacity)) {}
    void reset(ParamID id) {
        id_ = id;
        count_ = 0;
    }
    ParamID PLUGIN_API getParameterId() override { return id_; }
    int32 PLUGIN_API getPointCount() override { return count_; }
    tresult PLUGIN_API getPoint(int32 index, int32& sampleOffset, ParamValue& value) override;
    tresult PLUGIN_API addPoint(int32 sampleOffset, ParamValue value, int32& index) override;
    tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
    MIVORA_EMBEDDED_FUNKNOWN

private:
    struct Point {
        int32 offset = 0;
        ParamValue value = 0;
    };
    ParamID id_ = 0;
    int32 count_ = 0;
    std::vector<Point> points_;
};

// The parameter changes of one block, sized once for a number of
// parameters; clear() empties it without freeing.
class ParamChanges final : public Steinberg::Vst::IParameterChanges {
public:
    void resize(int parameters);
    void clear() { used_ = 0; }
    int32 PLUGIN_API getParameterCount() override { return used_; }
    Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override;
    Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(const ParamID& id, int32& index) override;
    tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
    MIVORA_EMBEDDED_FUNKNOWN

private:
    std::vector<ParamQueue> queues_;
    int32 used_ = 0;
};

// Parameter changes on their way from one thread to another: a
// single-producer, single-consumer ring of (id, value, offset), sized once
// by resize before either side uses it. A full ring drops the newest change;
// before resize every change is dropped.
class ParamTransfer {
public:
    // Plug-in thread, while no other thread uses the transfer (the
    // instance is not ready yet).
    void resize(int capacity);
    // Producer.
    bool add(ParamID id, ParamValue value, int32 offset = 0);
    void addFrom(Steinberg::Vst::IParameterChanges& changes);
    // Consumer.
    bool next(ParamID& id, ParamValue& value, int32& offset);
    void moveTo(ParamChanges& changes);

private:
    struct Change {
        ParamID id = 0;
        ParamValue value = 0;
        int32 offset = 0;
    };
    std::unique_ptr<SpscRing<Change>> ring_;
};

// Sits between a plug-in's two connection points, so the host can cut the
// link before either side goes away.
class ConnectionProxy final : public Steinberg::Vst::IConnectionPoint {
public:
    explicit ConnectionProxy(Steinberg::Vst::IConnectionPoint* source);
    ~ConnectionProxy();
    tresult PLUGIN_API connect(Steinberg::Vst::IConnectionPoint* other) override;
    tresult PLUGIN_API disconnect(Steinberg::Vst::IConnectionPoint* other) override;
    tresult PLUGIN_API notify(Steinberg::Vst::IMessage* message) override;
    bool disconnect() { return dest_ && disconnect(dest_) == Steinberg::kResultOk; }
    tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return ++refs_; }
    Steinberg::uint32 PLUGIN_API release() override;

private:
    std::atomic<Steinberg::uint32> refs_{1};
    Steinberg::Vst::IConnectionPoint* source_ = nullptr;  // referenced
    Steinberg::Vst::IConnectionPoint* dest_ = nullptr;    // referenced while connected
};

// The audio buffers of every bus of a plug-in, 32-bit, a fixed block size.
class ProcessBuffers {
public:
    // Counts the channels of each bus from its arrangement; false when a
    // bus is too wide to be sane or memory runs out.
    bool prepare(Steinberg::Vst::IAudioProcessor* processor, int inputBuses, int outputBuses, int maxSamples);
    void free();
    Steinberg::Vst::ProcessData data;

private:
    std::vector<Steinberg::Vst::AudioBusBuffers> inputs_, outputs_;
    std::vector<float*> pointers_;
    std::vector<float> samples_;
};

// The host application every plug-in of a host is handed: a member of the
// host, so its reference count does not free it. Its name is the studio's.
class MivoraHost final : public Steinberg::Vst::HostApplication {
public:
    tresult PLUGIN_API getName(Steinberg::Vst::String128 name) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }
};

}  // namespace vsthost
