// The shell's credentials on the user's keyring (or the private file when no
// keyring answers): names under "MivoraStudio:", or "MivoraStudioTest:" under
// a test data root.
#pragma once

#include <memory>
#include <string>

#include "libs/credentials/secret_store.h"
#include "shell/services.h"

class KeyringCredentials final : public CredentialStore {
public:
    explicit KeyringCredentials(std::unique_ptr<SecretStore> store) : store_(std::move(store)) {}
    bool read(const std::string& name, std::string& out) override {
        auto value = store_->read(name);
        if (!value) return false;
        out = std::move(*value);
        return true;
    }
    bool write(const std::string& name, const std::string& value) override { return store_->write(name, value); }
    void remove(const std::string& name) override { store_->remove(name); }
    SecretStore& store() { return *store_; }

private:
    std::unique_ptr<SecretStore> store_;
};
