// The page media cache: pages' videos and sounds downloaded once into a
// folder and answered from disk, byte ranges included.
//
// Three parts share one object:
// - the store: entries by key, the data files and their .meta descriptions,
//   the start-up scan, room and free space;
// - the downloads: a queue of addresses and one worker thread that fetches
//   them one at a time (libcurl through libs/net/http_client.h);
// - serving: `serve` answers one page media request from an
//   entry, sends it to the network, or parks it until the download in
//   progress has its bytes.
//
// Nothing here knows the browser. The page side (the media request filter
// of the browser sources) hands each paused media request to
// `serve` and acts on the answer:
//
//     MediaServeRequest r{method, url, rangeHeader, originHeader, pageIsLocal};
//     MediaResponse answer;
//     switch (cache.serve(r, answer, firstTry ? resumeLater : nullptr)) {
//     case MediaServeResult::Network:  continue the request;
//     case MediaServeResult::Answered: fulfil it with answer.status, answer.headers, answer.body;
//     case MediaServeResult::Parked:   keep it; resumeLater runs once (on the cache's worker
//                                      thread: post to your own thread, then serve again
//                                      without a callback);
//     }
//
// Threads and lock: `mutex_` guards every field below it (the worker's
// std::thread only by start and stop). It is a leaf lock: never held while
// the network is used, while a file is read or written in bulk, or while a
// parked request's callback runs. Callbacks run on the worker thread (or not
// at all when the cache stops: the page side drops its parked requests).
#pragma once

#include "libs/net/http_client.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Time for the cache: a monotonic millisecond count (hold-offs, deadlines,
// retry waits) and wall time in 100 ns units since 1970 (`lastUse`, which
// also lands in the .meta files' modification times).
class MediaCacheClock {
public:
    virtual ~MediaCacheClock() = default;
    virtual uint64_t tickMs() = 0;
    virtual int64_t wallTime() = 0;
};
MediaCacheClock& systemMediaCacheClock();

// One cached resource. Blank: empty path, size -1, the rest zero/empty/false.
struct MediaCacheEntry {
    std::string path;       // full path of the data file
    int64_t size = -1;      // total length of the resource
    int64_t have = 0;       // bytes present from the start of the data file
    int64_t lastUse = 0;    // wall time of the last answer or completion
    std::string contentType;
    std::string etag;       // as sent, quotes included
    std::string allowOrigin;
    bool complete = false;
    bool attempted = false; // downloaded (or tried) in this run: never queued again
    bool failed = false;    // the last download in this run left no usable copy
};

// An address a page wants cached, with the page's origin (sent as Origin;
// may be empty). `localPage`: the page itself is served from this machine
// or a private network, which lets a redirect of its media lead there too.
struct MediaRequest {
    std::string url;
    std::string origin;
    bool localPage = false;
};

struct MediaCacheJob {
    std::string key;
    std::string url;
    std::string origin;
    bool localPage = false;
};

// A page media request as the page side sees it. `range` and `origin` are
// the request's Range and Origin header values, empty when absent.
struct MediaServeRequest {
    std::string method;
    std::string url;      // a fragment is cut off here
    std::string range;
    std::string origin;
    bool localPage = false;
};

struct MediaResponse {
    int status = 0;  // 200 or 206
    std::string reason;  // "OK" or "Partial Content"
    std::vector<std::pair<std::string, std::string>> headers;  // in sending order
    std::string body;
};

enum class MediaServeResult { Network = 0, Answered = 1, Parked = 2 };

struct MediaWaiter {
    std::string key;
    int64_t need = 0;        // the entry's `have` that lets the request go on
    uint64_t deadline = 0;   // tickMs
    std::function<void()> callback;
};

// Free bytes available to this user on the file system of a folder.
using FreeSpaceProbe = std::function<std::optional<int64_t>(const std::string& folder)>;
std::optional<int64_t> statvfsFreeSpace(const std::string& folder);

struct MediaCacheOptions {
    MediaCacheClock* clock = nullptr;   // null: the system clocks
    FreeSpaceProbe freeSpace;           // empty: statvfs
    HttpTimeouts timeouts;              // connect 10 s, no data 20 s
    // An answer carries at most this many body bytes: answers travel inline
    // through the browser's protocol, so long ranges go out in pieces the
    // page asks for one after the other.
    int64_t maxAnswerBytes = 2 * 1024 * 1024;
    // The first of the four retry waits, in ms (later ones are 3, 5 and 7
    // times as long).
    int retryUnitMs = 1000;
};

// False when MIVORA_MEDIA_CACHE starts with "0": pages then get neither the
// media scanner nor the media request filter.
bool mediaCacheEnabled();

// Key of an address: the first 20 bytes of the SHA-256 of its text, in
// lower-case hex (40 characters).
std::string mediaCacheKey(std::string_view url);

class MediaCache {
public:
    static constexpr int kMaxQueue = 60;
    static constexpr int64_t kMaxResourceBytes = 167772160;   // 160 MiB
    static constexpr int64_t kRoomBytes = 1073741824;         // 1 GiB of complete entries
    static constexpr int64_t kSpareBytes = 3221225472;        // 3 GiB left free on the volume
    static constexpr uint64_t kHoldOffMs = 30000;
    static constexpr uint64_t kParkMs = 15000;
    static constexpr int64_t kReadAheadBytes = 524288;        // 512 KiB
    static constexpr int64_t kParkWindowBytes = 4194304;      // 4 MiB
    static constexpr int64_t kReadBytes = 131072;             // 128 KiB per body read
    static constexpr int64_t kWakeStepBytes = 262144;         // waiters looked at every 256 KiB

    explicit MediaCache(MediaCacheOptions options = {});
    ~MediaCache();  // stops
    MediaCache(const MediaCache&) = delete;
    MediaCache& operator=(const MediaCache&) = delete;

    // Scans `folder` (an absolute path) and starts the worker, once; a
    // stopped cache never starts again. Any thread.
    void start(const std::string& folder);
    // Breaks off the transfer in progress, drops the parked requests without
    // calling them and joins the worker. Any thread but the worker's.
    void stop();

    // Queues addresses (http/https only) not yet tried in this run. Any thread.
    void enqueue(const std::vector<MediaRequest>& requests);

    // Answers one page media request (see the top of this file). `resume`
    // may be empty (then the request is never parked). Any thread.
    MediaServeResult serve(const MediaServeRequest& request, MediaResponse& response,
                                     std::function<void()> resume);

    // For tests and the page side's diagnostics.
    bool started() const;
    std::optional<MediaCacheEntry> entry(const std::string& key) const;
    std::vector<std::string> queuedKeys() const;
    size_t parkedCount() const;
    // True once the queue is empty and no download runs.
    bool idle() const;
    // Ends a hold-off at once (tests; a page answered from the cache does
    // the same).
    void endHoldOff();

    // Makes room for a download of `size` bytes of `key` (evicting the least
    // recently used complete entries) and tells whether the volume keeps
    // enough free space. Takes the lock itself; public for tests.
    bool makeRoomForTest(int64_t size, const std::string& key);

private:
    struct Working {
        MediaCacheEntry entry;
        int64_t have = 0;
        int fd = -1;
    };

    void scan();                                        // mutex_ held
    bool makeRoom(int64_t size, const std::string& key);  // mutex_ held
    void writeMeta(const std::string& key, const MediaCacheEntry& entry);  // mutex_ held
    bool enqueueOne(const std::string& key, const MediaRequest& request);  // mutex_ held
    std::vector<std::function<void()>> takeReleasedWaiters();     // mutex_ held
    void workerLoop();
    void runJob(const MediaCacheJob& job);
    // One download attempt: true when the job is finished (done or not worth
    // retrying), false when another attempt may help.
    bool fetch(const MediaCacheJob& job, Working& work);
    bool fetchBody(HttpStream& stream, const MediaCacheJob& job, Working& work);
    // Waits (mutex_ held through `lock`) until `untilMs` or stop; true when stopping.
    bool waitUntil(std::unique_lock<std::mutex>& lock, uint64_t untilMs);
    std::string metaPath(const std::string& key) const;

    MediaCacheOptions options_;
    MediaCacheClock& clock_;
    std::thread worker_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool started_ = false;
    std::string folder_;
    std::map<std::string, MediaCacheEntry> entries_;
    std::deque<MediaCacheJob> queue_;
    std::set<std::string> queuedKeys_;
    std::vector<MediaWaiter> waitList_;
    std::string currentKey_;
    uint64_t holdOffUntil_ = 0;
    int fileCounter_ = 0;
    HttpStream* request_ = nullptr;  // the transfer in progress, for stop
};

// The parsers of outside text the cache uses, apart for tests and fuzzing.
//
// A Range header the cache answers: "bytes=" then a first byte and an
// optional last byte, both plain decimal; no blanks, signs, suffix ranges
// ("bytes=-500") or lists. nullopt for anything else.
struct ByteRangeRequest {
    int64_t first = 0;
    std::optional<int64_t> last;
};
std::optional<ByteRangeRequest> parseRangeHeader(std::string_view value);

// The five lines of a .meta file (the fourth and fifth may be missing).
struct MediaMeta {
    std::string dataName;   // last path component of line 1
    int64_t size = 0;
    std::string contentType;
    std::string etag;
    std::string allowOrigin;
};
std::optional<MediaMeta> parseMetaText(std::string_view text);
std::string formatMetaText(const MediaMeta& meta);
