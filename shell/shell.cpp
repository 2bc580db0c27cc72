/*
 * Carries messages between the UI page, the engine and the shell's services. A page message
 * addressed to the engine is passed on as a command; any other goes through the request table to a
 * handler, and answers travel back through hostReply and postToUi as a task on the loop that ends
 * in deliver. Engine lines are posted to the same loop by the reader thread and held until "init"
 * sets uiReady_, which reqInit then follows with the held lines. destroy sets destroyed_ first,
 * and from then on page messages are ignored.
 */
#include "shell/shell.h"

#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/common/text.h"
#include "libs/common/version.h"
#include "libs/net/address_policy.h"
#include "libs/protocol/engine_events.h"
#include "shell/file_io.h"
#include "shell/host_reply.h"
#include "shell/hotkeys.h"
#include "shell/ui_host.h"

#include <filesystem>
#include <optional>

namespace {

// Goes out as the "message" of the fatal event; the texts below go out as "error" beside an "ok"
// of false.
constexpr const char* kEngineStartFailed = "تعذر تشغيل محرك Mivora Studio (mivora-engine).";
constexpr const char* kNoDestination = "لا توجد وجهة بث جاهزة. فعّل منصة وأدخل مفتاحها.";
constexpr const char* kNoStreamKey = "أدخل مفتاح البث من الإعدادات أولًا.";
constexpr const char* kBadServer = "عنوان الخادم يجب أن يبدأ بـ rtmp://";
constexpr const char* kBadStreamKey = "مفتاح البث غير صالح: لا يقبل المسافات ولا الرموز / ? #";

// A string shorter than the prefix compares unequal, and position 0 is valid even in an empty
// string, so no length check is needed.
bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The "ev" of an engine line when it is one of the periodic snapshots, else "".
std::string periodicSnapshotOf(const std::string& line) {
    // A line that does not parse counts as no snapshot and is held like any other line.
    bool ok = false;
    const Json parsed = Json::parse(line, &ok);
    if (!ok) return {};
    const Json& ev = parsed.get("ev");
    if (!ev.isString() || !engine_events::isPeriodicSnapshot(ev.str())) return {};
    return ev.str();
}

Json okReply(bool ok) { return Json::object().set("ok", ok); }

// The names a page may set or delete: the stream keys and the devices' tokens.
bool isCredentialName(const std::string& name) { return isStreamKeyName(name) || startsWith(name, "device:"); }

}  // namespace

// bytes_ is kept equal to the summed sizes of the held lines. With a limit of 10 and lines of 4
// and 5 bytes held, adding one of 6 makes 15; dropping the 4 leaves 11, still over, so the 5 goes
// too and 6 remain. The newest line stays even when it is over the limit alone, because the loop
// stops at one line.
void PendingEngineLines::add(std::string line) {
    std::string snapshot = periodicSnapshotOf(line);
    if (!snapshot.empty()) {
        // Only the newest snapshot of a kind is worth holding.
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
            // At most one line of each kind is held, so the search can end at the first match. The
            // new snapshot goes to the back, not into the old one's place, which keeps arrival
            // order.
            if (it->snapshot == snapshot) {
                bytes_ -= it->line.size();
                lines_.erase(it);
                ++dropped_;
                break;
            }
        }
    }
    // The size has to be read before the move below, after which line no longer holds its text.
    bytes_ += line.size();
    lines_.push_back(Held{std::move(line), std::move(snapshot)});
    while (bytes_ > maxBytes_ && lines_.size() > 1) {
        bytes_ -= lines_.front().line.size();
        lines_.pop_front();
        if (dropped_++ == 0) logLine("shell: engine lines before the UI's init over the limit, oldest dropped");
    }
}

// Leaves the store empty and ready for use again; the dropped count is kept.
std::deque<std::string> PendingEngineLines::take() {
    bytes_ = 0;
    std::deque<std::string> out;
    for (Held& held : lines_) out.push_back(std::move(held.line));
    lines_.clear();
    return out;
}

bool isOpenableUrl(const std::string& url) {
    if (url.empty() || hasControlBytes(url) || url.find(' ') != std::string::npos) return false;
    const bool https = startsWith(url, "https://");
    if (!https && !startsWith(url, "http://")) return false;
    const auto host = urlHost(url);
    if (!host || host->empty()) return false;
    // Plain http only to this machine, by its exact name: a prefix test
    // would let http://localhost.example.net through.
    return https || *host == "127.0.0.1" || *host == "localhost";
}

// An empty name passes, and no length is checked: reqTiktokProfile tests both itself.
bool isProfileName(const std::string& name) {
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

// The table can be made before the members declared after it exist, since its rows store only this
// and a member pointer; no handler runs until a message is dispatched.
Shell::Shell(TaskLoop& loop, ShellSettings settings)
    : loop_(loop), settings_(std::move(settings)), desktop_(loop), requests_(makeRequestTable()) {
    setEngineProgram(settings_.folders.appDir + "/mivora-engine");
}

Shell::~Shell() {
    if (engine_) engine_->stop(0);
    // A picker still open waits for nobody now; its answer goes nowhere.
    if (services_.dialogs) services_.dialogs->cancelAll();
    // No time limit, because the picker threads use this and the dialogs until they end. Without
    // the cancelAll before it, the join would last as long as a user leaves a picker open.
    pickers_.joinAll(std::chrono::milliseconds::max());
}

// The two helpers differ in the prefix flag, which only module sets. As exact names win,
// "tiktok.link" reaches reqTiktokLink while "tiktok.other" falls to reqIntegrations. The three
// dialog rows share one handler, which reads the "op" again to choose the picker.
RequestTable Shell::makeRequestTable() {
    auto row = [this](const char* name, void (Shell::*handler)(const Json&)) { return memberRow(name, this, handler); };
    auto module = [this](const char* prefix, void (Shell::*handler)(const Json&)) {
        return RequestRow{prefix, [this, handler](const Json& r) { (this->*handler)(r); }, true};
    };
    return RequestTable({
        row("init", &Shell::reqInit),
        row("save", &Shell::reqSave),
        row("cred.set", &Shell::reqCredSet),
        row("cred.get", &Shell::reqCredGet),
        row("cred.del", &Shell::reqCredDel),
        row("stream.start", &Shell::reqStreamStart),
        row("dialog.folder", &Shell::reqDialog),
        row("dialog.image", &Shell::reqDialog),
        row("dialog.file", &Shell::reqDialog),
        row("open.url", &Shell::reqOpenUrl),
        row("open.path", &Shell::reqOpenPath),
        row("mkdir", &Shell::reqMkdir),
        row("cache.clear", &Shell::reqCacheClear),
        row("engine.restart", &Shell::reqEngineRestart),
        row("app.quit", &Shell::reqAppQuit),
        row("devtools", &Shell::reqDevtools),
        row("dock.style", &Shell::reqDockStyle),
        row("hotkeys.set", &Shell::reqHotkeysSet),
        // The account's windows are the shell's to open; the module's other
        // requests go to it whole, and so do the chat relay's and the media
        // worker's, which answer (or ignore) each name themselves.
        row("tiktok.link", &Shell::reqTiktokLink),
        row("tiktok.profile", &Shell::reqTiktokProfile),
        module("tiktok.", &Shell::reqIntegrations),
        module("chat.", &Shell::reqIntegrations),
        module("media.", &Shell::reqMedia),
    });
}

// Replaces the whole bridge and stops the old one without a wait. The new engine is not started
// here, so startEngine must follow, and a reference taken earlier from engine() is no longer
// valid.
void Shell::setEngineProgram(std::string program) {
    EngineBridge::Options o;
    o.program = std::move(program);
    o.workDir = settings_.folders.appDir;
    o.logsDir = settings_.folders.logsDir;
    // The reader thread posts; the lines are handled on the UI thread.
    o.onLine = [this](std::string&& line) {
        // The task owns the text, and mutable lets it move the text on instead of copying it.
        loop_.post([this, l = std::move(line)]() mutable { onEngineLine(std::move(l)); });
    };
    o.onEnd = [this] { loop_.post([this] { onEngineEnded(); }); };
    if (engine_) engine_->stop(0);
    engine_ = std::make_unique<EngineBridge>(std::move(o));
}

// The caller is not told of a failure: the page hears of it as a fatal event. Before "init" one
// such event is held, and a second failed start replaces it.
void Shell::startEngine() {
    if (engine_->start()) return;
    Json fatal = Json::object().set("ev", engine_events::kFatal).set("message", kEngineStartFailed);
    // At start-up no page listens yet: the UI hears it right after its init.
    if (!uiReady_) heldFatal_ = fatal.dump();
    else postToUi(std::move(fatal));
}

void Shell::stopEngine(int waitMs) { engine_->stop(waitMs); }

void Shell::sendToEngine(const Json& command) { engine_->send(command); }

// The hooks capture this, so the modules must stop calling them before the shell goes. Each looks
// at services_ when it is called, and without a credential store reading and writing give false
// and deleting does nothing.
void Shell::startIntegrations() {
    if (!services_.integrations) return;
    HostHooks host;
    host.post = [this](Json v) { postToUi(std::move(v)); };
    host.credRead = [this](const std::string& name, std::string& out) { return credRead(name, out); };
    host.credWrite = [this](const std::string& name, const std::string& value) {
        return services_.credentials && services_.credentials->write(name, value);
    };
    host.credDelete = [this](const std::string& name) {
        if (services_.credentials) services_.credentials->remove(name);
    };
    host.streamStart = [this](const std::string& url, const std::string& secret, const Json& options) {
        startIntegrationStream(url, secret, options);
    };
    host.streamStop = [this] { stopIntegrationStream(); };
    // The relay posts through the same function as the TikTok hooks; cookie is left an empty
    // function.
    ChatHooks chat;
    chat.post = host.post;
    services_.integrations->init(chat, host);
}

// Returns before the page has the message. Whether it still goes out is decided in deliver when
// the task runs, so one posted just before the shut-down may be dropped.
void Shell::postToUi(Json value) {
    // Serialised on the calling thread; delivered on the UI thread.
    std::string text = value.dump();
    loop_.post([this, t = std::move(text)] { deliver(t); });
}

void Shell::hostReply(const Json& request, Json reply) { postToUi(hostReplyMessage(request, std::move(reply))); }

void Shell::answerUnavailable(const Json& request) {
    hostReply(request, Json::object().set("ok", false).set("error", kServiceMissing));
}

void Shell::deliver(const std::string& json) {
    // After the shut-down order nothing more reaches the page (tasks queued
    // before the loop ended still run); shell messages meet a missing view
    // only while it is being made: dropped.
    if (destroyed_) return;
    if (ui_ && ui_->hasView()) ui_->postMessage(json);
}

// Once the page is ready a line goes on as the text it came as; lines are parsed only while they
// are held, to tell their snapshot kind.
void Shell::onEngineLine(std::string line) {
    if (!uiReady_) {
        pending_.add(std::move(line));
        return;
    }
    deliver(line);
}

void Shell::onEngineEnded() { postToUi(Json::object().set("ev", "engine.exit")); }

void Shell::onHotkey(int id) {
    // Ids start at 1 and slot 0 stays unused: after a list of two hotkeys the vector has three
    // slots, and ids 1 and 2 are accepted while 0 and 3 are not.
    if (id <= 0 || id >= static_cast<int>(hotkeyActions_.size())) return;
    postToUi(Json::object().set("ev", "hotkey").set("action", hotkeyActions_[static_cast<size_t>(id)]));
}

void Shell::onResized() {
    // deliver tests the view again, since it may be gone by the time the posted task runs.
    if (uiReady_ && ui_ && ui_->hasView()) postToUi(Json::object().set("ev", "host.resize"));
}

void Shell::requestClose() {
    if (destroyed_) return;
    // The page is asked while it can answer. Its "app.quit" sets quitRequested_ and posts another
    // call, which then skips the question and reaches destroy; with no ready page there is nobody
    // to ask, and the window goes at once.
    if (!quitRequested_ && uiReady_ && ui_ && ui_->hasView()) {
        postToUi(Json::object().set("ev", "host.closeRequested"));
        return;
    }
    destroy();
}

// The order matters: docks and integrations go before the engine, as the integrations' hooks can
// still send it commands, and the callback comes last because it may end the loop. Open pickers
// are left to the destructor.
void Shell::destroy() {
    if (destroyed_) return;
    // Set before any other step, so that a close request raised by hiding or closing the window
    // returns at once instead of running the order twice.
    destroyed_ = true;
    logLine("shell: closing");
    if (ui_) ui_->hide();
    if (services_.docks) services_.docks->closeAll();
    if (services_.integrations) services_.integrations->shutdown();
    stopEngine(settings_.engineStopWaitMs);
    if (hotkeys_) hotkeys_->unregisterAll();
    if (ui_) ui_->close();
    if (onDestroyed_) onDestroyed_();
}

// False both for a missing store and for a name that is not stored; callers treat the two alike.
// The credRead hook may bring it here from any thread.
bool Shell::credRead(const std::string& name, std::string& out) {
    return services_.credentials && services_.credentials->read(name, out);
}

void Shell::handleUiMessage(const Json& message) {
    if (destroyed_ || !message.isObject()) return;
    if (message.get("to").asString() == "engine") {
        // A copy, because the message is const and "preview.attach" needs the window's id. That id
        // replaces any "parent" the page sent, and is 0 without a UI host. X window ids fit in 32
        // bits, which a double holds exactly.
        Json command = message;
        if (command.get("cmd").asString() == "preview.attach") {
            const unsigned long window = ui_ ? ui_->windowId() : 0;
            command.set("parent", Json(static_cast<double>(window)));
        }
        sendToEngine(command);
        return;
    }
    requests_.dispatch(message);
}

// A repeated "init" gets a fresh answer, with nothing after it unless something was held in
// between, as the held fatal event and lines are emptied once delivered.
void Shell::reqInit(const Json& request) {
    uiReady_ = true;
    // Text that does not parse is answered as a default Json, so a damaged file does not fail the
    // whole "init".
    auto parsed = [](const std::string& text) {
        bool ok = false;
        Json v = Json::parse(text, &ok);
        return ok ? v : Json();
    };
    // The page learns whether a key is there, never the key itself. A stored but empty value
    // counts as no key.
    auto hasKey = [this](const char* name) {
        std::string value;
        return credRead(name, value) && !value.empty();
    };
    const ShellFolders& f = settings_.folders;
    Json reply = Json::object();
    reply.set("ok", true);
    reply.set("version", studioVersion());
    reply.set("scenes", parsed(readWholeFile(f.dataDir + "/scenes.json")));
    reply.set("settings", parsed(readWholeFile(f.dataDir + "/settings.json")));
    reply.set("hasStreamKey", hasKey("stream-key"));
    // "custom" repeats hasStreamKey: both look at the entry "stream-key".
    reply.set("streamKeys", Json::object()
                                .set("custom", hasKey("stream-key"))
                                .set("youtube", hasKey("stream-key-youtube"))
                                .set("kick", hasKey("stream-key-kick")));
    reply.set("paths", Json::object()
                           .set("data", f.dataDir)
                           .set("cache", f.cacheDir)
                           .set("logs", f.logsDir)
                           .set("videos", f.videosDir));
    // The answer and then the held lines go out at once, in this order:
    // posting them would let engine lines already queued on the loop
    // overtake both.
    deliver(hostReplyMessage(request, std::move(reply)).dump());
    if (!heldFatal_.empty()) deliver(heldFatal_);
    heldFatal_.clear();
    for (std::string& line : pending_.take()) deliver(line);
}

void Shell::reqSave(const Json& r) {
    const std::string file = r.get("file").asString();
    // The name becomes part of a path, so it has to be one of the two known files; "../x" is
    // answered with false and nothing is written.
    if (file != "scenes" && file != "settings") return hostReply(r, okReply(false));
    hostReply(r, okReply(writeFileAtomic(settings_.folders.dataDir + "/" + file + ".json", r.get("data").dump())));
}

void Shell::reqCredSet(const Json& r) {
    const std::string name = r.get("name").asString();
    const std::string value = r.get("value").asString();
    // A stream key ends up inside the push address as it is.
    if (isStreamKeyName(name) && !isAcceptableStreamKey(value))
        return hostReply(r, Json::object().set("ok", false).set("error", kBadStreamKey));
    // The tests run left to right, so a name outside isCredentialName never reaches the store.
    // That case, a missing store and a failed write all give "ok" false without an "error".
    const bool written = isCredentialName(name) && services_.credentials && services_.credentials->write(name, value);
    hostReply(r, okReply(written));
}

void Shell::reqCredGet(const Json& r) {
    const std::string name = r.get("name").asString();
    std::string value;
    // Stream keys go in, never back out to the page.
    const bool found = startsWith(name, "device:") && credRead(name, value);
    // "value" is always in the answer, empty when not found. For "stream-key" the prefix test
    // above fails first, so the store is not even read.
    hostReply(r, Json::object().set("ok", found).set("value", found ? value : std::string()));
}

void Shell::reqCredDel(const Json& r) {
    const std::string name = r.get("name").asString();
    if (isCredentialName(name) && services_.credentials) services_.credentials->remove(name);
    // True whether or not there was anything to delete, as remove reports no result.
    hostReply(r, okReply(true));
}

void Shell::reqStreamStart(const Json& r) { hostReply(r, startStream(r)); }

// The reader holds this and must not outlive the shell. A key that is not stored gives nullopt,
// while one stored empty comes back as an empty string.
StreamKeyReader Shell::streamKeyReader() {
    return [this](const std::string& name) -> std::optional<std::string> {
        std::string key;
        if (!credRead(name, key)) return std::nullopt;
        return key;
    };
}

Json Shell::resolveDestination(const Json& destination) {
    // The leading :: picks the free function. Without it the name would find this member, which
    // takes one argument, and the call would not compile.
    return ::resolveDestination(destination, streamKeyReader(), settings_.destinationRules);
}

// Takes two forms of request: an array of "destinations", or one "server" joined with the key
// stored as "stream-key". An "ok" of true says that the command was handed to the engine, not that
// the stream is running.
Json Shell::startStream(const Json& request) {
    const Json& destinations = request.get("destinations");
    if (destinations.isArray()) {
        Json list = Json::array();
        for (const Json& d : destinations.items()) {
            Json resolved = resolveDestination(d);
            // A destination that does not resolve to an object is skipped and the rest still
            // start: if the second of three fails, "urls" holds the first and the third.
            if (resolved.isObject()) list.push(std::move(resolved));
        }
        // An empty array ends here as well and does not fall through to the single server below.
        // The test also makes the reads of item 0 valid.
        if (list.items().empty()) return Json::object().set("ok", false).set("error", kNoDestination);
        Json cmd = Json::object();
        cmd.set("cmd", "stream.start");
        // Not moved, since the first item is read again for "url" and "secret".
        cmd.set("urls", list);
        cmd.set("url", list.items()[0].get("url"));
        cmd.set("secret", list.items()[0].get("secret"));
        cmd.set("encoder", request.get("encoder"));
        cmd.set("kbps", request.get("kbps"));
        sendToEngine(cmd);
        return okReply(true);
    }
    std::string key;
    if (!credRead("stream-key", key) || key.empty()) return Json::object().set("ok", false).set("error", kNoStreamKey);
    std::string server = request.get("server").asString();
    if (!startsWith(server, "rtmp://") && !startsWith(server, "rtmps://"))
        return Json::object().set("ok", false).set("error", kBadServer);
    while (!server.empty() && server.back() == '/') server.pop_back();
    Json cmd = Json::object();
    cmd.set("cmd", "stream.start");
    cmd.set("url", server + "/" + key);
    cmd.set("secret", key);
    cmd.set("encoder", request.get("encoder"));
    cmd.set("kbps", request.get("kbps"));
    sendToEngine(cmd);
    return okReply(true);
}

// Any thread may come here, and the destination rules are read without a lock, so they must be set
// before the integrations start.
void Shell::startIntegrationStream(const std::string& url, const std::string& secret, const Json& options) {
    sendToEngine(integrationStreamCommand(url, secret, options, streamKeyReader(), settings_.destinationRules));
}

void Shell::stopIntegrationStream() { sendToEngine(Json::object().set("cmd", "stream.stop")); }

void Shell::reqDialog(const Json& request) {
    FileDialogs* dialogs = services_.dialogs;
    // Answered like a picker closed without a choice: "ok" with an empty path.
    if (!dialogs) return hostReply(request, Json::object().set("ok", true).set("path", ""));
    // Modal over the main window as it is now.
    const unsigned long owner = ui_ ? ui_->windowId() : 0;
    // The picker waits for the user on a thread of its own, so engine lines
    // and shell events keep reaching the UI while it is open (the answer is
    // posted like any other).
    Result<> started = pickers_.start([this, dialogs, owner, request] {
        // Runs on the picker's thread, on copies of the request and the owner id, because the
        // handler has long returned when the user chooses.
        const std::string op = request.get("op").asString();
        std::string path;
        if (op == "dialog.folder") path = dialogs->pickFolder(owner);
        else if (op == "dialog.image") path = dialogs->pickImage(owner);
        else path = dialogs->pickFile(request.get("kind").asString("any"), owner);
        hostReply(request, Json::object().set("ok", true).set("path", path));
    });
    // The task that would have answered did not start, so the page is answered here instead of
    // waiting for a reply that never comes.
    if (!started) {
        logLine("shell: no thread for a picker: %s", started.failure().reason.c_str());
        hostReply(request, Json::object().set("ok", true).set("path", ""));
    }
}

void Shell::openWithDesktop(const std::string& target) {
    Result<> opened = desktop_.open(target);
    if (!opened) logLine("shell: xdg-open did not start: %s", opened.failure().reason.c_str());
}

void Shell::reqOpenUrl(const Json& r) {
    const std::string url = r.get("url").asString();
    // The answer below is the same whether the address was opened, refused or skipped in test
    // mode.
    if (!settings_.testMode && isOpenableUrl(url)) openWithDesktop(url);
    hostReply(r, okReply(true));
}

void Shell::reqOpenPath(const Json& r) {
    const std::string path = r.get("path").asString();
    std::error_code ec;
    // The error_code forms do not throw; a path that cannot be examined counts as absent. For the
    // file "/home/u/clip.mp4" the folder "/home/u" is opened, and a folder is opened itself.
    if (isPlainAbsolutePath(path) && std::filesystem::exists(path, ec)) {
        // The file manager shows the folder that holds a file.
        const bool folder = std::filesystem::is_directory(path, ec);
        openWithDesktop(folder ? path : std::filesystem::path(path).parent_path().string());
    }
    hostReply(r, okReply(true));
}

void Shell::reqMkdir(const Json& r) {
    const std::string path = r.get("path").asString();
    // makeDirs runs only on a path that passes the first test.
    hostReply(r, okReply(isPlainAbsolutePath(path) && makeDirs(path)));
}

void Shell::reqCacheClear(const Json& r) {
    const std::string folder = safeFolderName(r.get("account").asString());
    // An empty name must stop here: the path would become the cache folder itself, and remove_all
    // would delete every account's cache.
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(settings_.folders.cacheDir + "/" + folder, ec);
    }
    hostReply(r, okReply(true));
}

void Shell::reqEngineRestart(const Json& r) {
    // Waits up to 3000 ms, not the engineStopWaitMs of the shut-down. If the new start fails, the
    // page gets the fatal event and this request is still answered with true.
    stopEngine(3000);
    startEngine();
    hostReply(r, okReply(true));
}

void Shell::reqAppQuit(const Json&) {
    // Not answered: the page is going.
    quitRequested_ = true;
    // Posted so that this handler returns first: closing tears down the UI host whose message is
    // being handled.
    loop_.post([this] { requestClose(); });
}

void Shell::reqDevtools(const Json&) {
    if (ui_) ui_->openDevTools();
}

void Shell::reqDockStyle(const Json& r) {
    // An "id" of "chat" names the dock "dock-chat". A "top" or "hide" that is not a real boolean,
    // such as 1, counts as false.
    const bool found = services_.docks &&
                       services_.docks->applyStyle("dock-" + r.get("id").asString(),
                                                   r.get("top").isBool() && r.get("top").asBool(false),
                                                   r.get("opacity").asInt(100),
                                                   r.get("hide").isBool() && r.get("hide").asBool(false));
    hostReply(r, okReply(found));
}

void Shell::reqHotkeysSet(const Json& r) { hostReply(r, setHotkeys(r)); }

Json Shell::setHotkeys(const Json& request) {
    // The old keys are released before the ids start again at 1, so that a new registration cannot
    // meet an old one under the same id.
    if (hotkeys_) hotkeys_->unregisterAll();
    hotkeyCount_ = 0;
    Json failed = Json::array();
    for (const Json& element : request.get("list").items()) {
        const int id = ++hotkeyCount_;
        const int mod = element.get("mod").asInt(0);
        const int vk = element.get("vk").asInt(0);
        // An entry that cannot be registered still uses up its id. In a list of three whose second
        // has "vk" 0, ids 1 and 3 are tried, and the second's action is put in "failed".
        const bool ok = vk != 0 && hotkeys_ && hotkeys_->registerKey(id, mod, vk);
        if (!ok) failed.push(element.get("action"));
        // The first entry cuts the vector to two slots, which removes the later actions of a
        // previous list; each further entry adds one slot.
        hotkeyActions_.resize(static_cast<size_t>(id) + 1);
        hotkeyActions_[static_cast<size_t>(id)] = element.get("action").asString();
    }
    return Json::object().set("ok", true).set("failed", failed);
}

void Shell::reqTiktokLink(const Json& r) {
    if (!services_.integrations) return answerUnavailable(r);
    hostReply(r, okReply(services_.integrations->openLogin("")));
}

void Shell::reqTiktokProfile(const Json& r) {
    const std::string user = r.get("username").asString();
    // An empty name is refused because openLogin takes "" for the login window. 63 characters pass
    // and 64 do not. The name is tested before the service, so a bad one gets a plain false even
    // without the module.
    if (user.empty() || user.size() > 63 || !isProfileName(user)) return hostReply(r, okReply(false));
    if (!services_.integrations) return answerUnavailable(r);
    hostReply(r, okReply(services_.integrations->openLogin(user)));
}

void Shell::reqIntegrations(const Json& r) {
    // Nothing is answered here when the module exists, since it answers itself and the page would
    // otherwise get two replies.
    if (services_.integrations) services_.integrations->handle(r);
    else answerUnavailable(r);
}

void Shell::reqMedia(const Json& r) {
    // The worker takes the request by value and keeps its own copy after this handler returns; its
    // answer comes later.
    if (services_.media) services_.media->enqueue(r);
    else answerUnavailable(r);
}
