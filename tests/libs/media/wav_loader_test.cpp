// The WAV clip loader: its acceptance rules and texts on hand-made files,
// and the cache's keying by path, size and modification time.
#include "libs/media/wav_loader.h"
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kNotFound = "ملف الصوت غير موجود";
const std::string kInvalid = "ملف الصوت غير صالح";
const std::string kNotWav = "ليس ملف WAV";
const std::string kFormat = "صيغة WAV غير متوقعة (المطلوب 48kHz 16-bit)";

// The low byte goes first, as WAV fields need, and le32 joins two such halves, low half first. For
// example 48000 is 0xBB80, so le16 gives 80 BB and le32 gives 80 BB 00 00.
std::string le16(uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A chunk with its declared length (the body's by default) and the pad
// byte after an odd body.
std::string chunk(const std::string& id, const std::string& body, int64_t declared = -1) {
    // The declared length is 64 bits wide so that -1 can mean the body's own length while
    // 0xFFFFFFF8 still fits as a length. It changes the header field alone: the bytes written and
    // the pad byte follow the real body, which is how a chunk promises 1000 bytes and holds 8.
    std::string c = id + le32(declared >= 0 ? static_cast<uint32_t>(declared) : static_cast<uint32_t>(body.size())) + body;
    if (body.size() % 2) c += '\0';
    return c;
}

std::string fmt(int tag, int channels, int rate, int bits, int length = 16) {
    std::string body = le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                       le16(channels * bits / 8) + le16(bits);
    // The fields above fill 16 bytes. A length of 14 cuts off the bit depth and 40 adds zeros
    // after it; chunk() then declares the resized length.
    body.resize(length, '\0');
    return chunk("fmt ", body);
}

// Going through int16_t keeps the two's complement bits, so -32768 becomes 0x8000 and is written
// as 00 80.
std::string pcm(std::initializer_list<int> samples) {
    std::string s;
    for (int v : samples) s += le16(static_cast<uint16_t>(static_cast<int16_t>(v)));
    return s;
}

// The RIFF length counts the four bytes of WAVE and the chunks, but not the eight bytes before
// them.
std::string riff(const std::string& chunks) { return "RIFF" + le32(4 + chunks.size()) + "WAVE" + chunks; }

// Dividing a 16-bit value by 32768 is exact in a float, so the tests can compare with plain
// equality: -32768 gives -1 and 16384 gives 0.5.
std::vector<float> scaled(std::initializer_list<int> samples) {
    std::vector<float> out;
    for (int v : samples) out.push_back(static_cast<float>(v) / 32768.0f);
    return out;
}

// Runs each case from memory and from disk and wants the same outcome. An unsupported format and a
// missing fmt or data chunk share the text kFormat, while kNotWav stands for wrong RIFF or WAVE
// marks. In the 45-byte case the single data byte is less than a two-byte mono frame, so the clip
// loads without samples.
TEST(WavLoader, AcceptanceRulesAndTexts) {
    const std::string stereo = fmt(1, 2, 48000, 16);
    const std::string mono = fmt(1, 1, 48000, 16);
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // empty: loads
        std::vector<float> samples;
    } cases[] = {
        {"stereo keeps its order", riff(stereo + chunk("data", pcm({-32768, 32767, 0, 16384}))), "",
         scaled({-32768, 32767, 0, 16384})},
        {"mono goes to both sides", riff(mono + chunk("data", pcm({100, -200}))), "", scaled({100, 100, -200, -200})},
        {"a header alone is too small (44 bytes)", riff(mono + chunk("data", "")), kInvalid, {}},
        {"45 bytes pass the size rule", riff(mono + chunk("data", std::string(1, '\x7f'))).substr(0, 45), "", {}},
        {"data longer than the file keeps what is there", riff(stereo + chunk("data", pcm({1, 2, 3, 4}), 1000)), "",
         scaled({1, 2, 3, 4})},
        {"a partial frame is dropped", riff(stereo + chunk("data", pcm({1, 2, 3}))), "", scaled({1, 2})},
        {"an odd chunk is padded", riff(chunk("LIST", "abc") + mono + chunk("data", pcm({7}))), "", scaled({7, 7})},
        {"a later fmt replaces the first",
         riff(fmt(1, 2, 44100, 16) + mono + chunk("data", pcm({5}))), "", scaled({5, 5})},
        {"44.1 kHz", riff(fmt(1, 2, 44100, 16) + chunk("data", pcm({1, 2}))), kFormat, {}},
        {"24-bit", riff(fmt(1, 2, 48000, 24) + chunk("data", pcm({1, 2, 3}))), kFormat, {}},
        {"float", riff(fmt(3, 2, 48000, 32) + chunk("data", pcm({1, 2, 3, 4}))), kFormat, {}},
        {"extensible", riff(fmt(0xFFFE, 2, 48000, 16, 40) + chunk("data", pcm({1, 2}))), kFormat, {}},
        {"three channels", riff(fmt(1, 3, 48000, 16) + chunk("data", pcm({1, 2, 3}))), kFormat, {}},
        {"data before fmt", riff(chunk("data", pcm({1, 2})) + stereo), kFormat, {}},
        {"a short fmt is skipped", riff(fmt(1, 2, 48000, 16, 14) + chunk("data", pcm({1, 2}))), kFormat, {}},
        {"no data chunk", riff(stereo + chunk("LIST", "abcdefgh")), kFormat, {}},
        {"fmt cut by the end of the file", riff(chunk("LIST", "abcdefghijklmnopqrstuvwxyz0123") + "fmt " + le32(16) + "12345678"),
         kFormat, {}},
        // 12 + 8 + 0xFFFFFFF8 is 12 again in 32 bits: the walk must end.
        {"a chunk length that wraps", riff(chunk("junk", "", 0xFFFFFFF8u) + std::string(40, '\0')), kFormat, {}},
        {"RIFX is not RIFF", "RIFX" + riff(stereo + chunk("data", pcm({1, 2, 3, 4}))).substr(4), kNotWav, {}},
        {"no WAVE", riff(stereo + chunk("data", pcm({1, 2, 3, 4}))).replace(8, 4, "AVI "), kNotWav, {}},
    };
    TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto clip = parseWav(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &error);
        // The file loader gives the same answer.
        std::string path = dir.file("c" + std::to_string(n++) + ".wav");
        ASSERT_TRUE(writeFileBytes(path, c.bytes));
        std::string fileError;
        auto fromFile = loadWav(path, &fileError);
        // A refused file must yield no clip and the exact text both ways. The continue keeps such
        // cases away from the checks below, which dereference the clips.
        if (!c.error.empty()) {
            EXPECT_EQ(clip, nullptr);
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(fromFile, nullptr);
            EXPECT_EQ(fileError, c.error);
            continue;
        }
        ASSERT_NE(clip, nullptr) << error;
        EXPECT_EQ(clip->samples, c.samples);
        ASSERT_NE(fromFile, nullptr) << fileError;
        EXPECT_EQ(fromFile->samples, c.samples);
    }
}

// The error string is reused, so the changing texts also show that a failing call overwrites the
// earlier one. A relative path counts as not found, while a directory is found but invalid.
TEST(WavLoader, FilesThatCannotBeRead) {
    TempDir dir;
    std::string error;
    EXPECT_EQ(loadWav(dir.file("missing.wav"), &error), nullptr);
    EXPECT_EQ(error, kNotFound);
    EXPECT_EQ(loadWav("relative.wav", &error), nullptr);
    EXPECT_EQ(error, kNotFound);
    EXPECT_EQ(loadWav(dir.path(), &error), nullptr);
    EXPECT_EQ(error, kInvalid);

    // The upper bound, on sparse files: 64 MiB is read, one byte more is not.
    std::string head = riff(fmt(1, 2, 48000, 16) + "data" + le32(kWavMaxBytes));
    for (int64_t size : {kWavMaxBytes, kWavMaxBytes + 1}) {
        std::string path = dir.file("big" + std::to_string(size) + ".wav");
        ASSERT_TRUE(writeFileBytes(path, head));
        // Growing the file with truncate leaves a hole that reads as zeros, so the data chunk is
        // filled with silence that nobody has to write.
        ASSERT_EQ(truncate(path.c_str(), size), 0);
        auto clip = loadWav(path, &error);
        if (size == kWavMaxBytes) {
            ASSERT_NE(clip, nullptr) << error;
            // The header takes 12 + 24 + 8 = 44 bytes, which leaves (67108864 - 44) / 4 = 16777205
            // stereo frames. The declared data length reaches past the end and is cut to what the
            // file holds.
            EXPECT_EQ(clip->frames(), (kWavMaxBytes - static_cast<int64_t>(head.size())) / 4);
        } else {
            EXPECT_EQ(clip, nullptr);
            EXPECT_EQ(error, kInvalid);
        }
    }
}

// Writes a file and sets its modification time (seconds since 1970).
void writeWithTime(const std::string& path, const std::string& bytes, time_t mtime) {
    ASSERT_TRUE(writeFileBytes(path, bytes));
    // The time is set after the write, because writing would move it again.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The size depends on the frame count alone: 46 bytes for one frame and 48 for two. The cache
// tests rely on this to change a file's content under an unchanged key.
std::string monoWav(int value, int frames = 1) {
    std::string data;
    for (int i = 0; i < frames; ++i) data += pcm({value});
    return riff(fmt(1, 1, 48000, 16) + chunk("data", data));
}

// -9 lies outside the range of scaled samples, so a null or empty clip cannot pass for an expected
// value.
float firstSample(const std::shared_ptr<const PcmClip>& clip) { return clip && !clip->samples.empty() ? clip->samples[0] : -9; }

TEST(WavCache, KeyedByPathSizeAndModificationTime) {
    TempDir dir;
    WavCache cache(24);
    std::string path = dir.file("a.wav"), error;
    writeWithTime(path, monoWav(16384), 1000000);
    auto first = cache.load(path, &error);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache.load(path, &error), first) << "a hit hands out the same clip";

    // Other bytes under the same size and time: still the cached clip.
    writeWithTime(path, monoWav(8192), 1000000);
    // The file now holds 8192, which would read as 0.25; getting 0.5 shows that content plays no
    // part in the key.
    EXPECT_EQ(firstSample(cache.load(path, &error)), 0.5f);
    // A new modification time (a touched file) is read again.
    writeWithTime(path, monoWav(8192), 1000001);
    EXPECT_EQ(firstSample(cache.load(path, &error)), 0.25f);
    // So is a new size under the old time.
    writeWithTime(path, monoWav(4096, 2), 1000001);
    EXPECT_EQ(firstSample(cache.load(path, &error)), 0.125f);

    // A failure is not cached: the same key loads once the file is fixed.
    std::string bad = dir.file("bad.wav");
    std::string wrongRate = riff(fmt(1, 1, 44100, 16) + chunk("data", pcm({16384})));
    writeWithTime(bad, wrongRate, 2000000);
    EXPECT_EQ(cache.load(bad, &error), nullptr);
    EXPECT_EQ(error, kFormat);
    // With different lengths the second load would have a new key and would prove nothing about
    // failures staying out of the cache.
    ASSERT_EQ(wrongRate.size(), monoWav(16384).size());
    writeWithTime(bad, monoWav(16384), 2000000);
    EXPECT_EQ(firstSample(cache.load(bad, &error)), 0.5f);

    // A file that is not there: the loader's own text.
    EXPECT_EQ(cache.load(dir.file("none.wav"), &error), nullptr);
    EXPECT_EQ(error, kNotFound);
}

TEST(WavCache, TheLeastRecentlyUsedClipIsDropped) {
    TempDir dir;
    WavCache cache(3);
    std::string error;
    auto path = [&](char c) { return dir.file(std::string(1, c) + ".wav"); };
    for (char c : {'a', 'b', 'c', 'd'}) writeWithTime(path(c), monoWav(16384), 3000000);
    for (char c : {'a', 'b', 'c'}) ASSERT_NE(cache.load(path(c), &error), nullptr);
    ASSERT_NE(cache.load(path('a'), &error), nullptr);  // a is used again: b is now the oldest
    ASSERT_NE(cache.load(path('d'), &error), nullptr);  // drops b
    // New bytes under the same keys show which clips are still cached.
    for (char c : {'a', 'b', 'c'}) writeWithTime(path(c), monoWav(8192), 3000000);
    // The order of these loads matters. Once d is in, the clips from oldest to newest are c, a, d.
    // Loading c moves it to the end, so b then pushes out a; loading b first would have pushed out
    // c.
    EXPECT_EQ(firstSample(cache.load(path('c'), &error)), 0.5f);   // cached
    EXPECT_EQ(firstSample(cache.load(path('b'), &error)), 0.25f);  // read again; drops a
    EXPECT_EQ(firstSample(cache.load(path('a'), &error)), 0.25f);
}

TEST(WavCache, TheProcessCacheHolds24Clips) {
    TempDir dir;
    std::string error;
    for (int i = 0; i < 25; ++i) writeWithTime(dir.file(std::to_string(i) + ".wav"), monoWav(16384), 4000000);
    // This cache is shared by the process and may hold clips from elsewhere; 24 fresh paths push
    // those out and leave files 0 to 23.
    for (int i = 0; i < 24; ++i) ASSERT_NE(loadWavCached(dir.file(std::to_string(i) + ".wav"), &error), nullptr);
    writeWithTime(dir.file("0.wav"), monoWav(8192), 4000000);
    writeWithTime(dir.file("1.wav"), monoWav(8192), 4000000);
    // The hit also makes 0.wav the newest clip, which leaves 1.wav as the oldest.
    EXPECT_EQ(firstSample(loadWavCached(dir.file("0.wav"), &error)), 0.5f) << "24 clips fit";
    // The 25th distinct clip drops the least recently used one (1.wav).
    ASSERT_NE(loadWavCached(dir.file("24.wav"), &error), nullptr);
    EXPECT_EQ(firstSample(loadWavCached(dir.file("1.wav"), &error)), 0.25f);
}

}  // namespace
