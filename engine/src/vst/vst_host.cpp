/*
 * Carries requests from other threads to the plug-in thread and looks after its instances there.
 * post() queues a guarded task without waiting, while editor(), params() and setParam() use call()
 * and give up after a time limit. On the same thread a periodic tick hands the processor's
 * parameter changes to the controller and saves edited state. At the end, endThread() closes and
 * unloads the live instances one by one, then joins the thread.
 */
#include "vst/vst_host.h"

#include "libs/common/log.h"
#include "libs/seams/audio_format.h"
#include "vst/vst_filter.h"
#include "vst/vst_instance.h"
#include "vst/vst_interfaces.h"
#include "vst/vst_run_loop.h"

#include <pluginterfaces/gui/iplugview.h>

#include <algorithm>

using namespace Steinberg;

namespace {

Failure noAnswer() { return Failure{"the plug-in did not answer", "الإضافة لم تستجب"}; }
Failure noPlugin() { return Failure{"no plug-in for this filter", "لا توجد إضافة لهذا الفلتر"}; }
Failure notReady() { return Failure{"the plug-in is not ready", "الإضافة غير جاهزة"}; }

constexpr std::chrono::milliseconds kEditorWait{15000};
constexpr std::chrono::milliseconds kCommandWait{5000};
// Applies to each live instance in turn: with four of them, shutDown() can wait up to 4 x 3 s,
// plus 3 s for the thread, 15 s in all.
constexpr std::chrono::milliseconds kUnloadWait{3000};
constexpr std::chrono::milliseconds kThreadEndWait{3000};

// Converts UTF-16 to UTF-8, reading at most max units, so a full array without a terminator is not
// overrun.
std::string utf8Of(const Vst::TChar* text, size_t max) {
    std::string out;
    size_t n = 0;
    while (n < max && text[n]) ++n;
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = uint16_t(text[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && uint16_t(text[i + 1]) >= 0xDC00 &&
            uint16_t(text[i + 1]) < 0xE000) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
            // written below as F0 9F 98 80. The extra step of i skips the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (uint16_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            // Half a pair on its own has no valid UTF-8 form, so it becomes the replacement
            // character.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // Two bytes hold 5 + 6 bits: 0xE9 becomes C3 A9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Plug-in thread: the reply of "vst.params".
Json describeParams(Instance& inst) {
    const VstStatus s = inst.statusNow();
    Json out = Json::object().set("ok", s == VstStatus::Ready).set("name", inst.nameNow());
    if (s == VstStatus::Loading) return out.set("error", "قيد التحميل");
    if (s == VstStatus::Failed) return out.set("error", inst.errorNow());
    Json list = Json::array();
    bool editor = false;
    if (inst.controller) {
        for (int32 i = 0; i < inst.controller->getParameterCount(); ++i) {
            Vst::ParameterInfo info{};
            // A parameter the controller cannot describe is left out, so the list may be shorter
            // than the count.
            if (inst.controller->getParameterInfo(i, info) != kResultOk) continue;
            const double value = inst.controller->getParamNormalized(info.id);
            // Zeroed first, so the text stays empty if the controller writes none.
            Vst::String128 text{};
            inst.controller->getParamStringByValue(info.id, value, text);
            list.push(Json::object()
                          .set("id", double(info.id))
                          .set("title", utf8Of(info.title, 128))
                          .set("units", utf8Of(info.units, 128))
                          .set("value", value)
                          .set("text", utf8Of(text, 128))
                          .set("steps", double(info.stepCount))
                          .set("canAutomate", (info.flags & Vst::ParameterInfo::kCanAutomate) != 0)
                          .set("readOnly", (info.flags & Vst::ParameterInfo::kIsReadOnly) != 0)
                          .set("bypass", (info.flags & Vst::ParameterInfo::kIsBypass) != 0));
        }
        // This view is made only to learn whether an editor can be offered; it is released without
        // being attached.
        IPlugView* view = inst.controller->createView(Vst::ViewType::kEditor);
        editor = editorViewFits(view);
        if (view) view->release();
    }
    out.set("params", std::move(list));
    out.set("editor", editor);
    out.set("latencyMs", inst.latency.load() * 1000.0 / kSampleRate);
    return out;
}

}  // namespace

VstHost::VstHost(EventSink& events)
    : events_(events),
      loop_("vst"),
      application_(std::make_unique<vsthost::MivoraHost>()),
      runLoop_(std::make_unique<VstRunLoop>(loop_)),
      editors_(loop_, instances_, events_) {
    // A fault in the tick is ignored: the next one runs all the same.
    loop_.every(kIdle, [this] { guarded([this] { idleTick(); }); });
}

VstHost::~VstHost() {
    // The members below go with this object: a thread still at work (a
    // plug-in slow to load or unload on a busy machine) is waited for, not
    // left behind. A host whose thread hangs is never destroyed (the engine
    // keeps it).
    if (!shutDown_) endThread(std::chrono::milliseconds::max());
}

Vst::IHostApplication& VstHost::application() { return *application_; }

Linux::IRunLoop& VstHost::runLoop() { return *runLoop_; }

std::unique_ptr<AudioFilter> VstHost::makeFilter() { return std::make_unique<VstFilter>(*this); }

bool VstHost::post(std::function<void()> task) {
    // When the thread cannot be started, the task is discarded and the caller gets false.
    if (!startThread()) return false;
    return loop_.post([task = std::move(task)] {
        runGuarded(task);
        // A task abandoned by a fault is still destroyed here: what it held
        // (an instance reference, a call's result slot) is let go.
    });
}

Result<> VstHost::editor(const std::string& channel, const std::string& filter, bool open) {
    auto inst = instances_.find(channel, filter);
    if (!inst) return noPlugin();
    // Checked here to answer without waiting, and for opening again in the task, since the status
    // can change while the task is queued.
    if (inst->statusNow() != VstStatus::Ready) return notReady();
    auto done = call(
        [inst, open, channel, filter]() -> Result<> {
            if (!open) {
                inst->host.editors().close(*inst);
                return {};
            }
            if (inst->statusNow() != VstStatus::Ready) return notReady();
            return inst->host.editors().open(*inst, channel, filter);
        },
        kEditorWait);
    // Two levels of failure: an empty result means no answer in time, otherwise the task's own
    // result is passed on.
    if (!done) return noAnswer();
    return *done;
}

Json VstHost::params(const std::string& channel, const std::string& filter) {
    auto inst = instances_.find(channel, filter);
    if (!inst) return Json::object().set("ok", false).set("error", noPlugin().userMessage);
    // No status check is needed before this: describeParams() reports loading and failure itself.
    auto out = call([inst] { return describeParams(*inst); }, kCommandWait);
    if (!out) return Json::object().set("ok", false).set("error", noAnswer().userMessage);
    return std::move(*out);
}

Result<> VstHost::setParam(const std::string& channel, const std::string& filter, uint32_t id, double value) {
    auto inst = instances_.find(channel, filter);
    if (!inst) return noPlugin();
    if (inst->statusNow() != VstStatus::Ready) return notReady();
    // NaN becomes 0 before it can reach the plug-in.
    const double v = value > 0 ? std::min(value, 1.0) : 0.0;
    auto ok = call(
        [inst, id, v] {
            if (inst->statusNow() != VstStatus::Ready) return false;
            // The controller is told directly, while the processor gets the same value through
            // inputTransfer with its next block.
            if (inst->controller) inst->controller->setParamNormalized(id, v);
            inst->inputTransfer.add(id, v, 0);
            // Counted after the change was added, the order process() relies on. If the count was
            // 4, pendingSave becomes 5, and the save waits until a block has applied edit 5.
            inst->pendingSave = inst->editCount.fetch_add(1) + 1;
            inst->lastEditTime = vstNowMs();
            return true;
        },
        kCommandWait);
    if (!ok) return noAnswer();
    // The task ran, but the plug-in had stopped being ready by then.
    if (!*ok) return notReady();
    return {};
}

// Decides whether an edit should be saved now; a negative pendingSave means none is waiting. With
// pendingSave 5 and 4 edits applied, an edit made at 10000 ms is due from 11001 ms, or as soon as
// the fifth is applied. The time limit covers a channel whose audio is not running.
bool saveIsDue(int64_t pendingSave, int64_t appliedEditCount, uint64_t lastEditMs, uint64_t nowMs) {
    if (pendingSave < 0) return false;
    return appliedEditCount >= pendingSave || nowMs > lastEditMs + 1000;
}

void VstHost::idleTick() {
    for (const auto& inst : instances_.live()) {
        if (inst->statusNow() != VstStatus::Ready) continue;
        // The flag is cleared before the transfer is emptied. A change added meanwhile sets it
        // again for the next tick; clearing it afterwards could leave that change waiting.
        if (inst->controller && inst->outputChangesPending.exchange(false)) {
            Vst::ParamID id;
            Vst::ParamValue value;
            int32 offset;
            while (inst->outputTransfer.next(id, value, offset)) inst->controller->setParamNormalized(id, value);
        }
        if (saveIsDue(inst->pendingSave, inst->appliedEditCount.load(), inst->lastEditTime, vstNowMs())) {
            // Cleared before saving, so a save that faults is not tried again on every tick.
            inst->pendingSave = -1;
            inst->saveState();
        }
    }
}

bool VstHost::shutDown() {
    // A repeated call returns the first outcome and does not wait again.
    if (shutDown_) return threadEnded_;
    return endThread(kThreadEndWait);
}

bool VstHost::endThread(std::chrono::milliseconds threadWait) {
    // Set before the work starts, so the destructor does not run the whole sequence a second time.
    shutDown_ = true;
    for (const auto& inst : instances_.live()) {
        (void)call(
            [inst] {
                // The editor is closed first, while the code of its view is still loaded. The
                // outcome of call() is ignored: a plug-in that does not answer must not keep the
                // others from being unloaded.
                inst->host.editors().close(*inst);
                inst->markFaulted("", false);
                inst->unload();
                return true;
            },
            kUnloadWait);
    }
    // shutDown() passes a limited wait and may report failure; the destructor passes the longest
    // one, because the members must not go while the thread still uses them.
    threadEnded_ = loop_.quitAndJoin(threadWait);
    if (!threadEnded_)
        logLine("vst: the plug-in thread did not end within %d ms; left behind", int(threadWait.count()));
    return threadEnded_;
}
