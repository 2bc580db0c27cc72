/*
 * Runs one plug-in instance over interleaved stereo blocks. configure() creates the instance,
 * registers it and posts its loading to the plug-in thread; process() leaves the sound untouched
 * until the status is Ready. Parameter edits reach the plug-in through inputTransfer, and its own
 * changes go back through outputTransfer for the host's idle tick. drop() unregisters the instance
 * and posts its unloading. The posted tasks share ownership, so an instance can outlive its filter
 * until they have run.
 */
#include "vst/vst_filter.h"

#include "libs/common/log.h"
#include "libs/seams/audio_format.h"
#include "vst/vst_guard.h"
#include "vst/vst_host.h"
#include "vst/vst_instance.h"

#include <mutex>

VstFilter::~VstFilter() { drop(); }

// May come after configure(): an instance made while key_ was still empty is not in the registry,
// and is added here.
void VstFilter::bind(const std::string& channelId, const std::string& filterId) {
    key_ = VstRegistry::key(channelId, filterId);
    if (instance_) {
        {
            std::lock_guard<std::mutex> lock(instance_->stateMutex);
            instance_->key = key_;
        }
        host_.instances().add(key_, instance_);
    }
}

void VstFilter::configure(const Json& params) {
    const std::string path = params.get("path").asString("");
    const std::string cid = params.get("cid").asString("");
    const std::string state = params.get("state").asString("");
    const std::string cstate = params.get("cstate").asString("");
    // The same plug-in is not loaded again; at most its state is restored. An empty state restores
    // nothing, and one equal to previousState is skipped whatever its cstate.
    if (instance_ && instance_->path == path && instance_->cid == cid) {
        bool restore;
        {
            std::lock_guard<std::mutex> lock(instance_->stateMutex);
            // The echo of a save the UI stored a moment ago is no change.
            restore = !state.empty() && !(state == instance_->state && cstate == instance_->cstate) &&
                      state != instance_->previousState;
        }
        if (restore) {
            host_.post([inst = instance_, state, cstate] { inst->restoreState(state, cstate); });
        }
        return;
    }
    // The old plug-in goes first, so an empty path or cid leaves the filter empty and the sound
    // passing through.
    drop();
    if (path.empty() || cid.empty()) return;
    if (!isAcceptableModulePath(path)) {
        // Checked here, before the loader sees it: relative, control bytes,
        // or nothing there to load.
        auto inst = std::make_shared<Instance>(host_, path, cid, params.get("name").asString(""), key_);
        // The instance is kept although nothing was loaded: stats() can report it, and a repeated
        // configure with the same path and cid returns early above.
        inst->markFaulted("تعذر تحميل الإضافة: " + std::string("module not found"), false);
        logLine("vst %s: not an absolute path to a bundle or file", path.c_str());
        instance_ = inst;
        if (!key_.empty()) host_.instances().add(key_, inst);
        return;
    }
    auto inst = std::make_shared<Instance>(host_, path, cid, params.get("name").asString(""), key_);
    instance_ = inst;
    // Registered before the load is posted, so a request arriving meanwhile finds an instance that
    // is not ready rather than none.
    if (!key_.empty()) host_.instances().add(key_, inst);
    host_.post([inst, state, cstate] {
        // If configure() switches from A to B before A's task has run, A is already dropped and is
        // not loaded at all.
        if (inst->dropped.load()) return;
        // This guard sits inside the one post() adds, so that a fault can also mark the instance
        // and start the unloading.
        uint32_t code = guarded([&] { inst->load(state, cstate); });
        if (code) {
            inst->markFaulted("توقفت الإضافة أثناء التحميل", false);
            logLine("vst %s: faulted while loading (0x%08X)", inst->path.c_str(), code);
            guarded([&] { inst->unload(); });
        }
    });
}

void VstFilter::process(float* buf, int frames) {
    Instance* inst = instance_.get();
    // A block longer than kBlockFrames is passed through unprocessed, not split.
    if (!inst || inst->statusNow() != VstStatus::Ready || frames <= 0 || frames > kBlockFrames) return;
    Steinberg::Vst::ProcessData& data = inst->buffers.data;
    Steinberg::Vst::AudioBusBuffers& in = data.inputs[0];
    float** ic = in.channelBuffers32;
    if (inst->inChannels > 1 && in.numChannels > 1) {
        for (int i = 0; i < frames; ++i) {
            ic[0][i] = buf[2 * i];
            ic[1][i] = buf[2 * i + 1];
        }
    } else {
        // A mono input gets the average of both sides: 0.6 and 0.2 give 0.4.
        for (int i = 0; i < frames; ++i) ic[0][i] = (buf[2 * i] + buf[2 * i + 1]) * 0.5f;
    }
    // A set bit would declare that input channel silent, and the plug-in could then ignore its
    // samples.
    in.silenceFlags = 0;
    data.numSamples = frames;
    inst->inputChanges.clear();
    inst->outputChanges.clear();
    // Read before the changes are taken, because setParam() adds a change first and counts it
    // second. An edit landing between these two lines goes out with this block but is counted with
    // the next, so the save may wait a block longer but does not run ahead of the edit.
    const int64_t seen = inst->editCount.load();
    inst->inputTransfer.moveTo(inst->inputChanges);
    const uint32_t code = guardedProcess(inst->processor, data);
    // Moved on after the call, so the plug-in saw the position of the block's first sample.
    inst->processContext.projectTimeSamples += frames;
    inst->processContext.continousTimeSamples += frames;
    if (code) {
        // The plug-in is left as it is and never called again; the channel
        // keeps sounding unprocessed. (A lock and a log line, once.)
        inst->markFaulted("توقفت الإضافة أثناء المعالجة فأُوقفت", true);
        logLine("vst %s: faulted in process (0x%08X), switched off", inst->nameNow().c_str(), code);
        return;
    }
    inst->appliedEditCount.store(seen);
    if (inst->outputChanges.getParameterCount() > 0) {
        inst->outputTransfer.addFrom(inst->outputChanges);
        // Set after the changes are in the transfer, so the idle tick that sees the flag finds
        // them there.
        inst->outputChangesPending.store(true);
    }
    float** oc = data.outputs[0].channelBuffers32;
    const bool stereoOut = inst->outChannels >= 2 && data.outputs[0].numChannels >= 2;
    for (int i = 0; i < frames; ++i) {
        buf[2 * i] = oc[0][i];
        // A mono output is copied to both sides.
        buf[2 * i + 1] = stereoOut ? oc[1][i] : oc[0][i];
    }
}

Json VstFilter::stats() {
    if (!instance_) return Json::object().set("status", "empty");
    const VstStatus s = instance_->statusNow();
    Json out = Json::object();
    out.set("status", s == VstStatus::Ready ? "ready" : s == VstStatus::Loading ? "loading" : "error");
    out.set("name", instance_->nameNow());
    // Latency is held in samples: 480 of them at a rate of 48000 would be 10 ms.
    if (s == VstStatus::Ready) out.set("latencyMs", instance_->latency.load() * 1000.0 / kSampleRate);
    if (s == VstStatus::Failed) out.set("error", instance_->errorNow());
    return out;
}

void VstFilter::drop() {
    if (!instance_) return;
    std::shared_ptr<Instance> inst = std::move(instance_);
    instance_.reset();
    inst->dropped.store(true);
    std::string key;
    {
        std::lock_guard<std::mutex> lock(inst->stateMutex);
        key = inst->key;
    }
    host_.instances().remove(key, inst.get());
    host_.post([inst] {
        // Still Loading and without a module means the load did not get that far, so there is
        // nothing to unload.
        if (inst->statusNow() != VstStatus::Loading || inst->module) {
            if (uint32_t code = guarded([&] { inst->unload(); }))
                logLine("vst %s: faulted while unloading (0x%08X)", inst->path.c_str(), code);
        }
    });
}
