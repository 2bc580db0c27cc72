/*
 * Exercises the media cache from its parsers up to whole downloads, against a local HTTP server
 * that can cut, hold, redirect or mislabel a body. A typical download test starts a cache on a
 * temporary folder, queues an address, waits until the worker is idle, then compares the entry,
 * the folder's files and the requests the server logged. Downloads run beside the test thread, so
 * results are polled for in real time, while hold-offs, retry waits and parking deadlines can
 * follow a fake clock moved by hand. What one cache leaves in the folder is what the next one
 * starts from.
 */
#include "libs/common/paths.h"
#include "libs/common/process.h"
#include "libs/mediacache/file_range.h"
#include "libs/mediacache/media_cache.h"
#include "support/http_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Stands in for the cache's time source so that waits of many seconds pass at once. Its values are
// atomic because the cache's worker reads them while the test thread changes them.
class FakeCacheClock final : public MediaCacheClock {
public:
    // Counting the reads lets a test see that the worker has come round to look at the time again,
    // which waitForReads builds on.
    uint64_t tickMs() override {
        ++reads;
        return tick.load();
    }
    // Returns once the cache has read the clock `count` more times: a
    // worker that waits reads it every 50 ms at least.
    void waitForReads(int count) {
        // The target is relative to the reads so far. The loop is bounded by ten seconds of real
        // time, so a worker that has stopped reading ends the wait without an error here, and the
        // test's next check has to notice.
        const int target = reads.load() + count;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (reads.load() < target && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::atomic<int> reads{0};
    // Wall time is separate from the tick and does not count as a read, so waitForReads measures
    // looks at the tick alone.
    int64_t wallTime() override { return wall.load(); }
    void advance(uint64_t ms) { tick += ms; }
    std::atomic<uint64_t> tick{1000000};
    // Wall time counts units of 100 ns since 1970: this value is 1700000000 seconds. The last-use
    // check further down shows the scale, where 20000000000000000 becomes a file time of
    // 2000000000 seconds.
    std::atomic<int64_t> wall{17000000000000000};
};

// A folder that lives as long as its scope. The tests declare it before the cache that uses it, so
// the cache is destroyed first and the folder is removed after it.
struct TempFolder {
    TempFolder() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/mivora-media-cache-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempFolder() {
        // The error_code form keeps remove_all from reporting a file system error by an exception,
        // which would end the program if it left a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

// Produces repeatable bytes from a seed through 32-bit arithmetic that wraps. Bodies with the same
// seed share their beginning whatever their size, so tests that replace one file by another use
// different seeds. The varied content makes a piece written at the wrong offset show up in a
// comparison.
std::string patternBody(size_t size, unsigned seed = 1) {
    std::string body(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : body) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return body;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so compare with a
// non-empty text where existence matters.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Lists one level, folders included. The set gives a fixed order, so a folder's whole content can
// be compared at once whatever order the file system returns.
std::set<std::string> folderNames(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
    return names;
}

// Polls in real time, independent of the fake clock. The condition is tried once more after the
// deadline, because it may have become true during the last sleep.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Plenty of room on the volume unless a test says otherwise.
MediaCacheOptions testOptions(MediaCacheClock* clock = nullptr) {
    MediaCacheOptions options;
    options.clock = clock;
    // Reports 100 GiB free, so results do not depend on the disk of the machine that runs the
    // tests.
    options.freeSpace = [](const std::string&) { return std::optional<int64_t>(int64_t{100} << 30); };
    // Retry waits are 1, 3, 5 and 7 of these units, so a job that fails at each attempt gives up
    // after 320 ms of waiting.
    options.retryUnitMs = 20;
    options.timeouts.lowSpeedSeconds = 2;
    return options;
}

// Names are compared with their exact case and the first match wins. The marker for a missing
// header differs from an empty value, so a test can tell the two apart.
std::string headerOf(const MediaResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return "<none>";
}

// Waits until the cache is done with its queue and the key has an entry that
// was attempted.
bool waitAttempted(MediaCache& cache, const std::string& key) {
    // An entry can exist before this run has tried it, since the start-up scan makes entries from
    // stored files; hence the attempted flag. Waiting for idle as well means the job has wound up
    // before the test looks at files. Success is not implied: callers check complete or failed
    // afterwards.
    return waitFor([&] {
        const auto e = cache.entry(key);
        return e && e->attempted && cache.idle();
    });
}

}  // namespace

// The expected text is the first 40 hex digits of the well-known digest of abc, which are 20 of
// its 32 bytes. An empty address still gets a key of full length, and the case of a path counts.
TEST(MediaCacheKeyTest, KeyIsTheHexOfTwentyBytesOfTheSha256) {
    EXPECT_EQ(mediaCacheKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a3");
    EXPECT_EQ(mediaCacheKey("").size(), 40u);
    EXPECT_NE(mediaCacheKey("http://a/x.mp4"), mediaCacheKey("http://a/X.mp4"));
}

TEST(MediaCacheKeyTest, TheCacheIsOffOnlyWhenTheSwitchStartsWithZero) {
    const char* saved = std::getenv("MIVORA_MEDIA_CACHE");
    // The value is copied before the variable is changed, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    const std::string keep = saved != nullptr ? saved : "";
    unsetenv("MIVORA_MEDIA_CACHE");
    EXPECT_TRUE(mediaCacheEnabled());
    // The first character alone decides: 0ff starts with the digit zero and turns the cache off,
    // while an empty value and the word no leave it on.
    for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{{"0", false}, {"0ff", false}, {"1", true}, {"", true}, {"no", true}}) {
        setenv("MIVORA_MEDIA_CACHE", value, 1);
        EXPECT_EQ(mediaCacheEnabled(), on) << value;
    }
    // Puts the environment back for the tests that follow, including the case where the variable
    // was not set at all.
    if (saved != nullptr) setenv("MIVORA_MEDIA_CACHE", keep.c_str(), 1);
    else unsetenv("MIVORA_MEDIA_CACHE");
}

// The parser judges form, not sense: 5-4 is accepted although it ends before it starts. Suffix
// ranges, lists, signs, stray blanks and another case of the unit are refused, and so is a number
// too large for 64 bits.
TEST(MediaCacheParseTest, RangeHeadersAreTakenOnlyInTheirPlainForm) {
    const struct {
        const char* text;
        bool ok;
        int64_t first;
        int64_t last;  // -1: open
    } cases[] = {
        {"bytes=0-", true, 0, -1},          {"bytes=100-5000", true, 100, 5000},
        {"bytes=5-4", true, 5, 4},          {"bytes=-500", false, 0, 0},
        {"bytes= -5-10", false, 0, 0},      {"bytes=+5-", false, 0, 0},
        {"bytes=0-1,5-9", false, 0, 0},     {"Bytes=0-", false, 0, 0},
        {"bytes=5", false, 0, 0},           {"bytes=0- ", false, 0, 0},
        {"bytes=0--1", false, 0, 0},        {"bytes=99999999999999999999-", false, 0, 0},
        {"", false, 0, 0},                  {"bytes=0-x", false, 0, 0},
    };
    for (const auto& c : cases) {
        const auto range = parseRangeHeader(c.text);
        // This has to be an ASSERT, since the lines below dereference the range.
        ASSERT_EQ(range.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(range->first, c.first) << c.text;
        // -1 can stand for an open end because a negative last byte is refused by the parser, as
        // the case 0--1 shows.
        EXPECT_EQ(range->last.value_or(-1), c.last) << c.text;
    }
}

TEST(MediaCacheParseTest, ContentRangeAndLengthAreStrict) {
    const auto good = parseContentRange("bytes 100-199/1000");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->first, 100);
    EXPECT_EQ(good->last, 199);
    EXPECT_EQ(good->total, 1000);
    // An unknown total is refused, as is a last byte before the first. Positions count from zero,
    // so in a file of 1000 bytes the last one is 999 and 0-1000/1000 does not fit.
    for (const char* bad : {"bytes 100-199/*", "bytes */1000", "bytes 200-100/1000", "bytes 0-1000/1000",
                            "bytes -1-5/10", "items 0-1/2", "bytes 0-1/2/3"}) {
        EXPECT_FALSE(parseContentRange(bad)) << bad;
    }
    EXPECT_EQ(parseContentLength("1234"), 1234);
    // The 19-digit number is above 9223372036854775807, the largest signed 64-bit value, and is
    // refused instead of being wrapped or clamped.
    for (const char* bad : {"", "-1", "+5", " 5", "1e3", "9999999999999999999"}) {
        EXPECT_FALSE(parseContentLength(bad)) << bad;
    }
}

// The lines are data file name, size, type, ETag and allowed origin, with the last two optional.
// Whatever stands before the last slash or backslash of the name is dropped, so a .meta file
// cannot point outside the folder. The size is read leniently: a leading blank and trailing
// letters still give 12.
TEST(MediaCacheParseTest, MetaTextNeedsThreeLinesAndNamesOnlyAFileOfTheFolder) {
    const auto full = parseMetaText("k-1-1.bin\n10\nvideo/mp4\n\"e\"\n*\n");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->dataName, "k-1-1.bin");
    EXPECT_EQ(full->size, 10);
    EXPECT_EQ(full->etag, "\"e\"");
    EXPECT_EQ(full->allowOrigin, "*");
    const auto three = parseMetaText("x\\y/k-1-1.bin\n 12abc\nvideo/mp4\n");
    ASSERT_TRUE(three);
    EXPECT_EQ(three->dataName, "k-1-1.bin");
    EXPECT_EQ(three->size, 12);
    EXPECT_EQ(three->etag, "");
    EXPECT_FALSE(parseMetaText("k-1-1.bin\n10\n"));
    // The empty ETag must keep its line when written, or the origin would move up and be read back
    // as the ETag.
    const MediaMeta back{"a.bin", 5, "audio/mpeg", "", "http://x"};
    EXPECT_EQ(parseMetaText(formatMetaText(back))->allowOrigin, "http://x");
}

// Builds one good entry beside several broken ones and strays, then lets a new cache sort them
// out. The keys are 40 hex digits like real ones, which is why g is made of the digit 1.
TEST(MediaCacheStoreTest, StartUpScanKeepsValidEntriesAndDeletesEverythingElse) {
    TempFolder dir;
    const std::string& f = dir.path;
    const std::string a = std::string(40, 'a'), b = std::string(40, 'b'), c = std::string(40, 'c'),
                      d = std::string(40, 'd'), e = std::string(40, 'e'), g = std::string(40, '1');
    // a: valid, three lines, written with folders before the name.
    writeFile(f + "/" + a + "-7-1.bin", "0123456789");
    writeFile(f + "/" + a + ".meta", "x\\y/" + a + "-7-1.bin\n10\nvideo/mp4\n");
    // b: size differs from the data file.
    writeFile(f + "/" + b + "-7-2.bin", "0123");
    writeFile(f + "/" + b + ".meta", b + "-7-2.bin\n5\nvideo/mp4\n\n\n");
    // c: two lines only.
    writeFile(f + "/" + c + "-7-3.bin", "01");
    writeFile(f + "/" + c + ".meta", c + "-7-3.bin\n2\n");
    // d: size 0 with an empty data file; e: data file missing.
    writeFile(f + "/" + d + "-7-4.bin", "");
    writeFile(f + "/" + d + ".meta", d + "-7-4.bin\n0\nvideo/mp4\n");
    writeFile(f + "/" + e + ".meta", e + "-7-5.bin\n3\nvideo/mp4\n");
    // g: names a's data file; only the .meta whose key matches keeps it.
    writeFile(f + "/" + g + ".meta", a + "-7-1.bin\n10\nvideo/mp4\n");
    // Strays: an interrupted download, a foreign file, an empty folder.
    writeFile(f + "/" + b + "-7-9.bin", "partial");
    writeFile(f + "/notes.txt", "x");
    fs::create_directory(f + "/empty");

    MediaCache cache(testOptions());
    cache.start(f);
    // Checked right after start returns, so the scan has to be finished by then and not left to
    // the worker. The folder belongs to the cache: foreign files and subfolders go too.
    EXPECT_EQ(folderNames(f), (std::set<std::string>{a + ".meta", a + "-7-1.bin"}));
    const auto entry = cache.entry(a);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->complete);
    EXPECT_EQ(entry->size, 10);
    // For a complete entry the bytes present equal the size taken from the .meta file.
    EXPECT_EQ(entry->have, 10);
    EXPECT_EQ(entry->path, f + "/" + a + "-7-1.bin");
    EXPECT_EQ(entry->etag, "");
    // g is refused although the file it names exists with the right size, because the data file's
    // name begins with another key. Deleting g must not take a's data along.
    for (const auto& k : {b, c, d, e, g}) EXPECT_FALSE(cache.entry(k)) << k;
}

TEST(MediaCacheStoreTest, StartingTwiceScansOnceAndAStoppedCacheNeverStarts) {
    TempFolder dir;
    MediaCache cache(testOptions());
    cache.start(dir.path);
    writeFile(dir.path + "/stray.bin", "x");
    cache.start(dir.path);
    // A second scan would have deleted this stray file, so its survival shows that start returned
    // without scanning.
    EXPECT_TRUE(fs::exists(dir.path + "/stray.bin"));
    cache.stop();

    MediaCache stopped(testOptions());
    // A stop that comes before any start is final: the later start leaves the folder alone, as the
    // surviving stray file shows.
    stopped.stop();
    stopped.start(dir.path);
    EXPECT_FALSE(stopped.started());
    EXPECT_TRUE(fs::exists(dir.path + "/stray.bin"));
}

namespace {

// Complete entries of chosen sizes (sparse files) and last-use times, for
// the room rule.
void addSparseEntry(const std::string& folder, const std::string& key, int64_t size, int64_t mtimeSeconds) {
    const std::string data = folder + "/" + key + "-1-1.bin";
    const int fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without storing data, so entries of hundreds of MiB take next to
    // no disk space yet match the size in their .meta file, as the scan demands.
    ASSERT_EQ(ftruncate(fd, size), 0);
    ::close(fd);
    const std::string meta = folder + "/" + key + ".meta";
    writeFile(meta, key + "-1-1.bin\n" + std::to_string(size) + "\nvideo/mp4\n\n\n");
    // The time of the .meta file is the entry's last use after a restart. It is set last, because
    // writing the file would replace it with the current time.
    const timespec times[2] = {{mtimeSeconds, 0}, {mtimeSeconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, meta.c_str(), times, 0), 0);
}

constexpr int64_t MiB = 1048576;

}  // namespace

// makeRoomForTest is given the size of a coming download and its key, evicts entries where needed
// and says whether the download may go ahead. Two limits are at work: 1 GiB for the cache as a
// whole, and more than 3 GiB left free on the volume afterwards. The keys differ in their last
// digit, which fixes their order.
TEST(MediaCacheStoreTest, RoomIsMadeByLeastRecentUseAndTheVolumeKeepsThreeGiBFree) {
    // The free-space figure comes through the probe: a small file system
    // of its own would need mount rights the tests do not have.
    const std::string k1 = std::string(39, 'a') + "1", k2 = std::string(39, 'a') + "2",
                      k3 = std::string(39, 'a') + "3", k4 = std::string(39, 'a') + "4";
    {
        SCOPED_TRACE("900 MiB in three entries and 200 MiB more: the oldest goes");
        TempFolder dir;
        addSparseEntry(dir.path, k1, 300 * MiB, 1000);
        addSparseEntry(dir.path, k2, 300 * MiB, 900);  // oldest
        addSparseEntry(dir.path, k3, 300 * MiB, 1100);
        MediaCache cache(testOptions());
        cache.start(dir.path);
        // 900 + 200 = 1100 MiB is above the limit of 1024; without k2 it is 800, so one eviction
        // is enough and k1 and k3 stay.
        EXPECT_TRUE(cache.makeRoomForTest(200 * MiB, k4));
        EXPECT_FALSE(cache.entry(k2));
        EXPECT_FALSE(fs::exists(dir.path + "/" + k2 + ".meta"));
        EXPECT_FALSE(fs::exists(dir.path + "/" + k2 + "-1-1.bin"));
        EXPECT_TRUE(cache.entry(k1));
        EXPECT_TRUE(cache.entry(k3));
    }
    {
        SCOPED_TRACE("exactly 1 GiB evicts nothing; equal times go by key; the downloading key's own copy stays");
        TempFolder dir;
        addSparseEntry(dir.path, k1, 512 * MiB, 500);
        addSparseEntry(dir.path, k2, 256 * MiB, 500);
        addSparseEntry(dir.path, k3, 128 * MiB, 100);  // oldest, but the key being downloaded
        MediaCache cache(testOptions());
        cache.start(dir.path);
        // 512 + 256 + 128 for the entries and 128 for the new copy make exactly 1024, so the limit
        // itself is still allowed. The old copy of k3 counts, since it stays until its replacement
        // is complete.
        EXPECT_TRUE(cache.makeRoomForTest(128 * MiB, k3));  // 1024 MiB in all
        EXPECT_TRUE(cache.entry(k1) && cache.entry(k2) && cache.entry(k3));
        // Now 1025 MiB are needed. k3 is oldest but protected, k1 and k2 are equally old, and
        // dropping k1 leaves 513.
        EXPECT_TRUE(cache.makeRoomForTest(129 * MiB, k3));  // one MiB over: k1 (smaller key) goes
        EXPECT_FALSE(cache.entry(k1));
        EXPECT_TRUE(cache.entry(k2));
        EXPECT_TRUE(cache.entry(k3));
    }
    {
        SCOPED_TRACE("free space");
        TempFolder dir;
        std::optional<int64_t> available = 3584 * MiB;  // 3.5 GiB
        auto options = testOptions();
        // The probe refers to the variable, so the changes below take effect at the next call
        // without a new cache.
        options.freeSpace = [&](const std::string&) { return available; };
        MediaCache cache(options);
        cache.start(dir.path);
        EXPECT_FALSE(cache.makeRoomForTest(600 * MiB, k2));  // 3.5 GiB - 600 MiB is not above 3 GiB
        // 3584 - 511 = 3073 MiB would remain, just above the 3072 that must stay free. The call
        // before it would have left 2984.
        EXPECT_TRUE(cache.makeRoomForTest(511 * MiB, k2));
        available = 3 * 1024 * MiB;
        EXPECT_FALSE(cache.makeRoomForTest(1, k2));
        available = std::nullopt;
        // An unknown amount of free space counts as too little, even for a single byte.
        EXPECT_FALSE(cache.makeRoomForTest(1, k2));
    }
    {
        SCOPED_TRACE("what eviction frees counts as free space");
        TempFolder dir;
        addSparseEntry(dir.path, k1, 600 * MiB, 100);
        auto options = testOptions();
        options.freeSpace = [](const std::string&) { return std::optional<int64_t>(3 * 1024 * MiB); };
        MediaCache cache(options);
        cache.start(dir.path);
        // 600 + 500 = 1100 MiB breaks the cache's own limit, so k1 has to go. Its 600 MiB are
        // added to the 3072 free, and 3672 - 500 = 3172 is enough; without that credit 2572 would
        // remain and the download would be refused.
        EXPECT_TRUE(cache.makeRoomForTest(500 * MiB, k2));
        EXPECT_FALSE(cache.entry(k1));
    }
    EXPECT_TRUE(statvfsFreeSpace("/tmp").has_value());
}

// The free-space rule through the real statvfs probe, on a file system of
// 3 GiB + 1 MiB made for the test: tmpfs in a user and mount namespace of
// its own (`unshare -Urm`, no privileges needed), so only this test's
// child process sees it. A tmpfs takes memory only for what is written.
TEST(MediaCacheStoreTest, ASmallFileSystemRefusesDownloadsThatWouldLeaveLessThanThreeGiB) {
    // The variable marks the inner process. The outer half skips itself there and the inner half
    // skips itself everywhere else, so the two cannot start each other in a loop.
    if (std::getenv("MIVORA_MEDIA_CACHE_TMPFS_CHILD") != nullptr) GTEST_SKIP() << "runs only as the outer test";
    if (searchPath("unshare").empty()) GTEST_SKIP() << "unshare is missing";
    char self[4096] = {};
    // readlink does not end its result with a zero byte, so one byte of the zero-filled buffer is
    // held back for it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    SpawnOptions options;
    options.env = {"MIVORA_MEDIA_CACHE_TMPFS_CHILD=1"};
    // The program runs itself again with a filter that selects just the inner test. The options of
    // unshare give it new user and mount namespaces with the caller mapped to root, which is what
    // allows the mount.
    const RunResult r = runProcess({"unshare", "-Urm", self, "--gtest_filter=MediaCacheTmpfsChild.*"}, 60000, true, options);
    // Some systems forbid user namespaces. That says nothing about the cache, so the test is
    // skipped instead of failing.
    if (r.output.find("unshare failed") != std::string::npos) GTEST_SKIP() << "user namespaces are off: " << r.output;
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The exit code alone is not enough, because a run in which the inner test was skipped also
    // ends with 0. The summary line shows that it ran and passed.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(MediaCacheTmpfsChild, FreeSpaceOnATmpfs) {
    if (std::getenv("MIVORA_MEDIA_CACHE_TMPFS_CHILD") == nullptr) GTEST_SKIP() << "the inner half of the tmpfs test";
    TempFolder mountPoint;
    // The file system holds 3073 MiB. The file of 2 MiB would leave less than 3072 free and is
    // refused, while the one of 512 KiB leaves more and is stored.
    ASSERT_EQ(mount("none", mountPoint.path.c_str(), "tmpfs", 0, "size=3073m"), 0) << strerror(errno);
    // This subfolder does not exist yet, so start has to create it.
    const std::string folder = mountPoint.path + "/media";
    HttpTestServer server;
    server.set("/small.mp4", {.body = patternBody(512 * 1024)});
    server.set("/large.mp4", {.body = patternBody(2 * 1024 * 1024)});
    MediaCacheOptions options;  // the real statvfs probe
    options.retryUnitMs = 20;
    MediaCache cache(options);
    cache.start(folder);
    for (const auto& [path, cached] : std::vector<std::pair<std::string, bool>>{{"/large.mp4", false}, {"/small.mp4", true}}) {
        const std::string url = server.url(path);
        cache.enqueue({{url, "", true}});
        ASSERT_TRUE(waitAttempted(cache, mediaCacheKey(url))) << path;
        EXPECT_EQ(cache.entry(mediaCacheKey(url))->complete, cached) << path;
    }
    EXPECT_EQ(folderNames(folder).size(), 2u);  // the small one's data file and .meta
    // The cache stops before the unmount, since a file it still had open would keep the file
    // system busy.
    cache.stop();
    umount(mountPoint.path.c_str());
}

// Follows one address through its life: a single download, the stored files, then answers from
// disk. The server's request log is the measure of whether the network was used again.
TEST(MediaCacheDownloadTest, DownloadsOnceWritesMetaAndServesRanges) {
    HttpTestServer server;
    ASSERT_TRUE(server.ok());
    const std::string body = patternBody(1000);
    server.set("/clip.mp4", {.body = body, .contentType = "video/mp4", .etag = "\"v1\"", .allowOrigin = "*"});
    TempFolder dir;
    FakeCacheClock clock;
    MediaCache cache(testOptions(&clock));
    cache.start(dir.path);
    const std::string url = server.url("/clip.mp4");
    const std::string key = mediaCacheKey(url);
    // The address is given twice with different origins. One request goes out and carries the
    // first origin, so the duplicate neither starts a job nor changes the queued one.
    cache.enqueue({{url, "http://127.0.0.1:1", true}, {url, "", true}});
    ASSERT_TRUE(waitAttempted(cache, key));
    cache.enqueue({{url, "", true}});  // tried in this run: not again
    // Leaves real time in which an unwanted second request would reach the server before the log
    // is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto requests = server.requestsFor("/clip.mp4");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("origin"), "http://127.0.0.1:1");
    EXPECT_EQ(requests[0].header("range"), "");
    EXPECT_EQ(requests[0].header("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");

    const auto e = cache.entry(key);
    ASSERT_TRUE(e && e->complete);
    EXPECT_EQ(readFile(e->path), body);
    // The expected text is the stored layout in full: data file name without a folder, size, type,
    // ETag and allowed origin, each on a line of its own.
    EXPECT_EQ(readFile(dir.path + "/" + key + ".meta"),
              fs::path(e->path).filename().string() + "\n1000\nvideo/mp4\n\"v1\"\n*\n");

    const struct {
        const char* range;
        const char* origin;
        MediaServeResult result;
        int status;
        int64_t first, last;
    } cases[] = {
        {"", "", MediaServeResult::Answered, 200, 0, 999},
        {"bytes=0-", "", MediaServeResult::Answered, 206, 0, 999},
        {"bytes=100-5000", "http://any.example", MediaServeResult::Answered, 206, 100, 999},
        {"bytes=10-19", "", MediaServeResult::Answered, 206, 10, 19},
        {"bytes=1000-", "", MediaServeResult::Network, 0, 0, 0},
        {"bytes=-500", "", MediaServeResult::Network, 0, 0, 0},
        {"bytes=0-1,5-9", "", MediaServeResult::Network, 0, 0, 0},
        {"Bytes=0-", "", MediaServeResult::Network, 0, 0, 0},
        {"bytes=5", "", MediaServeResult::Network, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        MediaResponse r;
        // The address carries a fragment that the key was not built with, so serve has to drop it
        // before the lookup. Otherwise these requests would miss.
        const auto result = cache.serve({"GET", url + "#t=3", c.range, c.origin}, r, nullptr);
        ASSERT_EQ(result, c.result);
        if (result != MediaServeResult::Answered) continue;
        EXPECT_EQ(r.status, c.status);
        // The last byte is inclusive, so the length is last - first + 1. The range 100-5000 is cut
        // to 100-999 in a file of 1000 bytes and gives 900 bytes, while one that starts at 1000
        // has nothing to give and goes to the network.
        EXPECT_EQ(r.body, body.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.last - c.first + 1)));
        EXPECT_EQ(headerOf(r, "Content-Type"), "video/mp4");
        EXPECT_EQ(headerOf(r, "Accept-Ranges"), "bytes");
        EXPECT_EQ(headerOf(r, "Cache-Control"), "no-store");
        EXPECT_EQ(headerOf(r, "Content-Length"), std::to_string(c.last - c.first + 1));
        EXPECT_EQ(headerOf(r, "Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(headerOf(r, "Content-Range"),
                  c.status == 206 ? "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000"
                                  : "<none>");
    }
    MediaResponse head;
    // A complete copy is present, yet HEAD is passed on, since GET is the method the cache
    // answers.
    EXPECT_EQ(cache.serve({"HEAD", url, "", ""}, head, nullptr), MediaServeResult::Network);
    // An answer refreshes the last use, on disk too.
    clock.wall = 20000000000000000;
    MediaResponse r;
    ASSERT_EQ(cache.serve({"GET", url, "bytes=0-", ""}, r, nullptr), MediaServeResult::Answered);
    struct stat info{};
    ASSERT_EQ(::stat((dir.path + "/" + key + ".meta").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 2000000000);
    // None of the requests above reached the server again, not even those sent to the network:
    // serve just reports that result, and an address tried in this run is not queued anew.
    EXPECT_EQ(server.requestsFor("/clip.mp4").size(), 1u);
}

// The allowed origin stored with the copy is checked for each request that names an origin. A star
// admits the page, no stored value refuses it, and a stored origin must match in full, so another
// port is refused. A request without an origin is answered in the cases that try it, whatever is
// stored.
TEST(MediaCacheDownloadTest, OriginMustMatchTheStoredAllowOrigin) {
    HttpTestServer server;
    server.set("/star.mp4", {.body = "abcdef", .allowOrigin = "*"});
    server.set("/none.mp4", {.body = "abcdef"});
    server.set("/one.mp4", {.body = "abcdef", .allowOrigin = "https://page.example"});
    TempFolder dir;
    MediaCache cache(testOptions());
    cache.start(dir.path);
    for (const char* path : {"/star.mp4", "/none.mp4", "/one.mp4"}) {
        cache.enqueue({{server.url(path), "", true}});
        ASSERT_TRUE(waitAttempted(cache, mediaCacheKey(server.url(path))));
    }
    const struct {
        const char* path;
        const char* origin;
        MediaServeResult result;
    } cases[] = {
        {"/star.mp4", "https://page.example", MediaServeResult::Answered},
        {"/none.mp4", "https://page.example", MediaServeResult::Network},
        {"/none.mp4", "", MediaServeResult::Answered},
        {"/one.mp4", "https://page.example", MediaServeResult::Answered},
        {"/one.mp4", "https://page.example:8443", MediaServeResult::Network},
        {"/one.mp4", "", MediaServeResult::Answered},
    };
    for (const auto& c : cases) {
        MediaResponse r;
        EXPECT_EQ(cache.serve({"GET", server.url(c.path), "bytes=0-", c.origin}, r, nullptr), c.result)
            << c.path << " " << c.origin;
    }
}

// Goes through the rules that decide from the response headers, then checks the pause that follows
// a miss and the upper size limit. Parameters after the type are ignored, but its case counts, so
// Video/mp4 is refused.
TEST(MediaCacheDownloadTest, SizeAndTypeDecideWhatIsCached) {
    HttpTestServer server;
    const struct {
        const char* name;
        std::string type;
        int64_t declared;  // -1: the body's length
        bool sendLength;
        bool cached;
    } cases[] = {
        {"/webm", "video/webm; codecs=vp9", -1, true, true},
        {"/mp3", "audio/mpeg", -1, true, true},
        {"/bin", "application/octet-stream", -1, true, true},
        {"/capital", "Video/mp4", -1, true, false},
        {"/html", "text/html", -1, true, false},
        {"/nolength", "video/mp4", -1, false, false},
        {"/toolarge", "video/mp4", MediaCache::kMaxResourceBytes + 1, true, false},
    };
    for (const auto& c : cases) {
        // The declared length goes into the header independent of the ten bytes of body, so the
        // size limit can be tested without sending such a file.
        server.set(c.name, {.body = "0123456789", .contentType = c.type, .sendLength = c.sendLength,
                            .declaredLength = c.declared});
    }
    TempFolder dir;
    MediaCache cache(testOptions());
    cache.start(dir.path);
    for (const auto& c : cases) {
        const std::string key = mediaCacheKey(server.url(c.name));
        cache.enqueue({{server.url(c.name), "", true}});
        ASSERT_TRUE(waitAttempted(cache, key)) << c.name;
        const auto e = cache.entry(key);
        EXPECT_EQ(e->complete, c.cached) << c.name;
        EXPECT_EQ(e->failed, !c.cached) << c.name;
        // A failed key is not served and every request pauses the downloads again.
        MediaResponse r;
        EXPECT_EQ(cache.serve({"GET", server.url(c.name), "bytes=0-", ""}, r, nullptr) ==
                      MediaServeResult::Answered,
                  c.cached)
            << c.name;
        // The misses among these requests pause the downloads. Without ending that pause the next
        // address would stay in the queue and waitAttempted would time out.
        cache.endHoldOff();
    }
    // Every request for a failed address holds the downloads off again.
    {
        // With a fake clock the pause cannot run out by itself, however slowly the test runs.
        FakeCacheClock clock;
        TempFolder other;
        MediaCache held(testOptions(&clock));
        held.start(other.path);
        const std::string html = server.url("/html");
        held.enqueue({{html, "", true}});
        ASSERT_TRUE(waitAttempted(held, mediaCacheKey(html)));
        MediaResponse r;
        EXPECT_EQ(held.serve({"GET", html, "bytes=0-", ""}, r, nullptr), MediaServeResult::Network);
        held.enqueue({{server.url("/mp3"), "", true}});
        // The address was already fetched by the first cache, so the count starts from there and
        // not from zero.
        const size_t before = server.requestsFor("/mp3").size();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(server.requestsFor("/mp3").size(), before);
        // One millisecond past the hold-off is enough for the queued job to begin, which shows
        // that it was delayed and not lost.
        clock.advance(MediaCache::kHoldOffMs + 1);
        EXPECT_TRUE(server.waitForRequests("/mp3", before + 1, 10000));
    }
    // Exactly 160 MiB is taken: the data file is made and the entry serves
    // while the body arrives (held here after 1 KiB, then the cache stops).
    HttpTestServer big;
    HttpTestServer::Resource limit{.body = patternBody(2048), .holdAt = 1024};
    // The header promises the full limit although the body has 2048 bytes. The server holds after
    // 1024, so the entry can be inspected in mid-download without moving 160 MiB.
    limit.declaredLength = MediaCache::kMaxResourceBytes;
    big.set("/limit", limit);
    const std::string key = mediaCacheKey(big.url("/limit"));
    cache.enqueue({{big.url("/limit"), "", true}});
    ASSERT_TRUE(waitFor([&] {
        const auto e = cache.entry(key);
        return e && e->have == 1024;
    }));
    EXPECT_EQ(cache.entry(key)->size, MediaCache::kMaxResourceBytes);
    cache.stop();
    // Stopping keeps an entry in memory, marked incomplete, but its partial data file is gone from
    // the folder.
    EXPECT_FALSE(cache.entry(key)->complete);
    for (const auto& name : folderNames(dir.path)) EXPECT_EQ(name.find(key), std::string::npos) << name;
}

// The server cuts two answers after 250000 bytes, so the 600000 bytes arrive as 0-249999,
// 250000-499999 and 500000-599999. Each resumed request starts at the number of bytes already on
// disk.
TEST(MediaCacheDownloadTest, ResumesWithRangeAndIfRangeAfterABodyCutShort) {
    HttpTestServer server;
    const std::string body = patternBody(600000, 3);
    server.set("/cut.mp4", {.body = body, .etag = "\"r1\"", .cutAfter = 250000, .cutTimes = 2});
    server.set("/cut-noetag.mp4", {.body = body, .cutAfter = 250000, .cutTimes = 1});
    TempFolder dir;
    MediaCache cache(testOptions());
    cache.start(dir.path);
    const std::string url = server.url("/cut.mp4");
    cache.enqueue({{url, "", true}});
    ASSERT_TRUE(waitAttempted(cache, mediaCacheKey(url)));
    const auto requests = server.requestsFor("/cut.mp4");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("range"), "");
    EXPECT_EQ(requests[1].header("range"), "bytes=250000-");
    // If-Range ties the resumed piece to the version already begun: a server whose file has
    // changed sends the whole new file instead of a piece that would not match.
    EXPECT_EQ(requests[1].header("if-range"), "\"r1\"");
    EXPECT_EQ(requests[2].header("range"), "bytes=500000-");  // the second cut was at 250000 bytes of the piece
    const auto e = cache.entry(mediaCacheKey(url));
    ASSERT_TRUE(e->complete);
    EXPECT_EQ(readFile(e->path), body);

    // Without an ETag there is nothing to resume with: one try, no partial file left.
    const std::string bare = server.url("/cut-noetag.mp4");
    cache.enqueue({{bare, "", true}});
    ASSERT_TRUE(waitAttempted(cache, mediaCacheKey(bare)));
    EXPECT_EQ(server.requestsFor("/cut-noetag.mp4").size(), 1u);
    EXPECT_TRUE(cache.entry(mediaCacheKey(bare))->failed);
    for (const auto& name : folderNames(dir.path)) EXPECT_EQ(name.find(mediaCacheKey(bare)), std::string::npos);
}

// The resumed answer claims a wrong start or another total length. Joining it to the bytes on disk
// would give a damaged file, so the download has to be given up.
TEST(MediaCacheDownloadTest, AResumedPieceThatDoesNotFitTheFileIsAFailedDownload) {
    const struct {
        const char* name;
        int64_t startShift;
        int64_t totalShift;
    } cases[] = {{"start elsewhere", 1000, 0}, {"another total", 0, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server;
        server.set("/x.mp4", {.body = patternBody(400000), .etag = "\"w\"", .cutAfter = 100000, .cutTimes = 1,
                              .rangeStartShift = c.startShift, .rangeTotalShift = c.totalShift});
        TempFolder dir;
        MediaCache cache(testOptions());
        cache.start(dir.path);
        const std::string key = mediaCacheKey(server.url("/x.mp4"));
        cache.enqueue({{server.url("/x.mp4"), "", true}});
        ASSERT_TRUE(waitAttempted(cache, key));
        // One request for the beginning and one for the rest: after a piece that does not fit
        // there is no further attempt.
        EXPECT_EQ(server.requestsFor("/x.mp4").size(), 2u);
        EXPECT_TRUE(cache.entry(key)->failed);
        EXPECT_TRUE(folderNames(dir.path).empty());
    }
}

TEST(MediaCacheDownloadTest, AnEarlierCopyIsRevalidatedWithIfNoneMatch) {
    HttpTestServer server;
    const std::string first = patternBody(5000, 1), second = patternBody(7000, 2);
    server.set("/r.mp4", {.body = first, .etag = "\"one\""});
    TempFolder dir;
    const std::string url = server.url("/r.mp4");
    const std::string key = mediaCacheKey(url);
    std::string firstPath;
    {
        MediaCache cache(testOptions());
        cache.start(dir.path);
        cache.enqueue({{url, "", true}});
        ASSERT_TRUE(waitAttempted(cache, key));
        firstPath = cache.entry(key)->path;
    }
    {
        SCOPED_TRACE("304 keeps the copy");
        MediaCache cache(testOptions());
        cache.start(dir.path);
        cache.enqueue({{url, "", true}});
        ASSERT_TRUE(waitAttempted(cache, key));
        const auto requests = server.requestsFor("/r.mp4");
        // The log covers both runs: the first download and one conditional request.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].header("if-none-match"), "\"one\"");
        const auto e = cache.entry(key);
        EXPECT_TRUE(e->complete);
        EXPECT_EQ(e->path, firstPath);
    }
    server.set("/r.mp4", {.body = second, .etag = "\"two\""});
    {
        // Same process id as the first copy's name: the new file must not
        // be written over the copy pages are still served.
        SCOPED_TRACE("200 replaces it with a new file");
        MediaCache cache(testOptions());
        cache.start(dir.path);
        cache.enqueue({{url, "", true}});
        ASSERT_TRUE(waitAttempted(cache, key));
        const auto e = cache.entry(key);
        ASSERT_TRUE(e->complete);
        EXPECT_NE(e->path, firstPath);
        EXPECT_EQ(readFile(e->path), second);
        // The old file goes once the new one has taken its place, and the entry now names the new
        // file.
        EXPECT_FALSE(fs::exists(firstPath));
        EXPECT_EQ(e->etag, "\"two\"");
    }
}

TEST(MediaCacheDownloadTest, AnAddressIsNotQueuedWhileItDownloadsNorAgainAfterItFailed) {
    HttpTestServer server;
    server.set("/held.mp4", {.body = patternBody(300000), .etag = "\"h\"", .holdAt = 100000});
    TempFolder dir;
    MediaCache cache(testOptions());
    cache.start(dir.path);
    const std::string held = server.url("/held.mp4");
    cache.enqueue({{held, "", true}});
    // At exactly 100000 bytes the server is holding, so the job is known to be running and cannot
    // finish during the next check.
    ASSERT_TRUE(waitFor([&] {
        const auto e = cache.entry(mediaCacheKey(held));
        return e && e->have == 100000;
    }));
    // The running job has already left the queue, so looking there alone would miss the duplicate.
    cache.enqueue({{held, "", true}});
    EXPECT_TRUE(cache.queuedKeys().empty());
    server.releaseHold("/held.mp4");
    ASSERT_TRUE(waitAttempted(cache, mediaCacheKey(held)));
    EXPECT_TRUE(cache.entry(mediaCacheKey(held))->complete);

    // Nothing at that address: failed for the rest of the run.
    const std::string gone = server.url("/gone.mp4");
    cache.enqueue({{gone, "", true}});
    ASSERT_TRUE(waitAttempted(cache, mediaCacheKey(gone)));
    EXPECT_TRUE(cache.entry(mediaCacheKey(gone))->failed);
    // One address has failed and the other is complete; being tried in this run is what keeps both
    // out of the queue.
    cache.enqueue({{gone, "", true}, {held, "", true}});
    EXPECT_TRUE(cache.queuedKeys().empty());
    EXPECT_EQ(server.requestsFor("/held.mp4").size(), 1u);
    // The missing address was asked for once, so that answer is final and does not start the
    // retries that a dropped connection gets.
    EXPECT_EQ(server.requestsFor("/gone.mp4").size(), 1u);
}

TEST(MediaCacheDownloadTest, AResumeAnsweredWithTheWholeFileEndsTheJobAndDropsThePartialFile) {
    HttpTestServer server;
    // Ranges are not honoured: the resumed request gets 200 and the whole body.
    server.set("/whole.mp4", {.body = patternBody(300000), .etag = "\"w\"", .ranges = false, .cutAfter = 100000,
                              .cutTimes = 1});
    TempFolder dir;
    MediaCache cache(testOptions());
    cache.start(dir.path);
    const std::string url = server.url("/whole.mp4");
    cache.enqueue({{url, "", true}});
    ASSERT_TRUE(waitAttempted(cache, mediaCacheKey(url)));
    const auto requests = server.requestsFor("/whole.mp4");
    // The second request asks for the rest and gets the file from its start. Appending it would
    // repeat the first 100000 bytes, so the job fails without a third request.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("range"), "bytes=100000-");
    EXPECT_EQ(requests[1].header("if-range"), "\"w\"");
    EXPECT_TRUE(cache.entry(mediaCacheKey(url))->failed);
    EXPECT_TRUE(folderNames(dir.path).empty());
}

TEST(MediaCacheServeTest, AnEarlierCopyIsServedUntilItsReplacementIsComplete) {
    HttpTestServer server;
    const std::string first = patternBody(5000, 1), second = patternBody(700000, 2);
    server.set("/n.mp4", {.body = first, .etag = "\"one\""});
    TempFolder dir;
    const std::string url = server.url("/n.mp4");
    const std::string key = mediaCacheKey(url);
    std::string firstPath;
    {
        MediaCache cache(testOptions());
        cache.start(dir.path);
        cache.enqueue({{url, "", true}});
        ASSERT_TRUE(waitAttempted(cache, key));
        firstPath = cache.entry(key)->path;
    }
    // The new version is held 100000 bytes short of its end, which keeps the replacement
    // unfinished for as long as the test needs.
    server.set("/n.mp4", {.body = second, .etag = "\"two\"", .holdAt = 600000});
    MediaCache cache(testOptions());
    cache.start(dir.path);
    cache.enqueue({{url, "", true}});
    // The new copy is well past the read-ahead, yet pages get the old one.
    std::string newPath;
    // The entry still describes the old copy, so progress on the new one has to be read from the
    // folder: a second data file that has reached the 600000 bytes.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& name : folderNames(dir.path)) {
            const std::string path = dir.path + "/" + name;
            if (name.find(".bin") != std::string::npos && path != firstPath && fs::file_size(path) == 600000) {
                newPath = path;
                return true;
            }
        }
        return false;
    }));
    MediaResponse r;
    // A resume callback is offered, yet the answer comes at once from the old copy instead of
    // waiting for the new one.
    ASSERT_EQ(cache.serve({"GET", url, "bytes=0-", ""}, r, [] {}), MediaServeResult::Answered);
    EXPECT_EQ(r.body, first);
    EXPECT_EQ(headerOf(r, "Content-Range"), "bytes 0-4999/5000");
    EXPECT_EQ(cache.entry(key)->path, firstPath);
    server.releaseHold("/n.mp4");
    ASSERT_TRUE(waitAttempted(cache, key));
    // After the switch the same request gives the new bytes. At 700000 they fit a single answer.
    ASSERT_EQ(cache.serve({"GET", url, "bytes=0-", ""}, r, nullptr), MediaServeResult::Answered);
    EXPECT_EQ(r.body, second);
    EXPECT_EQ(cache.entry(key)->path, newPath);
    EXPECT_FALSE(fs::exists(firstPath));
}

// The last field of a request says whether the page itself is local. Such a page may be redirected
// to a local address and a public one may not, while targets that are not HTTP are refused even
// for a local page.
TEST(MediaCacheDownloadTest, RedirectsReachOnlyHttpAndLocalTargetsOnlyForLocalPages) {
    HttpTestServer server;
    server.set("/media.mp4", {.body = "0123456789"});
    server.set("/to-local", {.redirectTo = server.url("/media.mp4")});
    server.set("/to-file", {.redirectTo = "file:///etc/passwd"});
    server.set("/to-ftp", {.redirectTo = "ftp://127.0.0.1/x.mp4"});
    server.set("/to-zero", {.redirectTo = "http://0.0.0.0:" + std::to_string(server.port()) + "/media.mp4"});
    const struct {
        const char* path;
        bool localPage;
        bool cached;
    } cases[] = {
        {"/to-local", true, true},   {"/to-local", false, false}, {"/to-zero", false, false},
        {"/to-file", true, false},   {"/to-ftp", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.localPage ? " from a local page" : " from a public page"));
        // A new cache and folder for each case, because an address tried once is not tried again
        // and /to-local appears twice.
        TempFolder dir;
        MediaCache cache(testOptions());
        cache.start(dir.path);
        const size_t before = server.requestsFor("/media.mp4").size();
        const std::string url = server.url(c.path);
        cache.enqueue({{url, "https://page.example", c.localPage}});
        ASSERT_TRUE(waitAttempted(cache, mediaCacheKey(url)));
        EXPECT_EQ(cache.entry(mediaCacheKey(url))->complete, c.cached);
        // A refused redirect must not even reach the target, so the log is checked as well as the
        // entry.
        EXPECT_EQ(server.requestsFor("/media.mp4").size() - before, c.cached ? 1u : 0u);
    }
}

TEST(MediaCacheDownloadTest, FailingAttemptsWaitOneThreeFiveSeconds) {
    HttpTestServer server;
    server.set("/drop.mp4", {.dropConnection = true});
    TempFolder dir;
    FakeCacheClock clock;
    auto options = testOptions(&clock);
    // One unit is a full second here, counted on the fake clock, so the real test takes far less
    // than the waits it checks.
    options.retryUnitMs = 1000;
    MediaCache cache(options);
    cache.start(dir.path);
    const std::string url = server.url("/drop.mp4");
    cache.enqueue({{url, "", true}});
    ASSERT_TRUE(server.waitForRequests("/drop.mp4", 1, 10000));
    // Attempt n+1 comes (2n+1) s after attempt n failed.
    for (const uint64_t wait : {1000u, 3000u, 5000u}) {
        const size_t seen = server.requestsFor("/drop.mp4").size();
        // The wait is measured from the moment the worker notices the failure. Advancing the clock
        // before that would be lost on it, so the test first lets the worker read the clock a few
        // times.
        clock.waitForReads(3);  // the attempt failed and the wait began
        // Stops one millisecond short: for the first wait that is 999, where no request may come,
        // and the step of 1 below completes the 1000.
        clock.advance(wait - 1);
        clock.waitForReads(3);
        EXPECT_EQ(server.requestsFor("/drop.mp4").size(), seen) << wait;
        clock.advance(1);
        ASSERT_TRUE(server.waitForRequests("/drop.mp4", seen + 1, 10000)) << wait;
    }
    // The fourth attempt waits 7 s too before the job ends.
    clock.waitForReads(3);
    // The job is still counted as busy during its last wait, although no fifth attempt will
    // follow.
    EXPECT_FALSE(cache.idle());
    clock.advance(7000);
    ASSERT_TRUE(waitAttempted(cache, mediaCacheKey(url)));
    EXPECT_EQ(server.requestsFor("/drop.mp4").size(), 4u);
    EXPECT_TRUE(cache.entry(mediaCacheKey(url))->failed);
}

TEST(MediaCacheDownloadTest, AMissQueuesItsAddressAndHoldsTheDownloadsOffForThirtySeconds) {
    HttpTestServer server;
    server.set("/miss.mp4", {.body = "0123456789"});
    TempFolder dir;
    FakeCacheClock clock;
    MediaCache cache(testOptions(&clock));
    cache.start(dir.path);
    const std::string url = server.url("/miss.mp4");
    MediaResponse r;
    EXPECT_EQ(cache.serve({"GET", url, "bytes=0-", ""}, r, nullptr), MediaServeResult::Network);
    // The address waits in the queue and is not yet downloading, because the miss that queued it
    // also started the pause.
    EXPECT_EQ(cache.queuedKeys(), std::vector<std::string>{mediaCacheKey(url)});
    // The queue takes 60 jobs; the same address is queued once.
    std::vector<MediaRequest> many;
    for (int i = 0; i < 70; ++i) many.push_back({server.url("/other" + std::to_string(i) + ".mp4"), "", true});
    many.push_back({url, "", true});
    cache.enqueue(many);
    const auto queued = cache.queuedKeys();
    ASSERT_EQ(queued.size(), 60u);
    // The queue already holds the missed address, so 59 of the 70 others fit: /other0 to /other58,
    // the last at index 59. What comes after that is left out, and the order of arrival is kept.
    EXPECT_EQ(queued[59], mediaCacheKey(server.url("/other58.mp4")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(server.requests().empty());
    clock.advance(MediaCache::kHoldOffMs + 1);
    // The missed address stands first in the queue, so it is fetched once the pause has passed.
    ASSERT_TRUE(server.waitForRequests("/miss.mp4", 1, 10000));
}

TEST(MediaCacheServeTest, ADownloadInProgressServesWhatIsPresentAndParksWhatIsNear) {
    HttpTestServer server;
    const std::string body = patternBody(8 * MiB, 5);
    server.set("/live.mp4", {.body = body, .etag = "\"l\"", .holdAt = 1 * MiB});
    TempFolder dir;
    FakeCacheClock clock;
    MediaCache cache(testOptions(&clock));
    cache.start(dir.path);
    const std::string url = server.url("/live.mp4");
    const std::string key = mediaCacheKey(url);
    cache.enqueue({{url, "", true}});
    ASSERT_TRUE(waitFor([&] {
        const auto e = cache.entry(key);
        return e && e->have == 1 * MiB;
    }));

    MediaResponse r;
    // The range is open, so the answer covers just the 1 MiB on disk, but Content-Range gives the
    // full 8388608 bytes, from which the page knows to ask again.
    ASSERT_EQ(cache.serve({"GET", url, "bytes=0-", ""}, r, nullptr), MediaServeResult::Answered);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(headerOf(r, "Content-Range"), "bytes 0-1048575/8388608");
    EXPECT_EQ(r.body, body.substr(0, static_cast<size_t>(MiB)));
    // Without a Range header the whole file is wanted, and a file still in progress cannot give
    // that.
    EXPECT_EQ(cache.serve({"GET", url, "", ""}, r, nullptr), MediaServeResult::Network);
    // 6 MiB is 5 MiB beyond what is present, too far to wait for even with a callback. The next
    // request, at 3 MiB, is near enough but has no callback to be resumed by, so it goes to the
    // network too.
    EXPECT_EQ(cache.serve({"GET", url, "bytes=6291456-", ""}, r, [] {}), MediaServeResult::Network);
    EXPECT_EQ(cache.serve({"GET", url, "bytes=3145728-", ""}, r, nullptr), MediaServeResult::Network);

    std::atomic<int> resumed{0};
    // The same range is parked once there is a callback. The counter is atomic because the
    // callback runs outside the test thread.
    ASSERT_EQ(cache.serve({"GET", url, "bytes=3145728-", ""}, r, [&] { ++resumed; }),
              MediaServeResult::Parked);
    EXPECT_EQ(cache.parkedCount(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(resumed.load(), 0);
    server.releaseHold("/live.mp4");
    ASSERT_TRUE(waitFor([&] { return resumed.load() == 1; }));
    // The callback came once the bytes were there: the second try answers.
    ASSERT_EQ(cache.serve({"GET", url, "bytes=3145728-", ""}, r, nullptr), MediaServeResult::Answered);
    // How much has arrived by now depends on timing, so only the first 1000 bytes are compared.
    EXPECT_EQ(r.body.substr(0, 1000), body.substr(3145728, 1000));
    ASSERT_TRUE(waitAttempted(cache, key));
    EXPECT_EQ(resumed.load(), 1);
    ASSERT_EQ(cache.serve({"GET", url, "bytes=7340032-", ""}, r, nullptr), MediaServeResult::Answered);
    // From 7 MiB on, 1 MiB remains, which fits one answer, so the end of the file can be compared
    // in full.
    EXPECT_EQ(r.body, body.substr(7340032));
}

TEST(MediaCacheServeTest, ParkedRequestsAreReleasedAtTheirDeadlineAndDroppedAtStop) {
    HttpTestServer server;
    server.set("/stall.mp4", {.body = patternBody(4 * MiB), .etag = "\"s\"", .holdAt = 1 * MiB});
    TempFolder dir;
    FakeCacheClock clock;
    MediaCache cache(testOptions(&clock));
    cache.start(dir.path);
    const std::string url = server.url("/stall.mp4");
    const std::string key = mediaCacheKey(url);
    cache.enqueue({{url, "", true}});
    ASSERT_TRUE(waitFor([&] {
        const auto e = cache.entry(key);
        return e && e->have == 1 * MiB;
    }));
    // -1 means not called yet, since a real byte count cannot be negative. The callback itself
    // asks the cache for the entry, so it must be run where such a call cannot deadlock.
    std::atomic<int64_t> haveAtResume{-1};
    MediaResponse r;
    // Needs 2.5 MiB; the deadline passes first, and the next look at the
    // waiters (256 KiB of progress later) lets it go short of its bytes.
    ASSERT_EQ(cache.serve({"GET", url, "bytes=2097152-", ""}, r, [&] { haveAtResume = cache.entry(key)->have; }),
              MediaServeResult::Parked);
    // The deadline passes while the transfer is still held, so nothing moves until the hold is
    // released and new bytes make the worker look at its waiters.
    clock.advance(MediaCache::kParkMs + 1);
    server.releaseHold("/stall.mp4");
    ASSERT_TRUE(waitFor([&] { return haveAtResume.load() >= 0; }));
    // Fewer bytes than the request needed were present, which shows that the deadline let it go
    // and not the data.
    EXPECT_LT(haveAtResume.load(), 2 * MiB + MediaCache::kReadAheadBytes);
    // The first download has to end before the next address can reach its own hold.
    ASSERT_TRUE(waitAttempted(cache, key));

    HttpTestServer other;
    other.set("/held.mp4", {.body = patternBody(4 * MiB), .etag = "\"h\"", .holdAt = 1 * MiB});
    const std::string heldUrl = other.url("/held.mp4");
    cache.enqueue({{heldUrl, "", true}});
    ASSERT_TRUE(waitFor([&] {
        const auto e = cache.entry(mediaCacheKey(heldUrl));
        return e && e->have == 1 * MiB;
    }));
    std::atomic<int> called{0};
    ASSERT_EQ(cache.serve({"GET", heldUrl, "bytes=2097152-", ""}, r, [&] { ++called; }),
              MediaServeResult::Parked);
    // Stopping breaks the transfer off, drops the parked request without a
    // call and removes the partial file.
    cache.stop();
    // The callback stays uncalled after stop, so the owner of a parked request has to settle it in
    // its own way.
    EXPECT_EQ(called.load(), 0);
    EXPECT_EQ(cache.parkedCount(), 0u);
    for (const auto& name : folderNames(dir.path)) {
        EXPECT_EQ(name.find(mediaCacheKey(heldUrl)), std::string::npos) << name;
    }
}

TEST(MediaCacheServeTest, LongRangesAreAnsweredInPiecesOfTheAnswerLimit) {
    HttpTestServer server;
    const std::string body = patternBody(5 * MiB, 9);
    server.set("/long.mp4", {.body = body});
    TempFolder dir;
    MediaCache cache(testOptions());
    cache.start(dir.path);
    const std::string url = server.url("/long.mp4");
    testing::internal::CaptureStderr();
    cache.enqueue({{url, "", true}});
    // The result is kept in a variable so that the captured output is fetched before any check can
    // leave the test; otherwise the capture would stay active.
    const bool done = waitAttempted(cache, mediaCacheKey(url));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done);
    // The size in the message counts 1048576 bytes to the MB: 5242880 bytes are shown as 5.0,
    // where a million to the MB would give 5.2.
    EXPECT_NE(log.find(" media cache: an alert file is ready on this computer (5.0 MB)\n"), std::string::npos) << log;
    std::string assembled;
    // Reads the file the way a page does, asking from the first byte it does not have. Full pieces
    // would start at 0, 2097152 and 4194304, the last being 1 MiB long.
    while (assembled.size() < body.size()) {
        MediaResponse r;
        ASSERT_EQ(cache.serve({"GET", url, "bytes=" + std::to_string(assembled.size()) + "-", ""}, r, nullptr),
                  MediaServeResult::Answered);
        ASSERT_LE(static_cast<int64_t>(r.body.size()), 2 * MiB);
        assembled += r.body;
    }
    EXPECT_EQ(assembled, body);
    // A whole-file answer would not fit one message: the page fetches it.
    MediaResponse r;
    EXPECT_EQ(cache.serve({"GET", url, "", ""}, r, nullptr), MediaServeResult::Network);
}

// The window starts at byte 3 and is 5 bytes long, so it covers 34567. The name is removed right
// after opening, but an open descriptor keeps the data readable, so an eviction does not break an
// answer under way.
TEST(FileRangeTest, ReadsItsWindowAndSurvivesRemovalOfTheFile) {
    TempFolder dir;
    const std::string path = dir.path + "/f.bin";
    writeFile(path, "0123456789");
    auto range = FileRange::open(path, 3, 5);
    ASSERT_TRUE(range);
    ::unlink(path.c_str());
    char buffer[16] = {};
    EXPECT_EQ(range->read(buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "34");
    // Asking for 16 bytes gives the three left in the window and not the 89 that follow it in the
    // file.
    EXPECT_EQ(range->read(buffer, 16), 3);
    EXPECT_EQ(std::string(buffer, 3), "567");
    EXPECT_EQ(range->read(buffer, 16), 0);
    // Seeking past the end is allowed and the next read gives 0. A negative position is refused
    // and leaves the old one, 100, in place.
    EXPECT_TRUE(range->seek(100));
    EXPECT_EQ(range->read(buffer, 16), 0);
    EXPECT_FALSE(range->seek(-1));
    EXPECT_EQ(range->position(), 100);
    EXPECT_FALSE(FileRange::open(dir.path + "/missing", 0, 1));
    EXPECT_FALSE(FileRange::open(path, -1, 1));
}
