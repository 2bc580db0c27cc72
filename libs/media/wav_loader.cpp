/*
 * Turns 48 kHz 16-bit PCM WAV files into interleaved stereo float clips and keeps recently used
 * ones in memory. loadWavCached asks one process-wide WavCache, which on a miss calls loadWav to
 * read the whole file, and that passes the bytes to parseWav. Failures travel back as a null clip
 * with an Arabic reason in the optional error string; on success that string is left as it was.
 * Clips are shared and const, so one dropped from the cache lives on while a caller holds it.
 */
#include "libs/media/wav_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* kNotFound = "ملف الصوت غير موجود";
const char* kInvalid = "ملف الصوت غير صالح";
const char* kNotWav = "ليس ملف WAV";
const char* kFormat = "صيغة WAV غير متوقعة (المطلوب 48kHz 16-bit)";

std::shared_ptr<const PcmClip> fail(std::string* error, const char* text) {
    if (error) *error = text;
    return nullptr;
}

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Windows file time (100 ns since 1601) of a modification time: the key's
// last part, as precise as the file system keeps it.
int64_t fileTime(const struct timespec& t) {
    // The constant is the seconds from 1601 to 1970: a file stamped at the Unix epoch gives
    // 116444736000000000.
    return (static_cast<int64_t>(t.tv_sec) + 11644473600LL) * 10000000LL + t.tv_nsec / 100;
}

}  // namespace

// Walks the chunks until the first "data" chunk, which ends the parse either way. The length in
// the RIFF header is not consulted; size alone bounds the walk.
std::shared_ptr<const PcmClip> parseWav(const uint8_t* data, size_t size, std::string* error) {
    if (size < static_cast<size_t>(kWavMinBytes) || size > static_cast<size_t>(kWavMaxBytes))
        return fail(error, kInvalid);
    if (memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0) return fail(error, kNotWav);

    bool haveFormat = false;
    uint16_t tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    // 64-bit offsets: a chunk length near 4 GiB must not wrap the walk back
    // into the file.
    uint64_t offset = 12;
    // Guarantees that the chunk's name and length can be read and that body does not exceed size,
    // so size - body below cannot wrap. Each pass moves on by at least 8 bytes, so the walk ends
    // even on zero lengths.
    while (offset + 8 <= size) {
        const uint8_t* chunk = data + offset;
        const uint64_t length = le32(chunk + 4);
        const uint64_t body = offset + 8;
        if (memcmp(chunk, "fmt ", 4) == 0 && length >= 16 && body + 16 <= size) {
            // A "fmt " chunk cut by the end of the file is skipped like a
            // short one: its fields are not there to read.
            tag = le16(data + body);
            channels = le16(data + body + 2);
            rate = le32(data + body + 4);
            bits = le16(data + body + 14);
            haveFormat = true;
        } else if (memcmp(chunk, "data", 4) == 0) {
            // Format tag 1 is plain PCM. Sound data that comes before any usable "fmt " chunk is
            // refused too, as nothing says how to read it.
            if (!haveFormat || tag != 1 || bits != 16 || rate != static_cast<uint32_t>(kSampleRate) ||
                (channels != 1 && channels != 2))
                return fail(error, kFormat);
            // A length past the end of the file keeps the bytes present.
            const uint64_t present = std::min<uint64_t>(length, size - body);
            // Rounds down, dropping a partial last frame: 10 bytes of stereo hold 2 frames and
            // leave 2 bytes unused. An empty data chunk yields a clip without samples, not a
            // failure.
            const uint64_t frames = present / (channels * 2u);
            auto clip = std::make_shared<PcmClip>();
            clip->samples.resize(frames * 2);
            float* out = clip->samples.data();
            const uint8_t* in = data + body;
            constexpr float kScale = 1.0f / 32768.0f;
            for (uint64_t i = 0; i < frames; ++i) {
                // The cast restores the sign before scaling, so 0x8000 becomes -1.0 and 0x7FFF
                // just under 1.0. Mono is copied to both sides.
                float left = static_cast<int16_t>(le16(in)) * kScale;
                in += 2;
                float right = left;
                if (channels == 2) {
                    right = static_cast<int16_t>(le16(in)) * kScale;
                    in += 2;
                }
                *out++ = left;
                *out++ = right;
            }
            return clip;
        }
        // Chunks are padded to an even length.
        offset = body + length + (length & 1);
    }
    // The walk found no data chunk at all.
    return fail(error, kFormat);
}

std::shared_ptr<const PcmClip> loadWav(const std::string& path, std::string* error) {
    if (path.empty() || path[0] != '/') return fail(error, kNotFound);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(error, kNotFound);
    struct stat st {};
    std::vector<uint8_t> bytes;
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kWavMinBytes && st.st_size <= kWavMaxBytes;
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // read may return fewer bytes than asked for, hence the loop; end of file or an error
        // stops it, and parseWav checks the shortened size again.
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // A file cut while it was read holds what was read.
        bytes.resize(got);
    }
    ::close(fd);
    if (!ok) return fail(error, kInvalid);
    return parseWav(bytes.data(), bytes.size(), error);
}

// The lock is not held while a file is read, so a slow load does not hold up hits on other clips.
// Two threads missing the same key may therefore both load and insert it; lookups take the entry
// nearer the front and the other ages out.
std::shared_ptr<const PcmClip> WavCache::load(const std::string& path, std::string* error) {
    struct stat st {};
    // Without a stat there is no key; loadWav then supplies the result or the reason, and nothing
    // is cached.
    if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0) return loadWav(path, error);
    // A changed size or time makes a new key, such as "/a.wav|4096|116444736000000000", so an
    // edited file is loaded again while its old entry drifts to the back.
    const std::string key = path + "|" + std::to_string(st.st_size) + "|" + std::to_string(fileTime(st.st_mtim));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key != key) continue;
            // Moves the entry to the front without copying it; the list stays ordered by last use,
            // which lets the trimming after an insert drop from the back.
            entries_.splice(entries_.begin(), entries_, it);
            return entries_.front().clip;
        }
    }
    std::shared_ptr<const PcmClip> clip = loadWav(path, error);
    // Failures are not remembered, so the next call tries the file again.
    if (!clip) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_front(Entry{key, clip});
    while (entries_.size() > capacity_) entries_.pop_back();
    return clip;
}

// Holds up to 24 clips, counted by entry and not by size; the cache is built on the first call.
std::shared_ptr<const PcmClip> loadWavCached(const std::string& path, std::string* error) {
    static WavCache cache(24);
    return cache.load(path, error);
}
