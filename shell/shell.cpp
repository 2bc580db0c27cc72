#include "shell/shell.h"

#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/common/process.h"
#include "libs/common/version.h"
#include "libs/common/text.h"
#include "libs/net/address_policy.h"
#include "shell/file_io.h"
#include "shell/hotkeys.h"
#include "shell/ui_host.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

namespace {


constexpr const char* kEngineStartFailed = "تعذر تشغيل محرك Mivora Studio (mivora-engine).";
constexpr const char* kNoDestination = "لا توجد وجهة بث جاهزة. فعّل منصة وأدخل مفتاحها.";
constexpr const char* kNoStreamKey = "أدخل مفتاح البث من الإعدادات أولًا.";
constexpr const char* kBadServer = "عنوان الخادم يجب أن يبدأ بـ rtmp://";
constexpr const char* kBadStreamKey = "مفتاح البث غير صالح: لا يقبل المسافات ولا الرموز / ? #";

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool isPeriodicEvent(const std::string& line) {
    return startsWith(line, "{\"ev\":\"levels\"") || startsWith(line, "{\"ev\":\"stats\"");
}

// Starts a desktop opener and reaps it on a thread of its own, so the UI
// thread never waits for it.
void openWithDesktop(const std::string& target) {
    SpawnOptions so;
    so.deathSignal = 0;  // the opened program outlives the shell
    std::string error;
    std::shared_ptr<ChildProcess> child(ChildProcess::spawn({"xdg-open", target}, so, &error).release());
    if (!child) {
        logLine("shell: xdg-open did not start: %s", error.c_str());
        return;
    }
    std::thread([child] { child->wait(-1); }).detach();
}

}  // namespace

void PendingEngineLines::add(std::string line) {
    if (isPeriodicEvent(line)) {
        // Only the newest snapshot of a kind is worth holding.
        const std::string_view kind(line.data(), line.find(',') == std::string::npos ? line.size() : line.find(','));
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
            if (it->compare(0, kind.size(), kind) == 0 && isPeriodicEvent(*it)) {
                bytes_ -= it->size();
                lines_.erase(it);
                ++dropped_;
                break;
            }
        }
    }
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    while (bytes_ > maxBytes_ && lines_.size() > 1) {
        bytes_ -= lines_.front().size();
        lines_.pop_front();
        if (dropped_++ == 0) logLine("shell: engine lines before the UI's init over the limit, oldest dropped");
    }
}

std::deque<std::string> PendingEngineLines::take() {
    bytes_ = 0;
    std::deque<std::string> out;
    out.swap(lines_);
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

std::string safeFolderName(const std::string& name) {
    std::string out;
    for (char c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (keep) out.push_back(c);
    }
    if (out.size() > 80) out.resize(80);
    return out;
}

bool isProfileName(const std::string& name) {
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

Shell::Shell(EventLoop& loop, ShellFolders folders, ShellServices services)
    : loop_(loop), folders_(std::move(folders)), services_(services) {
    setEngineProgram(folders_.appDir + "/mivora-engine");
}

Shell::~Shell() {
    if (engine_) engine_->stop(0);
}

void Shell::setEngineProgram(std::string program) {
    EngineBridge::Options o;
    o.program = std::move(program);
    o.workDir = folders_.appDir;
    o.logsDir = folders_.logsDir;
    // The reader thread posts; the lines are handled on the UI thread.
    o.onLine = [this](std::string&& line) {
        loop_.post([this, l = std::move(line)]() mutable { onEngineLine(std::move(l)); });
    };
    o.onEnd = [this] { loop_.post([this] { onEngineEnded(); }); };
    if (engine_) engine_->stop(0);
    engine_ = std::make_unique<EngineBridge>(std::move(o));
}

void Shell::startEngine() {
    if (engine_->start()) return;
    Json fatal = Json::object().set("ev", "fatal").set("message", kEngineStartFailed);
    // At start-up no page listens yet: the UI hears it right after its init.
    if (!uiReady_) heldFatal_ = fatal.dump();
    else postToUi(std::move(fatal));
}

void Shell::stopEngine(int waitMs) { engine_->stop(waitMs); }

void Shell::sendToEngine(const Json& command) { engine_->send(command); }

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
    ChatHooks chat;
    chat.post = host.post;
    services_.integrations->init(chat, host);
}

void Shell::postToUi(Json value) {
    // Serialised on the calling thread; delivered on the UI thread.
    std::string text = value.dump();
    loop_.post([this, t = std::move(text)] { deliver(t); });
}

void Shell::hostReply(const Json& request, Json reply) {
    reply.set("ev", "host.reply");
    reply.set("rid", request.get("rid"));
    postToUi(std::move(reply));
}

void Shell::deliver(const std::string& json) {
    // Shell messages meet a missing view only while it is being made: dropped.
    if (ui_ && ui_->hasView()) ui_->postMessage(json);
}

void Shell::onEngineLine(std::string line) {
    if (!uiReady_) {
        pending_.add(std::move(line));
        return;
    }
    deliver(line);
}

void Shell::onEngineEnded() { postToUi(Json::object().set("ev", "engine.exit")); }

void Shell::onHotkey(int id) {
    if (id <= 0 || id >= static_cast<int>(hotkeyActions_.size())) return;
    postToUi(Json::object().set("ev", "hotkey").set("action", hotkeyActions_[static_cast<size_t>(id)]));
}

void Shell::onResized() {
    if (uiReady_ && ui_ && ui_->hasView()) postToUi(Json::object().set("ev", "host.resize"));
}

void Shell::requestClose() {
    if (destroyed_) return;
    if (!quitRequested_ && uiReady_ && ui_ && ui_->hasView()) {
        postToUi(Json::object().set("ev", "host.closeRequested"));
        return;
    }
    destroy();
}

void Shell::destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    logLine("shell: closing");
    if (ui_) ui_->hide();
    if (services_.docks) services_.docks->closeAll();
    if (services_.integrations) services_.integrations->shutdown();
    stopEngine(shutdownWaitMs_);
    if (hotkeys_) hotkeys_->unregisterAll();
    if (ui_) ui_->close();
    if (onDestroyed_) onDestroyed_();
}

bool Shell::credRead(const std::string& name, std::string& out) {
    return services_.credentials && services_.credentials->read(name, out);
}

void Shell::handleUiMessage(const Json& message) {
    if (!message.isObject()) return;
    if (message.get("to").asString() == "engine") {
        Json command = message;
        if (command.get("cmd").asString() == "preview.attach") {
            const unsigned long window = ui_ ? ui_->windowId() : 0;
            command.set("parent", Json(static_cast<double>(window)));
        }
        sendToEngine(command);
        return;
    }
    const Json& op = message.get("op");
    if (!op.isString()) return;
    handleRequest(op.str(), message);
}

void Shell::answerInit(const Json& request) {
    uiReady_ = true;
    auto parsed = [](const std::string& text) {
        bool ok = false;
        Json v = Json::parse(text, &ok);
        return ok ? v : Json();
    };
    auto hasKey = [this](const char* name) {
        std::string value;
        return credRead(name, value) && !value.empty();
    };
    Json reply = Json::object();
    reply.set("ok", true);
    reply.set("version", studioVersion());
    reply.set("scenes", parsed(readWholeFile(folders_.dataDir + "/scenes.json")));
    reply.set("settings", parsed(readWholeFile(folders_.dataDir + "/settings.json")));
    reply.set("hasStreamKey", hasKey("stream-key"));
    reply.set("streamKeys", Json::object()
                                .set("custom", hasKey("stream-key"))
                                .set("youtube", hasKey("stream-key-youtube"))
                                .set("kick", hasKey("stream-key-kick")));
    reply.set("paths", Json::object()
                           .set("data", folders_.dataDir)
                           .set("cache", folders_.cacheDir)
                           .set("logs", folders_.logsDir)
                           .set("videos", folders_.videosDir));
    reply.set("ev", "host.reply");
    reply.set("rid", request.get("rid"));
    // The answer and then the held lines go out at once, in this order:
    // posting them would let engine lines already queued on the loop
    // overtake both.
    deliver(reply.dump());
    if (!heldFatal_.empty()) deliver(heldFatal_);
    heldFatal_.clear();
    for (std::string& line : pending_.take()) deliver(line);
}

StreamKeyReader Shell::streamKeyReader() {
    return [this](const std::string& name) -> std::optional<std::string> {
        std::string key;
        if (!credRead(name, key)) return std::nullopt;
        return key;
    };
}

Json Shell::resolveDestination(const Json& destination) {
    return ::resolveDestination(destination, streamKeyReader(), destinationRules_);
}

Json Shell::startStream(const Json& request) {
    const Json& destinations = request.get("destinations");
    if (destinations.isArray()) {
        Json list = Json::array();
        for (const Json& d : destinations.items()) {
            Json resolved = resolveDestination(d);
            if (resolved.isObject()) list.push(std::move(resolved));
        }
        if (list.items().empty()) return Json::object().set("ok", false).set("error", kNoDestination);
        Json cmd = Json::object();
        cmd.set("cmd", "stream.start");
        cmd.set("urls", list);
        cmd.set("url", list.items()[0].get("url"));
        cmd.set("secret", list.items()[0].get("secret"));
        cmd.set("encoder", request.get("encoder"));
        cmd.set("kbps", request.get("kbps"));
        sendToEngine(cmd);
        return Json::object().set("ok", true);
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
    return Json::object().set("ok", true);
}

void Shell::startIntegrationStream(const std::string& url, const std::string& secret, const Json& options) {
    sendToEngine(integrationStreamCommand(url, secret, options, streamKeyReader(), destinationRules_));
}

void Shell::answerDialog(const std::string& op, const Json& request) {
    FileDialogs* dialogs = services_.dialogs;
    if (!dialogs) return hostReply(request, Json::object().set("ok", true).set("path", ""));
    dialogOwner_.store(ui_ ? ui_->windowId() : 0);
    // The picker waits for the user on a thread of its own, so engine lines
    // and shell events keep reaching the UI while it is open (the answer is
    // posted like any other).
    std::thread([this, dialogs, op, request] {
        std::string path;
        if (op == "dialog.folder") path = dialogs->pickFolder();
        else if (op == "dialog.image") path = dialogs->pickImage();
        else path = dialogs->pickFile(request.get("kind").asString("any"));
        hostReply(request, Json::object().set("ok", true).set("path", path));
    }).detach();
}

void Shell::stopIntegrationStream() { sendToEngine(Json::object().set("cmd", "stream.stop")); }

Json Shell::setHotkeys(const Json& request) {
    if (hotkeys_) hotkeys_->unregisterAll();
    hotkeyCount_ = 0;
    Json failed = Json::array();
    for (const Json& element : request.get("list").items()) {
        const int id = ++hotkeyCount_;
        const int mod = element.get("mod").asInt(0);
        const int vk = element.get("vk").asInt(0);
        const bool ok = vk != 0 && hotkeys_ && hotkeys_->registerKey(id, mod, vk);
        if (!ok) failed.push(element.get("action"));
        hotkeyActions_.resize(static_cast<size_t>(id) + 1);
        hotkeyActions_[static_cast<size_t>(id)] = element.get("action").asString();
    }
    return Json::object().set("ok", true).set("failed", failed);
}

void Shell::handleRequest(const std::string& op, const Json& r) {
    auto answer = [&](Json reply) { hostReply(r, std::move(reply)); };
    auto ok = [](bool v) { return Json::object().set("ok", v); };
    auto unavailable = [&] { answer(Json::object().set("ok", false).set("error", kServiceMissing)); };
    const std::string name = r.get("name").asString();
    const bool credentialName = isStreamKeyName(name) || startsWith(name, "device:");

    if (op == "init") {
        answerInit(r);
    } else if (op == "save") {
        const std::string file = r.get("file").asString();
        if (file != "scenes" && file != "settings") return answer(ok(false));
        answer(ok(writeFileAtomic(folders_.dataDir + "/" + file + ".json", r.get("data").dump())));
    } else if (op == "cred.set") {
        const std::string value = r.get("value").asString();
        // A stream key ends up inside the push address as it is.
        if (isStreamKeyName(name) && !isAcceptableStreamKey(value))
            return answer(Json::object().set("ok", false).set("error", kBadStreamKey));
        const bool written = credentialName && services_.credentials && services_.credentials->write(name, value);
        answer(ok(written));
    } else if (op == "cred.get") {
        std::string value;
        // Stream keys go in, never back out to the page.
        const bool found = startsWith(name, "device:") && credRead(name, value);
        answer(Json::object().set("ok", found).set("value", found ? value : std::string()));
    } else if (op == "cred.del") {
        if (credentialName && services_.credentials) services_.credentials->remove(name);
        answer(ok(true));
    } else if (op == "stream.start") {
        answer(startStream(r));
    } else if (op == "dialog.folder" || op == "dialog.image" || op == "dialog.file") {
        answerDialog(op, r);
    } else if (op == "open.url") {
        if (testMode_ < 0) testMode_ = std::getenv("MIVORA_STUDIO_TEST") ? 1 : 0;
        const std::string url = r.get("url").asString();
        if (!testMode_ && isOpenableUrl(url)) openWithDesktop(url);
        answer(ok(true));
    } else if (op == "open.path") {
        const std::string path = r.get("path").asString();
        std::error_code ec;
        if (isPlainAbsolutePath(path) && std::filesystem::exists(path, ec)) {
            // The file manager shows the folder that holds a file.
            const bool folder = std::filesystem::is_directory(path, ec);
            openWithDesktop(folder ? path : std::filesystem::path(path).parent_path().string());
        }
        answer(ok(true));
    } else if (op == "mkdir") {
        const std::string path = r.get("path").asString();
        answer(ok(isPlainAbsolutePath(path) && makeDirs(path)));
    } else if (op == "media.ensure" || op == "media.local" || op == "media.file") {
        if (services_.media) services_.media->enqueue(r);
        else unavailable();
    } else if (op == "cache.clear") {
        const std::string folder = safeFolderName(r.get("account").asString());
        if (!folder.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(folders_.cacheDir + "/" + folder, ec);
        }
        answer(ok(true));
    } else if (op == "engine.restart") {
        stopEngine(3000);
        startEngine();
        answer(ok(true));
    } else if (op == "app.quit") {
        quitRequested_ = true;
        loop_.post([this] { requestClose(); });
    } else if (op == "devtools") {
        if (ui_) ui_->openDevTools();
    } else if (op == "dock.style") {
        const bool found = services_.docks &&
                           services_.docks->applyStyle("dock-" + r.get("id").asString(),
                                                       r.get("top").isBool() && r.get("top").asBool(false),
                                                       r.get("opacity").asInt(100),
                                                       r.get("hide").isBool() && r.get("hide").asBool(false));
        answer(ok(found));
    } else if (op == "hotkeys.set") {
        answer(setHotkeys(r));
    } else if (op == "tiktok.link") {
        if (!services_.integrations) return unavailable();
        answer(ok(services_.integrations->openLogin("")));
    } else if (op == "tiktok.profile") {
        const std::string user = r.get("username").asString();
        if (user.empty() || user.size() > 63 || !isProfileName(user)) return answer(ok(false));
        if (!services_.integrations) return unavailable();
        answer(ok(services_.integrations->openLogin(user)));
    } else if (op == "tiktok.status" || op == "tiktok.moderate" || op == "tiktok.people" || op == "tiktok.games" ||
               op == "tiktok.goLive" || op == "tiktok.endLive" || op == "tiktok.unlink" || op == "chat.get" ||
               op == "chat.open" || op == "chat.send" || op == "chat.close") {
        if (services_.integrations) services_.integrations->handle(r);
        else unavailable();
    }
}
