/*
 * Keeps named secrets behind one interface with two places to put them. SecretStore::open probes
 * the desktop's Secret Service once and settles the backend for the life of the store; after that
 * read, write and remove just put the prefix before the name and pass on. The file backend keeps
 * nothing in memory: each call loads the JSON file again, under a mutex for threads and, when it
 * changes something, a file lock for other processes.
 */
#include "libs/credentials/secret_store.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include "libs/common/atomic_file.h"
#include "libs/common/json.h"
#include "libs/common/log.h"
#include "libs/common/paths.h"

namespace {

// The largest credential file read back; secrets are short.
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

// One schema shared by lookup, store and clear: an item is found again only by the same schema and
// "target" attribute. Changing either would hide what is already stored.
const SecretSchema* credentialSchema() {
    // Static because callers get a pointer to it. The attribute list ends at the entry with a null
    // name.
    static const SecretSchema schema = {
        "org.mivora.Studio.Credential",
        SECRET_SCHEMA_NONE,
        {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// A GError's message once, then freed. Never carries a secret: libsecret
// reports D-Bus and collection failures only.
std::string takeError(GError*& error) {
    // The text is copied before the error is freed, and the caller's pointer is null afterwards,
    // so the same variable can serve the next call.
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

class SecretServiceBackend final : public CredentialBackend {
public:
    std::optional<std::string> read(const std::string& target) override {
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(credentialSchema(), nullptr, &error, "target",
                                                                target.c_str(), nullptr);
        if (error) logLine("%s", ("credentials: lookup failed: " + takeError(error)).c_str());
        // A lookup that finds nothing returns null without setting an error, so a missing
        // credential is not logged, while a failed one is; both give nullopt.
        if (!value) return std::nullopt;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Built with the length, not up to a NUL, as the value was stored as binary.
        std::string out(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        return out;
    }

    bool write(const std::string& target, std::string_view value) override {
        GError* error = nullptr;
        SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        // The target is passed twice: first as the label a keyring program shows, then as the
        // attribute that lookup and clear search by.
        const gboolean ok = secret_password_store_binary_sync(credentialSchema(), SECRET_COLLECTION_DEFAULT,
                                                              target.c_str(), secret, nullptr, &error, "target",
                                                              target.c_str(), nullptr);
        secret_value_unref(secret);
        if (!ok) logLine("%s", ("credentials: store failed: " + takeError(error)).c_str());
        return ok;
    }

    void remove(const std::string& target) override {
        GError* error = nullptr;
        secret_password_clear_sync(credentialSchema(), nullptr, &error, "target", target.c_str(), nullptr);
        if (error) logLine("%s", ("credentials: delete failed: " + takeError(error)).c_str());
    }

    const char* name() const override { return "secret-service"; }
};

// An exclusive lock on a file beside the credential file, held across one
// read-change-write: the shell and the engine (and any store opened on the
// same file) change it at the same moments, and a write made from a copy
// older than another's change would drop that change. Without a lock file
// (a folder that cannot be written) the change goes ahead unlocked.
class ChangeLock {
public:
    explicit ChangeLock(const std::string& path) {
        // The lock sits on a file of its own, not on the credential file that save rewrites.
        // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and holding
        // the lock on.
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        // Waits until the other holder is done. A signal may interrupt the wait, and only then is
        // it tried again.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~ChangeLock() {
        // Closing the descriptor releases the lock, so it lasts exactly as long as this object's
        // scope.
        if (fd_ >= 0) ::close(fd_);
    }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;

private:
    int fd_ = -1;
};

// One JSON object of target -> value in a file of mode 0600.
class FileBackend final : public CredentialBackend {
public:
    explicit FileBackend(std::string path) : path_(std::move(path)) {}

    std::optional<std::string> read(const std::string& target) override {
        // Reading takes the mutex but no ChangeLock, since nothing is written back from the copy
        // it loads.
        std::lock_guard lock(mutex_);
        const Json all = load();
        const Json& value = all.get(target);
        // A missing target and a member that is not a string both read as no credential.
        if (!value.isString()) return std::nullopt;
        return value.str();
    }

    bool write(const std::string& target, std::string_view value) override {
        std::lock_guard lock(mutex_);
        // The folder comes before the lock: the lock file lies in it, and on a first write it
        // could not be created otherwise.
        if (!makeFolder()) return false;
        ChangeLock change(path_);
        // Loaded after the lock is held, so the copy already has whatever another process saved
        // while this one waited.
        Json all = load();
        all.set(target, Json(value));
        return save(all);
    }

    void remove(const std::string& target) override {
        std::lock_guard lock(mutex_);
        ChangeLock change(path_);
        Json all = load();
        auto& members = all.members();
        const size_t before = members.size();
        std::erase_if(members, [&](const Json::Member& m) { return m.first == target; });
        // Nothing is written when the target was not there, so removing an unknown name leaves the
        // file untouched.
        if (members.size() != before) save(all);
    }

    const char* name() const override { return "file"; }

private:
    Json load() const {
        auto text = readWholeFile(path_, kMaxFileBytes);
        if (!text) return Json::object();
        bool ok = false;
        Json all = Json::parse(*text, &ok);
        // The load goes on with an empty object, so the next write replaces such a file with one
        // that holds just the new credential.
        if (!ok || !all.isObject()) {
            logLine("credentials: %s is not a credential file; treated as empty", path_.c_str());
            return Json::object();
        }
        return all;
    }

    bool makeFolder() const {
        const size_t slash = path_.rfind('/');
        // "/a/b/c.json" makes "/a/b"; "c.json" (no slash) and "/c.json" (slash at 0) have no
        // folder to make.
        return slash == std::string::npos || slash == 0 || makeDirs(path_.substr(0, slash), 0700);
    }

    bool save(const Json& all) const {
        if (!makeFolder()) return false;
        if (Result<> written = writeFileAtomic(path_, all.dump(), 0600); !written) {
            logLine("%s", ("credentials: " + written.failure().reason).c_str());
            return false;
        }
        return true;
    }

    std::string path_;
    std::mutex mutex_;
};

bool sessionBusReachable() {
    // GLib would otherwise try to launch a bus of its own (dbus-launch).
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A set address is taken at its word; whether a bus answers there shows when
    // secret_service_get_sync connects.
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st;
    // Without the variable, the bus is looked for at the usual "bus" socket of the runtime folder.
    // A plain file of that name does not count.
    return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A Secret Service whose default collection exists and is unlocked: writes
// and reads then never need a prompt (which a studio cannot answer).
bool secretServiceUsable(std::string* why) {
    if (!sessionBusReachable()) {
        *why = "no session bus";
        return false;
    }
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
        *why = takeError(error);
        return false;
    }
    // The error variable is still null here, since the service was obtained.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(service);
    // Null without an error means that no collection has the default alias, hence the two texts.
    if (!collection) {
        *why = error ? takeError(error) : "no default collection";
        return false;
    }
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) *why = "the default collection is locked";
    return !locked;
}

}  // namespace

SecretStore::SecretStore(std::string prefix, std::unique_ptr<CredentialBackend> backend)
    : prefix_(std::move(prefix)), backend_(std::move(backend)) {}

std::unique_ptr<SecretStore> SecretStore::open(std::string prefix, std::string fallbackFile) {
    std::string why;
    if (secretServiceUsable(&why)) {
        // The constructor is private, which std::make_unique cannot reach, so the object is made
        // with new.
        return std::unique_ptr<SecretStore>(
            new SecretStore(std::move(prefix), std::make_unique<SecretServiceBackend>()));
    }
    // Logged before the path is moved into the file store below.
    logLine("credentials: no usable keyring (%s); using %s", why.c_str(), fallbackFile.c_str());
    return openFile(std::move(prefix), std::move(fallbackFile));
}

std::unique_ptr<SecretStore> SecretStore::openFile(std::string prefix, std::string file) {
    return std::unique_ptr<SecretStore>(
        new SecretStore(std::move(prefix), std::make_unique<FileBackend>(std::move(file))));
}

std::optional<std::string> SecretStore::read(std::string_view name) const { return backend_->read(target(name)); }

bool SecretStore::write(std::string_view name, std::string_view value) {
    return backend_->write(target(name), value);
}

void SecretStore::remove(std::string_view name) { backend_->remove(target(name)); }

bool isStreamKeyName(std::string_view name) {
    // A fixed list compared in full: a name with some other platform after "stream-key-" gives
    // false, though streamKeyNameFor can build it.
    return name == "stream-key" || name == "stream-key-youtube" || name == "stream-key-kick";
}
