// Credentials of the studio: named secrets kept for the current user.
//
// Each credential is stored under a target of `prefix` + name ("MivoraStudio:"
// normally, "MivoraStudioTest:" under a test data root, so the two never
// meet). The desktop's Secret Service keeps them when it answers with an
// unlocked default collection; without one (no session bus, no keyring, or a
// locked keyring that would need a prompt) they go to a file readable by the
// user alone. The file is not "encrypted": a key written in the program would
// protect nothing, and the file's mode is what keeps other users out.
//
// Values are never logged. Safe to call from several threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;
    virtual std::optional<std::string> read(const std::string& target) = 0;
    virtual bool write(const std::string& target, std::string_view value) = 0;
    virtual void remove(const std::string& target) = 0;
    virtual const char* name() const = 0;
};

class SecretStore {
public:
    // The Secret Service when it answers, else `fallbackFile` (an absolute
    // path; its folder is created 0700 when first written).
    static std::unique_ptr<SecretStore> open(std::string prefix, std::string fallbackFile);
    // Always the private file (tests, or a user who asked for it).
    static std::unique_ptr<SecretStore> openFile(std::string prefix, std::string file);

    std::string target(std::string_view name) const { return prefix_ + std::string(name); }
    // The stored value, nullopt when there is none or it cannot be read.
    std::optional<std::string> read(std::string_view name) const;
    // Replaces any earlier value; false when it could not be stored (a value
    // holding a NUL byte cannot be stored either).
    bool write(std::string_view name, std::string_view value);
    // Deleting what does not exist is not an error; failures are ignored.
    void remove(std::string_view name);
    // "secret-service" or "file", for the start-up log line.
    const char* backendName() const { return backend_->name(); }

private:
    SecretStore(std::string prefix, std::unique_ptr<CredentialBackend> backend);
    std::string prefix_;
    std::unique_ptr<CredentialBackend> backend_;
};

// The stream-key names the UI may write but never read back.
bool isStreamKeyName(std::string_view name);
