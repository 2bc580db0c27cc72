// The services the shell's requests reach beyond its own core: secrets,
// file dialogs, alert media, dock windows, and the TikTok and chat modules.
// Each is an interface the shell holds by pointer; a missing one (null) is
// answered as a failure of that service is, never with a
// success it has not earned.
#pragma once

#include "libs/common/json.h"

#include <functional>
#include <string>

// The answer's "error" for a request whose service is not part of this build yet.
inline constexpr const char* kServiceMissing = "هذه الخدمة غير متاحة في هذه النسخة بعد.";

// Generic secrets under the shell's prefix ("MivoraStudio:" + name).
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // True and the stored bytes in `out` when it exists; `out` untouched otherwise.
    virtual bool read(const std::string& name, std::string& out) = 0;
    virtual bool write(const std::string& name, const std::string& value) = 0;
    virtual void remove(const std::string& name) = 0;
};

// Native pickers; each returns the chosen path, or "" when nothing was
// chosen. `owner` is the X window the picker is modal over (0: none). Each
// waits for the user on the calling thread, several may be open at once.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    virtual std::string pickFolder(unsigned long owner) = 0;
    virtual std::string pickImage(unsigned long owner) = 0;
    virtual std::string pickFile(const std::string& kind, unsigned long owner) = 0;
    // Any thread: every open picker returns "" now, and every later one at
    // once (the shell is ending).
    virtual void cancelAll() = 0;
};

// The alert media worker: takes the "media." requests ("media.ensure",
// "media.local", "media.file"; other names are ignored) and answers each
// later through the shell's hostReply.
class MediaAssets {
public:
    virtual ~MediaAssets() = default;
    virtual void enqueue(Json request) = 0;
};

// Dock windows (popups of the UI page).
class DockWindows {
public:
    virtual ~DockWindows() = default;
    // False when no dock has that name.
    virtual bool applyStyle(const std::string& name, bool top, int opacity, bool hide) = 0;
    // Shut-down: every dock is closed before the engine stops.
    virtual void closeAll() = 0;
};

// What the shell hands the TikTok module; each callback may be empty and may
// be called from any thread.
struct HostHooks {
    std::function<void(Json)> post;
    std::function<bool(const std::string& name, std::string& out)> credRead;
    std::function<bool(const std::string& name, const std::string& value)> credWrite;
    std::function<void(const std::string& name)> credDelete;
    std::function<void(const std::string& url, const std::string& secret, const Json& options)> streamStart;
    std::function<void()> streamStop;
};

// What the shell hands the chat relay.
struct ChatHooks {
    std::function<void(Json)> post;
    std::function<std::string()> cookie;
};

// The TikTok LIVE and chat modules.
class Integrations {
public:
    virtual ~Integrations() = default;
    // Start-up, after the engine started: the chat relay first, then TikTok.
    virtual void init(const ChatHooks& chat, const HostHooks& host) = 0;
    // "tiktok.link" and "tiktok.profile" (a checked user name, "" for the
    // login window): false when the window cannot be opened.
    virtual bool openLogin(const std::string& username) = 0;
    // Every other "tiktok." and "chat." request, handed whole; the modules
    // answer them themselves (through HostHooks::post) and ignore names they
    // do not know.
    virtual void handle(const Json& request) = 0;
    // Shut-down: chat sockets closed, the TikTok workers stopped (at most 3 s).
    virtual void shutdown() = 0;
};

struct ShellServices {
    CredentialStore* credentials = nullptr;
    FileDialogs* dialogs = nullptr;
    MediaAssets* media = nullptr;
    DockWindows* docks = nullptr;
    Integrations* integrations = nullptr;
};
