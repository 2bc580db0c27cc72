// The test plug-ins: small VST 3 effects built from the SDK's interfaces,
// one module per behaviour (MIVORA_TP_KIND, see test_plugin_ids.h).
#include "test_plugin_ids.h"

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/base/ustring.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <public.sdk/source/common/pluginview.h>
#include <public.sdk/source/vst/vstcomponent.h>
#include <public.sdk/source/vst/vsteditcontroller.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// A compile-time constant, so every test of it is settled when the module is built and each module
// shows a single behaviour.
constexpr int kKind = MIVORA_TP_KIND;

// An unmapped address just above null: the store faults for real (a null
// store would be stopped first by the sanitizers' null check).
volatile uintptr_t gBadAddress = 16;  // opaque to the compiler
// The pointee is volatile as well, so the compiler must carry out the store although nothing reads
// it back.
volatile int* badAddress() { return reinterpret_cast<volatile int*>(gBadAddress); }
// Both ids carry the kind in their third word and differ in the last one. Kind 3 gives 0x00000103
// there, so modules of different kinds never share a class id.
const FUID kProcessorUid(MIVORA_TP_PROCESSOR_UID(MIVORA_TP_KIND));
const FUID kControllerUid(MIVORA_TP_CONTROLLER_UID(MIVORA_TP_KIND));

// The audio half of the plug-in. It keeps the gain as a normalised value, which process takes from
// the host's parameter changes and setState from a saved state. The controller holds its own copy;
// the two classes share no pointer and meet only through the host.
class Processor : public Component, public IAudioProcessor {
public:
    // Tells the host which class to create as the controller, so it must be the id that the
    // factory gives at index 1.
    Processor() { setControllerClass(kControllerUid); }

    tresult PLUGIN_API initialize(FUnknown* context) override {
        tresult r = Component::initialize(context);
        if (r != kResultOk) return r;
        // pause() returns whenever a signal handler has run, hence the endless loop around it.
        if (kKind == MIVORA_TP_HANG)
            for (;;) pause();
        if (kKind == MIVORA_TP_LOADCRASH) *badAddress() = 1;
        // The instrument gets no input bus, so setBusArrangements expects zero inputs from it.
        // owned() takes over the reference that new created, which leaves the bus list as its
        // holder.
        if (kKind != MIVORA_TP_INSTRUMENT)
            audioInputs.push_back(owned(new AudioBus(STR16("In"), kMain, BusInfo::kDefaultActive,
                                                  kKind == MIVORA_TP_MONO ? SpeakerArr::kMono : SpeakerArr::kStereo)));
        audioOutputs.push_back(owned(new AudioBus(STR16("Out"), kMain, BusInfo::kDefaultActive, SpeakerArr::kStereo)));
        return kResultOk;
    }

    tresult PLUGIN_API setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                          int32 numOuts) override {
        // Stereo everywhere, except the mono input, which stays mono.
        if (numIns != int32(audioInputs.size()) || numOuts != int32(audioOutputs.size())) return kResultFalse;
        for (int32 i = 0; i < numIns; ++i)
            if (kKind != MIVORA_TP_MONO && inputs[i] == SpeakerArr::kStereo)
                static_cast<AudioBus*>(audioInputs[size_t(i)].get())->setArrangement(inputs[i]);
        for (int32 i = 0; i < numOuts; ++i)
            if (outputs[i] == SpeakerArr::kStereo)
                static_cast<AudioBus*>(audioOutputs[size_t(i)].get())->setArrangement(outputs[i]);
        // The mono kind always answers false, even when its output was set, so the host has to
        // read the arrangement in force through getBusArrangement.
        return kKind == MIVORA_TP_MONO ? kResultFalse : kResultOk;
    }
    tresult PLUGIN_API getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) override {
        BusList& list = dir == kInput ? audioInputs : audioOutputs;
        if (index < 0 || index >= int32(list.size())) return kInvalidArgument;
        arr = static_cast<AudioBus*>(list[size_t(index)].get())->getArrangement();
        return kResultOk;
    }
    // process reads and writes channelBuffers32 without looking at the sample size, so 64-bit
    // processing must be refused here.
    tresult PLUGIN_API canProcessSampleSize(int32 size) override {
        return size == kSample32 ? kResultOk : kResultFalse;
    }
    // The latency is only reported. process copies each sample to the same position and delays
    // nothing.
    uint32 PLUGIN_API getLatencySamples() override { return kKind == MIVORA_TP_GAIN ? MIVORA_TP_LATENCY : 0; }
    tresult PLUGIN_API setupProcessing(ProcessSetup& setup) override {
        return setup.sampleRate == 48000.0 ? kResultOk : kResultFalse;
    }
    tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
    uint32 PLUGIN_API getTailSamples() override { return 0; }

    tresult PLUGIN_API process(ProcessData& data) override {
        // Counts every call, with or without audio, and nothing resets it. Two calls pass normally
        // and the third faults before it touches parameters or buffers.
        if (++calls_ == 3) {
            if (kKind == MIVORA_TP_CRASH) *badAddress() = 1;
            if (kKind == MIVORA_TP_THROW) throw std::runtime_error("test plug-in");
        }
        // The host may pass no changes at all. Of each gain queue only the last point counts, and
        // it holds for the whole block: points of 0.2 and then 0.8 give 0.8 from the first sample
        // on. The check for a positive point count keeps the index from becoming -1.
        if (IParameterChanges* changes = data.inputParameterChanges) {
            for (int32 i = 0; i < changes->getParameterCount(); ++i) {
                IParamValueQueue* q = changes->getParameterData(i);
                int32 offset;
                ParamValue v;
                if (q && q->getParameterId() == MIVORA_TP_GAIN_PARAM && q->getPointCount() > 0 &&
                    q->getPoint(q->getPointCount() - 1, offset, v) == kResultOk)
                    gain_ = float(v);
            }
        }
        // This return comes after the parameter changes, so a call without audio buses still
        // updates the gain. The instrument, having no input, ends here.
        if (data.numInputs < 1 || data.numOutputs < 1) return kResultOk;
        const AudioBusBuffers& in = data.inputs[0];
        // The level is the peak of the first input channel before the gain. It is taken before the
        // output loop because a host may pass the same memory for input and output.
        if (kKind == MIVORA_TP_EDITOR && data.outputParameterChanges) {
            float peak = 0;
            for (int32 i = 0; i < data.numSamples; ++i) peak = std::max(peak, std::fabs(in.channelBuffers32[0][i]));
            int32 index;
            // The queue's index and then the point's index land in the same variable, and neither
            // is needed. Parameter values are normalised, so a peak of 1.5 is sent as 1.
            if (IParamValueQueue* q = data.outputParameterChanges->addParameterData(MIVORA_TP_METER_PARAM, index))
                q->addPoint(0, std::min(peak, 1.0f), index);
        }
        AudioBusBuffers& out = data.outputs[0];
        // The normalised value 0.5 gives a factor of 1 and leaves the signal as it is; 1 doubles
        // it.
        const float g = 2.0f * gain_;
        for (int32 c = 0; c < out.numChannels; ++c) {
            // An output channel without a matching input takes channel 0. With one input and two
            // outputs both sides read channel 0, which is how the mono kind fills its stereo bus.
            const float* src = in.channelBuffers32[c < in.numChannels ? c : 0];
            for (int32 i = 0; i < data.numSamples; ++i) out.channelBuffers32[c][i] = src[i] * g;
        }
        return kResultOk;
    }

    tresult PLUGIN_API setState(IBStream* state) override {
        float g;
        int32 got = 0;
        if (!state || state->read(&g, sizeof g, &got) != kResultOk || got != sizeof g) return kResultFalse;
        // Written as a negated range check so that NaN is refused too, since it fails both
        // comparisons. The gain is assigned only after all checks, so a refused state leaves the
        // old value in force.
        if (!(g >= 0.0f && g <= 1.0f)) return kResultFalse;
        gain_ = g;
        return kResultOk;
    }
    // The state is the bare float in the machine's byte order. setState here and the controller's
    // setComponentState both read this layout, so the three must change together.
    tresult PLUGIN_API getState(IBStream* state) override {
        int32 put = 0;
        return state && state->write(&gain_, sizeof gain_, &put) == kResultOk ? kResultOk : kResultFalse;
    }

    // These macros add IAudioProcessor to the interfaces the base answers for. They also route the
    // reference counting of both base classes to the one counter in Component.
    OBJ_METHODS(Processor, Component)
    DEFINE_INTERFACES
    DEF_INTERFACE(IAudioProcessor)
    END_DEFINE_INTERFACES(Component)
    REFCOUNT_METHODS(Component)

private:
    // The normalised value, not the linear factor. The start value equals the default that the
    // controller registers for the parameter.
    float gain_ = 0.5f;
    int calls_ = 0;
};

// A child window in the host's window, on a display connection of its own
// that the host's run loop watches: the first Expose that arrives through
// the run loop repaints it in a second colour, and once attached it asks
// the host for a larger size through the plug frame.
class X11View : public CPluginView, public Linux::IEventHandler {
public:
    // The size must match the window created in attached, because the host learns the view's size
    // from this rectangle.
    X11View() : CPluginView(nullptr) { rect = ViewRect(0, 0, 320, 200); }
    tresult PLUGIN_API isPlatformTypeSupported(FIDString type) override {
        return std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultOk : kResultFalse;
    }
    tresult PLUGIN_API attached(void* parent, FIDString type) override {
        // The host must have set its frame before attaching, since both the run loop and the
        // resize request go through it.
        if (isPlatformTypeSupported(type) != kResultOk || !plugFrame) return kResultFalse;
        display_ = XOpenDisplay(nullptr);
        if (!display_) return kResultFalse;
        // The parent arrives as a window id carried in a pointer, so it is converted back to a
        // number and never dereferenced.
        child_ = XCreateSimpleWindow(display_, Window(reinterpret_cast<uintptr_t>(parent)), 0, 0, 320, 200, 0, 0,
                                     MIVORA_TP_EDITOR_FIRST_COLOUR);
        // Exposure events are selected before the window is mapped; otherwise the first one could
        // be lost, and with it the repaint.
        XSelectInput(display_, child_, ExposureMask);
        XMapWindow(display_, child_);
        // Xlib buffers requests. Without the flush the server might not see the new window, and no
        // event would come to wake the run loop.
        XFlush(display_);
        FUnknownPtr<Linux::IRunLoop> loop(plugFrame);
        if (!loop) return kResultFalse;
        loop_ = loop;
        loop_->registerEventHandler(this, ConnectionNumber(display_));
        // The base class records the attachment before the resize is requested, because the host
        // may call onSize from within resizeView.
        tresult r = CPluginView::attached(parent, type);
        ViewRect bigger(0, 0, MIVORA_TP_EDITOR_RESIZED_W, MIVORA_TP_EDITOR_RESIZED_H);
        plugFrame->resizeView(this, &bigger);
        return r;
    }
    // The handler leaves the run loop first, so the loop never watches a closed descriptor.
    // Setting the display to null then turns onSize and onFDIsSet into no-ops and makes a second
    // call harmless to the connection.
    tresult PLUGIN_API removed() override {
        if (loop_) loop_->unregisterEventHandler(this);
        loop_ = nullptr;
        if (display_) {
            XDestroyWindow(display_, child_);
            XCloseDisplay(display_);
            display_ = nullptr;
        }
        return CPluginView::removed();
    }
    tresult PLUGIN_API onSize(ViewRect* newSize) override {
        if (display_ && newSize) {
            XResizeWindow(display_, child_, unsigned(newSize->getWidth()), unsigned(newSize->getHeight()));
            XFlush(display_);
        }
        return CPluginView::onSize(newSize);
    }
    tresult PLUGIN_API canResize() override { return kResultFalse; }

    void PLUGIN_API onFDIsSet(Linux::FileDescriptor) override {
        // Drains the whole queue. Xlib can read several events from the socket at once, and those
        // left in its queue would not make the descriptor readable again.
        while (display_ && XPending(display_)) {
            XEvent ev;
            XNextEvent(display_, &ev);
            // A count of zero marks the last of a group of Expose events, so one exposure causes
            // one repaint.
            if (ev.type == Expose && ev.xexpose.count == 0) {
                XSetWindowBackground(display_, child_, MIVORA_TP_EDITOR_SECOND_COLOUR);
                // Setting the background alone changes nothing on the screen; clearing paints it.
                // XClearWindow raises no Expose event, so this cannot trigger itself.
                XClearWindow(display_, child_);
                XFlush(display_);
            }
        }
    }

    // The base class does not know the event handler interface, so it is answered here. The cast
    // selects the right base object, and the added reference belongs to the caller.
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        if (FUnknownPrivate::iidEqual(iid, Linux::IEventHandler::iid)) {
            addRef();
            *obj = static_cast<Linux::IEventHandler*>(this);
            return kResultOk;
        }
        return CPluginView::queryInterface(iid, obj);
    }
    // Both base classes declare the reference counting, so both are sent to the single counter of
    // CPluginView.
    uint32 PLUGIN_API addRef() override { return CPluginView::addRef(); }
    uint32 PLUGIN_API release() override { return CPluginView::release(); }

private:
    Display* display_ = nullptr;
    Window child_ = 0;
    Linux::IRunLoop* loop_ = nullptr;  // the host's, lives as long as the host
};

// The parameter half of the plug-in. A value changed here reaches the processor only when the host
// passes it on as a parameter change.
class Controller : public EditController {
public:
    tresult PLUGIN_API initialize(FUnknown* context) override {
        tresult r = EditController::initialize(context);
        if (r != kResultOk) return r;
        parameters.addParameter(STR16("Gain"), STR16("x"), 0, 0.5, ParameterInfo::kCanAutomate, MIVORA_TP_GAIN_PARAM);
        // The meter is read-only for the host; its values come from the processor's output
        // parameter changes.
        if (kKind == MIVORA_TP_EDITOR)
            parameters.addParameter(STR16("Level"), STR16(""), 0, 0, ParameterInfo::kIsReadOnly, MIVORA_TP_METER_PARAM);
        return kResultOk;
    }
    tresult PLUGIN_API getParameterInfo(int32 index, ParameterInfo& info) override {
        if (kKind == MIVORA_TP_PARAMTHROW) throw std::runtime_error("test plug-in");
        return EditController::getParameterInfo(index, info);
    }
    // Brings the controller's copy of the gain in line with the processor's saved state. A
    // missing, short or out-of-range state is passed over and still answered with success, unlike
    // in the processor's setState.
    tresult PLUGIN_API setComponentState(IBStream* state) override {
        float g;
        int32 got = 0;
        if (state && state->read(&g, sizeof g, &got) == kResultOk && got == sizeof g && g >= 0.0f && g <= 1.0f)
            setParamNormalized(MIVORA_TP_GAIN_PARAM, g);
        return kResultOk;
    }
    // The new view starts with one reference, which passes to the caller.
    IPlugView* PLUGIN_API createView(FIDString name) override {
        if (kKind != MIVORA_TP_EDITOR || std::strcmp(name, ViewType::kEditor) != 0) return nullptr;
        return new X11View();
    }
};

// One static object serves the whole module, so its reference counting is a fixed answer and
// releasing it frees nothing.
class Factory : public IPluginFactory2 {
public:
    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override {
        if (kKind == MIVORA_TP_SCANCRASH) *badAddress() = 1;
        *info = PFactoryInfo("Mivora Test", "", "", PFactoryInfo::kUnicode);
        return kResultOk;
    }
    int32 PLUGIN_API countClasses() override { return 2; }
    // Built from getClassInfo2, so that both calls describe the same class under the same index
    // and refuse the same indices.
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override {
        PClassInfo2 full;
        if (getClassInfo2(index, &full) != kResultOk) return kInvalidArgument;
        *info = PClassInfo(full.cid, full.cardinality, full.category, full.name);
        return kResultOk;
    }
    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override {
        const char* sub = kKind == MIVORA_TP_INSTRUMENT ? "Instrument|Synth" : "Fx|Dynamics";
        if (index == 0) {
            TUID id;
            kProcessorUid.toTUID(id);
            *info = PClassInfo2(id, PClassInfo::kManyInstances, kVstAudioEffectClass, name(), 0, sub, "", "1.0.0",
                                "VST 3.7");
            return kResultOk;
        }
        if (index == 1) {
            TUID id;
            kControllerUid.toTUID(id);
            *info = PClassInfo2(id, PClassInfo::kManyInstances, kVstComponentControllerClass, name(), 0, "", "",
                                "1.0.0", "VST 3.7");
            return kResultOk;
        }
        return kInvalidArgument;
    }
    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override {
        *obj = nullptr;
        // Both classes inherit FUnknown along several paths, so each is converted through one
        // named interface to make the pointer unambiguous.
        FUnknown* made = nullptr;
        if (FUID::fromTUID(reinterpret_cast<const char*>(cid)) == kProcessorUid)
            made = static_cast<IAudioProcessor*>(new Processor());
        else if (FUID::fromTUID(reinterpret_cast<const char*>(cid)) == kControllerUid)
            made = static_cast<IEditController*>(new Controller());
        if (!made) return kNoInterface;
        // A new object holds one reference. A successful query adds the caller's, and the release
        // drops the first; if the query fails, the release destroys the object.
        tresult r = made->queryInterface(iid, obj);
        made->release();
        return r;
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPluginFactory::iid) ||
            FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid)) {
            *obj = static_cast<IPluginFactory2*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

private:
    // A kind without a case of its own falls into the default and takes the scan crash name, so a
    // new kind needs an entry here.
    static const char* name() {
        switch (kKind) {
        case MIVORA_TP_GAIN: return "Test Gain";
        case MIVORA_TP_EDITOR: return "Test Editor";
        case MIVORA_TP_MONO: return "Test Mono";
        case MIVORA_TP_INSTRUMENT: return "Test Instrument";
        case MIVORA_TP_CRASH: return "Test Crash";
        case MIVORA_TP_THROW: return "Test Throw";
        case MIVORA_TP_HANG: return "Test Hang";
        case MIVORA_TP_LOADCRASH: return "Test Load Crash";
        case MIVORA_TP_PARAMTHROW: return "Test Param Throw";
        default: return "Test Scan Crash";
        }
    }
};

Factory gFactory;

}  // namespace

extern "C" {
// The host finds these functions by name in the loaded module, hence the C linkage and the default
// visibility, which exports them even if the build hides symbols.
__attribute__((visibility("default"))) IPluginFactory* PLUGIN_API GetPluginFactory() { return &gFactory; }
__attribute__((visibility("default"))) bool ModuleEntry(void*) { return true; }
__attribute__((visibility("default"))) bool ModuleExit() { return true; }
}
