/*
 * Makes, stores and hands out the pairing pass phrase, and joins it with the address list for the
 * UI. PhoneLink gets its store opener and random source from outside, so both can be replaced. An
 * empty string stands for every failure, and phoneInfo turns it into "ok": false.
 */
#include "phone/phone_link.h"

#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/credentials/secret_store.h"
#include "phone/local_addresses.h"

#include <cerrno>
#include <cstdlib>
#include <sys/random.h>

namespace {

constexpr const char* kCredentialName = "phone-key";

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until the buffer is full.
bool systemRandom(uint8_t* out, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = getrandom(out + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string passphraseFromBytes(const uint8_t (&bytes)[kPassphraseLength]) {
    static_assert(sizeof kPassphraseAlphabet - 1 == 32, "one symbol per 5 bits");
    std::string out(kPassphraseLength, '\0');
    // Byte 0x25 (37) gives 37 & 31 = 5, which is 'F'.
    for (size_t i = 0; i < kPassphraseLength; ++i) out[i] = kPassphraseAlphabet[bytes[i] & 31];
    return out;
}

std::string phoneCredentialPrefix() {
    return std::getenv("MIVORA_STUDIO_DATA") ? "MivoraStudioTest:" : "MivoraStudio:";
}

std::unique_ptr<SecretStore> openPhoneKeyStore() {
    return SecretStore::open(phoneCredentialPrefix(), localDir() + "/credentials.json");
}

PhoneLink::PhoneLink(StoreOpener openStore, RandomFill random)
    : openStore_(std::move(openStore)), random_(random ? std::move(random) : RandomFill(systemRandom)) {}

// Defined here because destroying the unique_ptr needs the complete SecretStore, which the header
// only declares.
PhoneLink::~PhoneLink() = default;

std::string PhoneLink::phonePassphrase(bool renew) {
    std::lock_guard lock(mutex_);
    // A failed opening leaves store_ null, so the next call tries again.
    if (!store_) store_ = openStore_();
    if (!store_) return {};
    if (!renew) {
        if (auto stored = store_->read(kCredentialName); stored && stored->size() >= kPassphraseMinStored)
            return *stored;
    }
    uint8_t bytes[kPassphraseLength];
    if (!random_(bytes, sizeof bytes)) {
        logLine("phone: no random bytes for a pairing passphrase");
        return {};
    }
    std::string passphrase = passphraseFromBytes(bytes);
    // The new phrase is returned only once it is stored; otherwise the caller would show one that
    // the next read does not give.
    if (!store_->write(kCredentialName, passphrase)) {
        logLine("phone: the pairing passphrase could not be stored");
        return {};
    }
    logLine("phone: new pairing passphrase stored in Credential Manager");
    return passphrase;
}

Json PhoneLink::phoneInfo() {
    const std::string key = phonePassphrase(false);
    return Json::object().set("ok", !key.empty()).set("key", key).set("addresses", localAddresses());
}
