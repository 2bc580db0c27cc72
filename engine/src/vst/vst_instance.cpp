/*
 * Builds one plug-in up from a module path and a class id until it can process audio, and takes it
 * down again. load goes from factory to component, processor, controller, connections, state,
 * buses and buffers, and activates last; a step it cannot do without ends in fail, which publishes
 * the error and unloads. Edits arrive through VstHandler, which queues them in inputTransfer and
 * counts them, so that a save can wait until they were applied. Status is stored with release
 * order and read with acquire: a thread that sees Ready also sees what load wrote before it.
 */
#include "vst/vst_instance.h"

#include "libs/protocol/engine_events.h"

#include "core/events.h"
#include "libs/common/base64.h"
#include "libs/common/log.h"
#include "libs/seams/audio_format.h"
#include "vst/vst_host.h"

#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/vstspeaker.h>
#include <public.sdk/source/common/memorystream.h>

#include <bit>
#include <chrono>
#include <cstring>

using namespace Steinberg;

namespace {

// Leaves the pointer null, so a second call does nothing. unload can therefore follow a load that
// stopped halfway, and can run twice.
template <typename T>
void releaseRef(T*& p) {
    if (p) p->release();
    p = nullptr;
}

// A memory stream over a copy of bytes, owned by the caller's reference.
IPtr<MemoryStream> streamOf(const std::string& bytes) {
    // owned takes over the reference the new stream starts with instead of adding one, so the
    // stream goes with its last IPtr.
    auto s = owned(new MemoryStream());
    int32 written = 0;
    if (!bytes.empty()) s->write(const_cast<char*>(bytes.data()), int32(bytes.size()), &written);
    // Writing leaves the position at the end; without the rewind a plug-in would read nothing.
    s->seek(0, IBStream::kIBSeekSet, nullptr);
    return s;
}

std::string base64Of(MemoryStream& s) {
    return base64Encode(std::string_view(s.getData(), size_t(s.getSize())));
}

bool isBase64Digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

// ---- state text

std::string stateBytes(std::string_view text) {
    std::string digits;
    digits.reserve(text.size() + 3);
    for (char c : text)
        if (isBase64Digit(c)) digits += c;
    // One character alone holds no whole byte; padding completes the rest.
    if (digits.size() % 4 == 1) digits.pop_back();
    // The outer remainder keeps full groups unpadded. "QUJD RA" is filtered to the six digits
    // "QUJDRA", gets (4 - 2) % 4 = 2 signs and decodes to the four bytes "ABCD"; eight digits get
    // none.
    digits.append((4 - digits.size() % 4) % 4, '=');
    return base64Decode(digits).value_or(std::string());
}

uint64_t vstNowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// ---- handler and frame

tresult PLUGIN_API VstHandler::beginEdit(Vst::ParamID) { return kResultOk; }

// Offset 0 places the edit at the start of a block. The change is queued before the count rises;
// the other way round, a reader could see the new count while the queue still lacks the change.
tresult PLUGIN_API VstHandler::performEdit(Vst::ParamID id, Vst::ParamValue value) {
    owner_->inputTransfer.add(id, value, 0);
    owner_->editCount.fetch_add(1);
    return kResultOk;
}

// Saves nothing itself, it only notes which edit a save has to wait for. After three performEdit
// calls on a new instance pendingSave is 3, to be compared with the appliedEditCount the mixer
// thread writes.
tresult PLUGIN_API VstHandler::endEdit(Vst::ParamID) {
    owner_->pendingSave = owner_->editCount.load();
    owner_->lastEditTime = vstNowMs();
    return kResultOk;
}

// flags is a bit set, so one call can take both branches. The processor is tested because unload
// sets it to null while the handler lives on until the destructor.
tresult PLUGIN_API VstHandler::restartComponent(int32 flags) {
    if ((flags & Vst::kLatencyChanged) && owner_->processor) {
        owner_->latency.store(int32_t(owner_->processor->getLatencySamples()));
        logLine("vst %s: latency %d samples", owner_->nameNow().c_str(), owner_->latency.load());
    }
    // Values that changed without an edit gesture are marked for saving like the end of one;
    // endEdit ignores the id, so 0 serves.
    if (flags & Vst::kParamValuesChanged) endEdit(0);
    return kResultOk;
}

tresult PLUGIN_API VstHandler::queryInterface(const TUID iid, void** obj) {
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) ||
        FUnknownPrivate::iidEqual(iid, Vst::IComponentHandler::iid)) {
        addRef();
        *obj = static_cast<Vst::IComponentHandler*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

// The count starts at one, the instance's own reference. It is copied to a local because the
// member is gone after the delete.
uint32 PLUGIN_API VstHandler::release() {
    uint32 left = --refs_;
    if (left == 0) delete this;
    return left;
}

tresult PLUGIN_API VstFrame::resizeView(IPlugView* view, ViewRect* newSize) {
    if (!owner_->window || !newSize || !view) return kResultFalse;
    // Raised around both calls, so that code reached from them can tell that the view itself asked
    // for this size. The window is resized first, then the view is told.
    owner_->resizing = true;
    owner_->host.editors().resize(*owner_, newSize->getWidth(), newSize->getHeight());
    view->onSize(newSize);
    owner_->resizing = false;
    return kResultOk;
}

tresult PLUGIN_API VstFrame::queryInterface(const TUID iid, void** obj) {
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPlugFrame::iid)) {
        addRef();
        *obj = static_cast<IPlugFrame*>(this);
        return kResultOk;
    }
    // On Linux a view asks its frame for the run loop. The loop is the host's object, not the
    // frame's, so the caller's reference is added to the loop.
    if (FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid)) {
        Linux::IRunLoop* loop = &owner_->host.runLoop();
        loop->addRef();
        *obj = loop;
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

uint32 PLUGIN_API VstFrame::release() {
    uint32 left = --refs_;
    if (left == 0) delete this;
    return left;
}

// ---- instance

Instance::Instance(VstHost& host_, std::string path_, std::string cid_, std::string name_, std::string key_)
    : host(host_), path(std::move(path_)), cid(std::move(cid_)), key(std::move(key_)), name(std::move(name_)) {}

// The handler and the frame are released here and not in unload. Component, processor, controller
// and connection proxies are released by unload; one that is still set here is left as it is.
Instance::~Instance() {
    // What is still held goes without further calls into the plug-in
    // (after a fault it must not be called again).
    releaseRef(handler);
    releaseRef(frame);
    // A plug-in that faulted in processing keeps its code mapped: its
    // objects may still be referenced by threads of its own.
    if (switchedOff.load() && module) new std::shared_ptr<VstModule>(std::move(module));
}

// Returns a copy made under the lock, since load may rewrite the name on the plug-in thread
// meanwhile.
std::string Instance::nameNow() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return name;
}

std::string Instance::errorNow() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return error;
}

void Instance::fail(const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        error = message;
    }
    // Stored after the text, so that whoever reads Failed finds the reason. The lock is already
    // released: unload calls into the plug-in, which must not happen under stateMutex.
    status.store(int32_t(VstStatus::Failed), std::memory_order_release);
    logLine("vst %s: %s", path.c_str(), message.c_str());
    unload();
}

void Instance::markFaulted(const std::string& message, bool forGood) {
    // Set before the status, so that an unload coming later returns at once and touches nothing of
    // the plug-in.
    if (forGood) switchedOff.store(true);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        error = message;
    }
    status.store(int32_t(VstStatus::Failed), std::memory_order_release);
}

void Instance::load(const std::string& givenState, const std::string& givenCstate) {
    Result<std::shared_ptr<VstModule>> loaded = host.modules().load(path);
    if (!loaded) return fail("تعذر تحميل الإضافة: " + loaded.failure().reason);
    module = std::move(loaded).value();

    TUID classId;
    if (!vsthost::parseCid(cid, classId)) return fail("معرّف الإضافة غير صالح");

    IPluginFactory* factory = module->factory();
    {
        // The pointer is null when the factory lacks this newer interface, and the load goes on
        // without it.
        FUnknownPtr<IPluginFactory3> f3(factory);
        if (f3) f3->setHostContext(&host.application());
    }
    // Looks up the plug-in's own name for the class id. Without a match the name given to the
    // constructor stays.
    for (int32 i = 0, n = factory->countClasses(); i < n; ++i) {
        PClassInfo info;
        if (factory->getClassInfo(i, &info) != kResultOk) continue;
        if (std::memcmp(info.cid, classId, sizeof(TUID)) == 0) {
            std::lock_guard<std::mutex> lock(stateMutex);
            // The length is capped at the array's size, so a name that fills the array without a
            // terminator is not read past its end.
            name.assign(info.name, strnlen(info.name, sizeof info.name));
        }
    }

    void* obj = nullptr;
    if (factory->createInstance(classId, Vst::IComponent::iid, &obj) != kResultOk || !obj)
        return fail("الإضافة غير موجودة في الملف");
    component = static_cast<Vst::IComponent*>(obj);
    if (component->initialize(&host.application()) != kResultOk) {
        // Released here so that unload finds null and does not call terminate on a component that
        // never initialized.
        releaseRef(component);
        return fail("رفضت الإضافة التشغيل");
    }
    obj = nullptr;
    if (component->queryInterface(Vst::IAudioProcessor::iid, &obj) != kResultOk || !obj)
        return fail("الإضافة ليست مؤثرًا صوتيًا");
    processor = static_cast<Vst::IAudioProcessor*>(obj);

    obj = nullptr;
    // When the component is its own controller, singleComponent keeps it from being initialized,
    // connected, given its state or terminated a second time through the controller pointer.
    if (component->queryInterface(Vst::IEditController::iid, &obj) == kResultOk && obj) {
        controller = static_cast<Vst::IEditController*>(obj);
        singleComponent = true;
    } else {
        TUID controllerId;
        if (component->getControllerClassId(controllerId) == kResultOk) {
            obj = nullptr;
            if (factory->createInstance(controllerId, Vst::IEditController::iid, &obj) == kResultOk && obj) {
                controller = static_cast<Vst::IEditController*>(obj);
                // A missing or refusing controller does not fail the load: the pointer stays null
                // and the parameter count becomes 0.
                if (controller->initialize(&host.application()) != kResultOk) releaseRef(controller);
            }
        }
    }
    if (controller) {
        handler = new VstHandler(this);
        controller->setComponentHandler(handler);
    }
    if (controller && !singleComponent) {
        FUnknownPtr<Vst::IConnectionPoint> a(component), b(controller);
        if (a && b) {
            // Each half gets a proxy as its peer instead of the other half. a is connected to
            // componentConnection, which passes a's messages on to b; controllerConnection does
            // the same from b to a. If either half has no connection point, neither is connected.
            componentConnection = new vsthost::ConnectionProxy(a);
            controllerConnection = new vsthost::ConnectionProxy(b);
            componentConnection->connect(b);
            controllerConnection->connect(a);
        }
    }

    // State: the saved one when it applies, else the component's own state
    // handed to the controller so both start in step.
    const std::string bytes = stateBytes(givenState);
    bool restored = false;
    if (!bytes.empty() && component->setState(streamOf(bytes)) == kResultOk) {
        restored = true;
        if (controller && !singleComponent) {
            // Each call gets a stream of its own, because reading moves the position. The
            // controller first takes over the component's values, then its own state on top.
            controller->setComponentState(streamOf(bytes));
            if (!givenCstate.empty()) controller->setState(streamOf(stateBytes(givenCstate)));
        }
    }
    if (!restored && controller && !singleComponent) {
        auto s = owned(new MemoryStream());
        if (component->getState(s) == kResultOk) {
            s->seek(0, IBStream::kIBSeekSet, nullptr);
            controller->setComponentState(s);
        }
    }

    // The counts come from the plug-in and size the vectors below, so they are bounded first. Zero
    // on either side means it is not an effect.
    const int32 inBuses = component->getBusCount(Vst::kAudio, Vst::kInput);
    const int32 outBuses = component->getBusCount(Vst::kAudio, Vst::kOutput);
    if (inBuses < 1 || outBuses < 1 || inBuses > 64 || outBuses > 64)
        return fail("الإضافة لا تقبل صوتًا داخلًا (ليست مؤثرًا)");
    // Stereo is asked for on bus 0 only; the loops start at 1 and put back what the plug-in
    // reports for the other buses.
    std::vector<Vst::SpeakerArrangement> ins(size_t(inBuses), Vst::SpeakerArr::kStereo),
        outs(size_t(outBuses), Vst::SpeakerArr::kStereo);
    for (int32 b = 1; b < inBuses; ++b) processor->getBusArrangement(Vst::kInput, b, ins[size_t(b)]);
    for (int32 b = 1; b < outBuses; ++b) processor->getBusArrangement(Vst::kOutput, b, outs[size_t(b)]);
    // The answer is not tested, since a plug-in may refuse and keep its own layout. What it
    // reports afterwards decides.
    processor->setBusArrangements(ins.data(), inBuses, outs.data(), outBuses);
    Vst::SpeakerArrangement in0 = 0, out0 = 0;
    processor->getBusArrangement(Vst::kInput, 0, in0);
    processor->getBusArrangement(Vst::kOutput, 0, out0);
    // An arrangement has one bit per speaker: stereo has two set and gives 2, mono gives 1. The
    // initial 0 gives 0 channels and is refused below.
    inChannels = std::popcount(uint64_t(in0));
    outChannels = std::popcount(uint64_t(out0));
    if (inChannels < 1 || inChannels > 2 || outChannels < 1 || outChannels > 2)
        return fail("ترتيب القنوات غير مدعوم (أحادي أو ستيريو فقط)");
    for (int32 b = 0; b < inBuses; ++b) component->activateBus(Vst::kAudio, Vst::kInput, b, b == 0);
    for (int32 b = 0; b < outBuses; ++b) component->activateBus(Vst::kAudio, Vst::kOutput, b, b == 0);

    if (processor->canProcessSampleSize(Vst::kSample32) != kResultOk)
        return fail("الإضافة لا تدعم الصوت 32-bit float");
    Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, kBlockFrames, double(kSampleRate)};
    if (processor->setupProcessing(setup) != kResultOk) return fail("رفضت الإضافة إعداد 48 kHz");
    // Comes after the bus arrangements are settled, because prepare reads the channel counts from
    // the processor.
    if (!buffers.prepare(processor, inBuses, outBuses, kBlockFrames)) return fail("تعذر تجهيز مخازن الصوت");

    parameterCount = controller ? std::max(0, int(controller->getParameterCount())) : 0;
    // Keeps the slots between 16 and 100000: 0 parameters give 16, 300 give 300, 250000 give
    // 100000.
    const int slots = std::max(16, std::min(parameterCount, 100000));
    inputChanges.resize(slots);
    outputChanges.resize(slots);
    inputTransfer.resize(slots);
    outputTransfer.resize(slots);
    // data points at members of this instance, which stay in place because an Instance cannot be
    // copied.
    buffers.data.inputParameterChanges = &inputChanges;
    buffers.data.outputParameterChanges = &outputChanges;
    buffers.data.processContext = &processContext;
    // The flags name the fields a plug-in may rely on: a fixed tempo of 120 in 4/4, reported as
    // playing.
    processContext.state = Vst::ProcessContext::kPlaying | Vst::ProcessContext::kTempoValid |
                           Vst::ProcessContext::kTimeSigValid;
    processContext.sampleRate = double(kSampleRate);
    processContext.tempo = 120.0;
    processContext.timeSigNumerator = 4;
    processContext.timeSigDenominator = 4;

    // The setup has to precede activation, and activation precedes processing. The two flags
    // record how far this got, so that unload undoes just that.
    if (component->setActive(true) != kResultOk) return fail("تعذر تشغيل الإضافة");
    active = true;
    processor->setProcessing(true);
    processing = true;
    latency.store(int32_t(processor->getLatencySamples()));

    {
        std::lock_guard<std::mutex> lock(stateMutex);
        state = givenState;
        cstate = givenCstate;
    }
    // dropped can be set while the load runs. The plug-in is then taken down again and Ready is
    // not stored.
    if (dropped.load()) {
        unload();
        return;
    }
    logLine("vst %s: ready (%s, %d in / %d out, latency %d samples, %d parameters)", nameNow().c_str(),
            singleComponent ? "single component" : "processor + controller", inChannels, outChannels,
            latency.load(), parameterCount);
    status.store(int32_t(VstStatus::Ready), std::memory_order_release);
}

// Undoes load in reverse order and tests each pointer, so it also works on a half-built instance.
void Instance::unload() {
    if (switchedOff.load()) return;
    host.editors().close(*this);
    if (processing && processor) processor->setProcessing(false);
    if (active && component) component->setActive(false);
    processing = active = false;
    // The connections are cut while both halves still exist, as disconnect calls into them.
    if (componentConnection) componentConnection->disconnect();
    releaseRef(componentConnection);
    if (controllerConnection) controllerConnection->disconnect();
    releaseRef(controllerConnection);
    if (controller) {
        // A single component is the same object as its controller; the terminate of the component
        // below serves both.
        if (!singleComponent) controller->terminate();
        releaseRef(controller);
    }
    releaseRef(processor);
    if (component) {
        component->terminate();
        releaseRef(component);
    }
    buffers.free();
    // Goes last: the code of the objects released above lives in the module.
    module.reset();
}

void Instance::saveState() {
    std::string k;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        k = key;
    }
    if (statusNow() != VstStatus::Ready || k.empty()) return;
    std::string newState, newCstate;
    {
        auto s = owned(new MemoryStream());
        if (component->getState(s) == kResultOk) newState = base64Of(*s);
    }
    if (controller && !singleComponent) {
        auto s = owned(new MemoryStream());
        if (controller->getState(s) == kResultOk) newCstate = base64Of(*s);
    }
    // "mic\x1Fcomp" splits into channel "mic" and filter "comp". Without a separator the whole key
    // is the channel and the filter is empty.
    const size_t sep = k.find('\x1F');
    const std::string channel = k.substr(0, sep);
    const std::string filter = sep == std::string::npos ? std::string() : k.substr(sep + 1);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        previousState = state;
        state = newState;
        cstate = newCstate;
    }
    // Emitted after the lock is released, since stateMutex is held for string copies only.
    host.events().emit(Json::object()
                     .set("ev", engine_events::kVstState)
                     .set("channel", channel)
                     .set("filter", filter)
                     .set("state", newState)
                     .set("cstate", newCstate));
}

void Instance::restoreState(const std::string& newState, const std::string& newCstate) {
    if (statusNow() != VstStatus::Ready || newState.empty()) return;
    const std::string bytes = stateBytes(newState);
    // The stored texts change only after the component took the state; a refused one leaves them
    // as they were.
    if (bytes.empty() || component->setState(streamOf(bytes)) != kResultOk) return;
    if (controller && !singleComponent) {
        controller->setComponentState(streamOf(bytes));
        if (!newCstate.empty()) controller->setState(streamOf(stateBytes(newCstate)));
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    state = newState;
    cstate = newCstate;
    previousState.clear();
}
