/*
 * Switches the virtual camera on and off and registers its reader programs. The public calls only
 * post tasks to one worker thread, so slow steps such as the authentication prompt do not hold up
 * the caller, and tasks report their outcome as events. Two flags carry the state: on_ says
 * whether the camera is on, and started_ whether the reader services were started from here. Each
 * event includes a fresh status, so a task must set the flags before it emits. shutdown joins the
 * worker before it closes the shared memory.
 */
#include "vdev/virtual_camera.h"

#include "libs/protocol/engine_events.h"

#include "core/events.h"
#include "core/test_mode.h"
#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/common/process.h"
#include "vdev/vdev_registration.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>

namespace {

// Sent with the "error" state when the camera's unit is missing or names no existing regular file.
constexpr const char* kNotRegistered =
    "مكوّن الكاميرا الافتراضية غير مسجّل في ويندوز. سجّله مرة واحدة من زر «تسجيل الكاميرا» (يطلب ويندوز موافقة "
    "المسؤول).";
constexpr const char* kProgramMissing = "ملف المكوّن mivora-vcam.dll غير موجود بجانب المحرك.";
constexpr const char* kElevationDeclined = "أُلغي التسجيل: لم تتم الموافقة على طلب ويندوز.";

// The mask keeps the low 32 bits, since unsigned long has 64 on 64-bit Linux: exit code 127 gives
// "0x0000007F" and -1 gives "0xFFFFFFFF".
std::string codeText(unsigned long code) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08lX", code & 0xFFFFFFFFul);
    return buf;
}

// The kernel keeps a folder under /sys/module for a loaded module, so no privilege is needed to
// ask.
bool moduleLoaded() {
    struct stat st {};
    return stat("/sys/module/v4l2loopback", &st) == 0;
}

// The command that loads the loopback module as root. In test mode
// MIVORA_VCAM_MODPROBE (an absolute path) stands in for it, since no
// kernel module can be loaded there.
std::vector<std::string> modprobeCommand(bool* mustRun) {
    if (engineTestMode()) {
        const char* fake = std::getenv("MIVORA_VCAM_MODPROBE");
        if (fake && fake[0] == '/') {
            *mustRun = true;
            return {fake, "v4l2loopback"};
        }
    }
    *mustRun = !moduleLoaded();
    // The caller runs this only when `mustRun` is set, so a loaded module brings up no prompt.
    return {"pkexec", "/sbin/modprobe", "v4l2loopback", "devices=1", "exclusive_caps=1",
            "card_label=Mivora Studio Camera"};
}

// Starts or stops the readers' user services, best effort: a desktop
// without a systemd user manager runs the readers itself. Not in test mode,
// where the tests run the readers.
void systemctlUser(const char* verb) {
    if (engineTestMode() || searchPath("systemctl").empty()) return;
    RunResult r = runProcess({"systemctl", "--user", verb, "mivora-vcam.service", "mivora-vaudio.service"}, 10000,
                             true);
    if (!r.started || r.exitCode != 0)
        logLine("vcam: systemctl --user %s failed (%d): %s", verb, r.exitCode, r.output.c_str());
}

void systemctlReload() {
    // Makes the user manager read the unit files again after they were written or deleted; without
    // it systemd keeps working from the old ones.
    if (engineTestMode() || searchPath("systemctl").empty()) return;
    runProcess({"systemctl", "--user", "daemon-reload"}, 10000, false);
}

}  // namespace

VirtualCamera::VirtualCamera(EventSink& events, Clock& clock)
    : events_(events), shm_(clock, vcamNamesFromEnv()) {
    if (!worker_.start()) logLine("vcam: the worker thread cannot start");
}

void VirtualCamera::shutdown() {
    // The worker goes first: a task still running after the next lines could set on_ again or use
    // the shared memory while it closes.
    worker_.quitAndJoin(TaskLoop::Millis::max());
    on_.store(false);
    shm_.closeShm();
}

void VirtualCamera::start() {
    worker_.post([this] { startTask(); });
}

// Clears on_ alone. The services keep running and started_ stays set, so the next start takes the
// short way; remove is the call that stops them.
void VirtualCamera::stop() {
    worker_.post([this] {
        on_.store(false);
        emitState("off");
    });
}

void VirtualCamera::registerDevices(bool unregister) {
    // The flag is captured by value because the task may run after this call has returned.
    worker_.post([this, unregister] { registerTask(unregister); });
}

void VirtualCamera::remove() {
    worker_.post([this] { removeTask(true); });
}

void VirtualCamera::startTask() {
    // Either flag is enough: started_ alone means the camera was stopped but its services were
    // left running, so the module and service steps can be skipped.
    if (on_.load() || started_) {
        on_.store(true);
        emitState("on");
        return;
    }
    // started_ stays false here, so a later remove does not try to stop services that were never
    // started.
    if (vcamLocalModeFromEnv()) {
        on_.store(true);
        logLine("vcam: local test mode (no Frame Server camera)");
        emitState("on");
        return;
    }
    // Checked before "starting" is announced and before the prompt, so that nobody has to
    // authenticate for a camera without a reader program.
    if (!isRegularFile(registeredProgramPath(VdevProgram::Camera))) {
        emitState("error", kNotRegistered);
        return;
    }
    emitState("starting");
    bool mustLoad = false;
    const std::vector<std::string> modprobe = modprobeCommand(&mustLoad);
    if (mustLoad) {
        // pkexec shows the authentication prompt; the user may take a while.
        RunResult r = runProcess(modprobe, 120000, true);
        if (!r.started || r.exitCode != 0) {
            // A command that could not be launched has no exit code; 0xFFFFFFFF is reported in its
            // place.
            const unsigned long code = r.started ? static_cast<unsigned long>(r.exitCode) : 0xFFFFFFFFul;
            logLine("vcam: start failed %s (loading v4l2loopback: %s)", codeText(code).c_str(), r.output.c_str());
            emitState("error", "تعذر تشغيل الكاميرا الافتراضية (" + codeText(code) +
                                   "). أعد المحاولة، وإن تكرر فأعد تسجيل المكوّن.");
            return;
        }
    }
    // The result is not looked at: a failure is logged in the helper, and the camera still goes on
    // for readers started in another way.
    systemctlUser("start");
    started_ = true;
    on_.store(true);
    logLine("vcam: started");
    emitState("on");
}

// With `announce` false the flags and services change silently, because unregistering sends its
// own states. Services that were not started from here are left alone.
void VirtualCamera::removeTask(bool announce) {
    if (started_) systemctlUser("stop");
    started_ = false;
    on_.store(false);
    logLine("vcam: removed %s", codeText(0).c_str());
    if (announce) emitState("removed");
}

void VirtualCamera::registerTask(bool unregister) {
    if (unregister) {
        // The services are stopped while their units still exist; the files are deleted further
        // down.
        removeTask(false);
    } else if (!isRegularFile(vdevProgramPath(VdevProgram::Camera))) {
        emitState("error", kProgramMissing);
        return;
    }
    emitState(unregister ? "unregistering" : "registering");
    std::string reason;
    bool ok = true;
    if (unregister) {
        // The chain ends at the first failure, so `reason` tells about that step and the later
        // ones are not tried. A unit that is already gone counts as removed, so unregistering can
        // be repeated.
        ok = removeUnit(VdevProgram::Camera, &reason) && removeUnit(VdevProgram::Audio, &reason) &&
             removeAlsaConfig(&reason);
    } else {
        // Each later step runs only while `ok` holds. An absent microphone program or ALSA plugin
        // is skipped without an error, but a failed installation of one fails the whole
        // registration, and the units already written stay.
        ok = installUnit(VdevProgram::Camera, vdevProgramPath(VdevProgram::Camera), &reason);
        // The microphone is registered only when its program is beside the engine.
        const std::string audio = vdevProgramPath(VdevProgram::Audio);
        if (ok && isRegularFile(audio)) ok = installUnit(VdevProgram::Audio, audio, &reason);
        // The ALSA device serves programs that record through ALSA alone.
        if (ok && isRegularFile(alsaPluginPath())) ok = installAlsaConfig(alsaPluginPath(), &reason);
    }
    const unsigned long code = ok ? 0 : 1;
    logLine("vcam: register %s exit %lu%s%s", unregister ? "/u" : "", code, ok ? "" : ": ", reason.c_str());
    if (!ok) {
        emitState("error", "لم ينجح التسجيل (رمز " + std::to_string(code) + ").");
        return;
    }
    // Reached only when every step succeeded, and done before the final state is announced.
    systemctlReload();
    emitState(unregister ? "unregistered" : "registered");
}

// "message" is left out when empty. The status is built at this moment, so it shows the flags as
// the caller has just set them.
void VirtualCamera::emitState(const char* state, const std::string& message) {
    Json ev = Json::object().set("ev", engine_events::kVcamState).set("state", state);
    if (!message.empty()) ev.set("message", message);
    ev.set("status", buildStatus());
    events_.emit(ev);
}

Json VirtualCamera::buildStatus() const {
    // "Registered" needs a unit whose program exists; "here" compares the path text with the
    // program beside this engine, ignoring case, without looking for the file. A unit that runs an
    // existing /opt/a/mivora-vcam while the engine is in /opt/b gives registered true and
    // registeredHere false.
    auto registered = [](VdevProgram p) { return isRegularFile(registeredProgramPath(p)); };
    auto here = [](VdevProgram p) {
        const std::string path = registeredProgramPath(p);
        return !path.empty() && strcasecmp(path.c_str(), vdevProgramPath(p).c_str()) == 0;
    };
    return Json::object()
        .set("on", on_.load())
        .set("registered", registered(VdevProgram::Camera))
        .set("registeredHere", here(VdevProgram::Camera))
        .set("dllPresent", isRegularFile(vdevProgramPath(VdevProgram::Camera)))
        .set("audioRegistered", registered(VdevProgram::Audio))
        .set("audioRegisteredHere", here(VdevProgram::Audio))
        .set("audioDllPresent", isRegularFile(vdevProgramPath(VdevProgram::Audio)))
        .set("localTest", vcamLocalModeFromEnv());
}

Json VirtualCamera::status() const { return buildStatus(); }

Json VirtualCamera::stats() const {
    Json s = Json::object()
                 .set("on", on_.load())
                 .set("reading", shm_.reading())
                 .set("written", static_cast<long long>(shm_.framesWritten()));
    // Without a header the request and reader keys are left out altogether, so a consumer must not
    // expect them.
    if (const VcamShmHeader* h = shm_.header()) {
        // The field helpers are given a non-const header; the counters are only loaded here, not
        // stored.
        auto* v = const_cast<VcamShmHeader*>(h);
        const VcamRequest r = readVcamRequest(v);
        s.set("reqW", r.width).set("reqH", r.height).set("reqFps", r.fps);
        s.set("readerFrames", static_cast<long long>(vcamField(v->readerFrames).load()));
        s.set("readerPlaceholder", static_cast<long long>(vcamField(v->readerPlaceholder).load()));
    }
    return s;
}
