// The engine's command table and its handlers. Most handlers hand the
// command to the subsystem that owns its subject; the ones here that look
// at two subsystems decide between them.
#include "app/devices.h"
#include "app/engine.h"
#include "libs/common/version.h"
#include "audio/audio_mixer.h"
#include "browser/browser_host.h"
#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "compositor/compositor.h"
#include "compositor/gpu_device.h"
#include "core/test_mode.h"
#include "outputs/encode_file.h"
#include "outputs/encoder_probe.h"
#include "outputs/outputs.h"
#include "phone/phone_link.h"
#include "vdev/virtual_audio.h"
#include "vdev/virtual_camera.h"
#include "vst/vst_host.h"

#include <algorithm>
#include <chrono>
#include <thread>

CommandTable Engine::makeCommandTable() {
    auto row = [this](const char* name, RunsOn where, void (Engine::*handler)(const Json&)) {
        return CommandDef{name, where, [this, handler](const Json& cmd) { (this->*handler)(cmd); }};
    };
    // Names that match no row are ignored without a reply, an event or a
    // log line (commands of subsystems this build does not have).
    return CommandTable({
        row("hello", RunsOn::Reader, &Engine::cmdHello),
        row("quit", RunsOn::Reader, &Engine::cmdQuit),
        row("devices", RunsOn::Reader, &Engine::cmdDevices),
        row("encoders.probe", RunsOn::Worker, &Engine::cmdEncodersProbe),
        row("scene.set", RunsOn::Render, &Engine::cmdSceneSet),
        row("source.select", RunsOn::Render, &Engine::cmdSourceSelect),
        row("source.rect", RunsOn::Render, &Engine::cmdSourceRect),
        row("media.control", RunsOn::Render, &Engine::cmdMediaControl),
        row("source.message", RunsOn::Render, &Engine::cmdSourceMessage),
        row("rank.data", RunsOn::Render, &Engine::cmdRankData),
        row("preview.attach", RunsOn::Render, &Engine::cmdPreviewAttach),
        row("preview.rect", RunsOn::Render, &Engine::cmdPreviewRect),
        row("preview.config", RunsOn::Render, &Engine::cmdPreviewConfig),
        row("canvas.set", RunsOn::Render, &Engine::cmdCanvasSet),
        row("snapshot", RunsOn::Render, &Engine::cmdSnapshot),
        row("audio.channels", RunsOn::Render, &Engine::cmdAudioChannels),
        row("audio.channel", RunsOn::Render, &Engine::cmdAudioChannel),
        row("audio.monitor", RunsOn::Render, &Engine::cmdAudioMonitor),
        row("debug.stall", RunsOn::Render, &Engine::cmdDebugStall),
        row("debug.encodeFile", RunsOn::Render, &Engine::cmdDebugEncodeFile),
        row("record.start", RunsOn::Render, &Engine::cmdRecordStart),
        row("record.stop", RunsOn::Render, &Engine::cmdRecordStop),
        row("stream.start", RunsOn::Render, &Engine::cmdStreamStart),
        row("stream.stop", RunsOn::Render, &Engine::cmdStreamStop),
        row("projector.open", RunsOn::Render, &Engine::cmdProjectorOpen),
        row("projector.close", RunsOn::Render, &Engine::cmdProjectorClose),
        row("alert.play", RunsOn::Render, &Engine::cmdAlertPlay),
        row("alert.prime", RunsOn::Render, &Engine::cmdAlertPrime),
        row("alert.clear", RunsOn::Render, &Engine::cmdAlertClear),
        // Every "vst." name: plug-in work waits on the plug-in thread, so
        // each command has a worker of its own.
        CommandDef{"vst.", RunsOn::Worker, [this](const Json& cmd) { cmdVst(cmd); }, true},
        row("vcam.start", RunsOn::Render, &Engine::cmdVcamStart),
        row("vcam.stop", RunsOn::Render, &Engine::cmdVcamStop),
        row("vcam.register", RunsOn::Render, &Engine::cmdVcamRegister),
        row("vcam.unregister", RunsOn::Render, &Engine::cmdVcamUnregister),
        row("vcam.remove", RunsOn::Render, &Engine::cmdVcamRemove),
        row("vcam.status", RunsOn::Render, &Engine::cmdVcamStatus),
        row("vaudio.set", RunsOn::Render, &Engine::cmdVaudioSet),
        row("browser.keep", RunsOn::Render, &Engine::cmdBrowserKeep),
        row("browser.samples", RunsOn::Render, &Engine::cmdBrowserSamples),
        row("browser.event", RunsOn::Render, &Engine::cmdBrowserEvent),
        row("browser.reload", RunsOn::Render, &Engine::cmdBrowserReload),
        // The UI asks for the phone link's details while it sets up a phone:
        // answered at once, without waiting for a frame.
        row("phone.info", RunsOn::Reader, &Engine::cmdPhoneInfo),
        row("phone.rekey", RunsOn::Render, &Engine::cmdPhoneRekey),
    });
}

void Engine::cmdHello(const Json& cmd) {
    events_.reply(cmd, Json::object().set("version", studioVersion()).set("gpu", adapterName()));
}

void Engine::cmdQuit(const Json&) { running_.store(false); }

void Engine::cmdDevices(const Json& cmd) { events_.reply(cmd, listDevices()); }

void Engine::cmdEncodersProbe(const Json& cmd) {
    events_.reply(cmd, Json::object().set("list", probeEncoders()));
}

void Engine::cmdSceneSet(const Json& cmd) {
    compositor_->applyScene(cmd);
    events_.reply(cmd, Json::object().set("ok", true));
}

void Engine::cmdMediaControl(const Json& cmd) { compositor_->controlMedia(cmd); }

void Engine::cmdSourceRect(const Json& cmd) {
    // "id" names the source, not the request: no reply.
    compositor_->setSourceRect(cmd);
}

void Engine::cmdSourceMessage(const Json& cmd) {
    // "source" names the source, not the request: no reply.
    compositor_->setSourceMessage(cmd);
}

void Engine::cmdRankData(const Json& cmd) {
    // "source" names the source, not the request: no reply.
    compositor_->setRankData(cmd);
}

void Engine::cmdSourceSelect(const Json& cmd) {
    // "id" names the source; no reply, no event.
    compositor_->selectSource(cmd);
}

void Engine::cmdPreviewAttach(const Json& cmd) { events_.reply(cmd, compositor_->attachPreview(cmd)); }

void Engine::cmdPreviewRect(const Json& cmd) { compositor_->setPreviewRect(cmd); }

void Engine::cmdPreviewConfig(const Json& cmd) { compositor_->configurePreview(cmd); }

void Engine::cmdCanvasSet(const Json& cmd) {
    if (outputs_->anyRunning()) {
        events_.reply(cmd, Json::object().set("ok", false).set("error", "أوقف التسجيل والبث قبل تغيير الدقة."));
        return;
    }
    Json result = compositor_->setCanvas(cmd);
    browser_->setCanvasFps(compositor_->canvas().fps.load());
    events_.reply(cmd, result);
}

// The browser commands name pages, not requests: none replies.
void Engine::cmdBrowserKeep(const Json& cmd) {
    std::vector<std::string> ids;
    for (const Json& id : cmd.get("ids").items()) ids.push_back(id.asString(""));
    browser_->keep(ids);
}

void Engine::cmdBrowserSamples(const Json& cmd) {
    if (cmd.get("on").asBool(false))
        browser_->sampleMode("air", "idle");
    else
        browser_->sampleMode("idle", "air");
}

void Engine::cmdBrowserEvent(const Json& cmd) {
    browser_->event(cmd.get("id").asString(""), cmd.get("detail").dump());
}

void Engine::cmdBrowserReload(const Json& cmd) { compositor_->reloadPage(cmd.get("id").asString("")); }

void Engine::cmdSnapshot(const Json& cmd) { compositor_->snapshot(cmd); }

void Engine::cmdAudioChannels(const Json& cmd) { audio_->setChannels(cmd.get("channels")); }

void Engine::cmdAudioChannel(const Json& cmd) { audio_->configureChannel(cmd); }

void Engine::cmdAudioMonitor(const Json& cmd) { audio_->setMonitorDevice(cmd.get("device").asString("")); }

void Engine::cmdDebugStall(const Json& cmd) {
    int ms = std::clamp(cmd.get("ms").asInt(0), 0, 5000);
    std::string thread = cmd.get("thread").asString("");
    if (!engineTestMode() || ms == 0) {
        events_.reply(cmd, Json::object().set("ok", false));
        return;
    }
    logLine("debug.stall %s %d ms", thread.c_str(), ms);
    events_.reply(cmd, Json::object().set("ok", true).set("atSample", audio_->samplesAt(monotonicTicks())));
    if (thread == "render")
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    else if (thread == "audio")
        audio_->requestStall(ms);
    else if (thread == "encoder")
        outputs_->freeze(ms);
}

void Engine::cmdDebugEncodeFile(const Json& cmd) {
    // A bench of the native encoder; runs on the render thread, so frames
    // wait while it encodes.
    if (!engineTestMode()) {
        events_.reply(cmd, Json::object().set("ok", false).set("error", ""));
        return;
    }
    events_.reply(cmd, encodeNv12File(cmd));
}

void Engine::cmdRecordStart(const Json& cmd) {
    outputs_->startRecording(cmd, compositor_->canvas().outputFormat());
}

void Engine::cmdRecordStop(const Json&) { outputs_->stopRecording(); }

void Engine::cmdStreamStart(const Json& cmd) {
    outputs_->startStreaming(cmd, compositor_->canvas().outputFormat());
}

void Engine::cmdStreamStop(const Json&) { outputs_->stopStreaming(); }

void Engine::cmdProjectorOpen(const Json& cmd) {
    Projector& projector = compositor_->projector();
    const CanvasConfig& canvas = compositor_->canvas();
    bool ok = projector.open(cmd.get("fullscreen").asBool(false), cmd.get("monitor").asInt(0), canvas.width,
                             canvas.height);
    events_.reply(cmd, Json::object().set("ok", ok));
    if (ok) projector.reportOpened();
}

void Engine::cmdProjectorClose(const Json&) { compositor_->projector().close(); }
void Engine::cmdAlertPlay(const Json& cmd) { compositor_->alerts().play(compositor_->scene(), cmd); }

void Engine::cmdAlertPrime(const Json& cmd) { events_.reply(cmd, compositor_->alerts().prime(cmd)); }

void Engine::cmdAlertClear(const Json& cmd) {
    // "source" names the source, not the request: no reply.
    compositor_->alerts().clear(compositor_->scene(), cmd);
}

void Engine::cmdVst(const Json& cmd) {
    const std::string name = cmd.get("cmd").asString("");
    const std::string channel = cmd.get("channel").asString("");
    const std::string filter = cmd.get("filter").asString("");
    try {
        if (name == "vst.scan") {
            events_.reply(cmd, vst_->scan(cmd.get("folders"), cmd.get("rescan").asBool(false),
                                          cmd.get("standard").asBool(true)));
            return;
        }
        if (name == "vst.params") {
            events_.reply(cmd, vst_->params(channel, filter));
            return;
        }
        Result<> done = Failure{"unknown command", "unknown command"};
        if (name == "vst.param") {
            // Truncated to an id the way the UI numbers them; out of range
            // or not finite counts as 0.
            const double param = cmd.get("param").asNumber(0);
            const uint32_t id = param >= 0 && param <= 4294967295.0 ? uint32_t(param) : 0;
            done = vst_->setParam(channel, filter, id, cmd.get("value").asFinite(0));
        } else if (name == "vst.editor") {
            done = vst_->editor(channel, filter, cmd.get("open").asBool(true));
        }
        Json payload = Json::object().set("ok", done.ok());
        if (!done) payload.set("error", done.failure().userMessage);
        events_.reply(cmd, std::move(payload));
    } catch (const std::exception& e) {
        // A plug-in task that threw: the worker answers instead of ending
        // the process.
        logLine("vst: %s failed: %s", name.c_str(), e.what());
        events_.reply(cmd, Json::object().set("ok", false).set("error", "الإضافة لم تستجب"));
    } catch (...) {
        logLine("vst: %s failed", name.c_str());
        events_.reply(cmd, Json::object().set("ok", false).set("error", "الإضافة لم تستجب"));
    }
}

// The "vcam." commands queue their work on the camera's worker and answer
// with "vcam.state" events; only "vcam.status" replies.
void Engine::cmdVcamStart(const Json&) { vcam_->start(); }

void Engine::cmdVcamStop(const Json&) { vcam_->stop(); }

void Engine::cmdVcamRegister(const Json&) { vcam_->registerDevices(false); }

void Engine::cmdVcamUnregister(const Json&) { vcam_->registerDevices(true); }

void Engine::cmdVcamRemove(const Json&) { vcam_->remove(); }

void Engine::cmdVcamStatus(const Json& cmd) { events_.reply(cmd, vcam_->status()); }

void Engine::cmdVaudioSet(const Json& cmd) {
    // No reply; either key may be absent.
    if (cmd.has("enabled")) vaudio_->shm().setEnabled(cmd.get("enabled").asBool(false));
    if (cmd.has("offsetMs")) {
        // A non-finite value counts as 0; the writer clamps to -300..700.
        const double ms = cmd.get("offsetMs").asClamped(0, -1e6, 1e6);
        vaudio_->shm().setOffset(static_cast<int64_t>(ms));
    }
}

void Engine::cmdPhoneInfo(const Json& cmd) { events_.reply(cmd, phone_->phoneInfo()); }

void Engine::cmdPhoneRekey(const Json& cmd) {
    const std::string renewed = phone_->phonePassphrase(true);
    // Sources that listen with the pass phrase (phone cameras) take the new
    // one when they are set up again; this build has none to restart yet.
    Json info = phone_->phoneInfo();
    info.set("ok", !renewed.empty());
    events_.reply(cmd, std::move(info));
}
