// What the UI shows so that a phone's camera app can reach the engine: the
// computer's usable IPv4 addresses and the pass phrase of the phone camera's
// listener. The pass phrase is made once per user and kept with the studio's
// other secrets ("phone-key"), so it survives restarts until renewed.
#pragma once

#include "libs/common/json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class SecretStore;

// Pass phrases are this many symbols of `kPassphraseAlphabet`.
constexpr size_t kPassphraseLength = 20;
// A stored value shorter than this is not trusted and is replaced.
constexpr size_t kPassphraseMinStored = 10;
// 32 symbols that read back without doubt (no I, L, O, 0 or 1), so one
// random byte's low 5 bits pick one with no bias.
inline constexpr char kPassphraseAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789a";

// The symbol of each byte's low 5 bits, in the bytes' order.
std::string passphraseFromBytes(const uint8_t (&bytes)[kPassphraseLength]);

// "MivoraStudioTest:" when MIVORA_STUDIO_DATA exists (even empty), else
// "MivoraStudio:": the shell's prefixes, so a test never touches the
// user's own pass phrase.
std::string phoneCredentialPrefix();

// The studio's credential store as the engine opens it: the keyring when one
// answers, else credentials.json of the local data folder (the shell's file).
std::unique_ptr<SecretStore> openPhoneKeyStore();

class PhoneLink {
public:
    using StoreOpener = std::function<std::unique_ptr<SecretStore>()>;
    // Fills the buffer with random bytes; false when none can be had.
    using RandomFill = std::function<bool(uint8_t* out, size_t size)>;

    // The store is opened on first use: finding out whether a keyring
    // answers costs D-Bus round trips that a session without phones never
    // needs. `random` defaults to getrandom(2).
    explicit PhoneLink(StoreOpener openStore, RandomFill random = {});
    ~PhoneLink();

    // Any thread (the reading thread for "phone.info", the render thread for
    // "phone.rekey" and the phone source's set-up); serialised by `mutex_`.
    // The stored pass phrase, made and stored only when none usable is
    // stored; with `renew` always a new one. Empty when none could be read,
    // made or stored.
    std::string phonePassphrase(bool renew);

    // {"ok","key","addresses"}: the payload of the "phone.info" reply; "ok"
    // tells whether there is a pass phrase. Any thread.
    Json phoneInfo();

private:
    // The pass-phrase mutex: held for the whole of `phonePassphrase` (store
    // opening, read, generation, write), so a read never sees a renewal half
    // done. A leaf lock; the store's own lock is taken under it.
    std::mutex mutex_;
    StoreOpener openStore_;
    RandomFill random_;
    std::unique_ptr<SecretStore> store_;  // guarded by mutex_
};
