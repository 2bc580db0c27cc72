// Sound clips from WAV files: 16-bit PCM at 48 kHz, mono or stereo, read
// whole into a PcmClip, and a small cache of the clips read last so that an
// alert sound played again is not read again.
#pragma once

#include "libs/seams/audio_format.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

// The bounds of a WAV file's size, both included: a header alone (44 bytes)
// is refused, and the file is read in one piece.
constexpr int64_t kWavMinBytes = 45;
constexpr int64_t kWavMaxBytes = 64 * 1024 * 1024;

// Reads an absolute path. Null with the user's text in *error (may be null)
// when the file cannot be opened, its size is outside the bounds, it is no
// RIFF/WAVE file, or it has no "data" chunk of the one accepted format.
// Keeps no state; any thread.
std::shared_ptr<const PcmClip> loadWav(const std::string& path, std::string* error);

// The same on the bytes of a whole file (size bounds included): the parser
// of outside bytes behind loadWav.
std::shared_ptr<const PcmClip> parseWav(const uint8_t* data, size_t size, std::string* error);

// The clips read last, keyed by path, size and modification time, so a file
// changed on disk is read again. Loading happens outside the lock: two
// threads missing the same key both read the file and both insert it.
// mutex_ guards entries_; a leaf lock.
class WavCache {
public:
    explicit WavCache(size_t capacity = 24) : capacity_(capacity) {}
    // loadWav through the cache. A failure is never cached; a file whose
    // attributes cannot be read is loaded without the cache. Any thread.
    std::shared_ptr<const PcmClip> load(const std::string& path, std::string* error);

private:
    struct Entry {
        std::string key;
        std::shared_ptr<const PcmClip> clip;
    };
    const size_t capacity_;
    std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
};

// loadWav through the process-wide cache of 24 clips (made on first use).
std::shared_ptr<const PcmClip> loadWavCached(const std::string& path, std::string* error);
