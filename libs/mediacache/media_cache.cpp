/*
 * Downloads media on one worker thread into data files, each described by a .meta file once whole,
 * and answers page requests from them. A request without a usable entry goes to the network,
 * queues its address and holds the worker back; one slightly ahead of the running download can be
 * parked until the worker has written enough. entries_ links the two sides: the worker publishes
 * its progress there under mutex_, and serve decides from it under the same lock. Until start has
 * succeeded, enqueue and serve do no work, and stop is final.
 */
#include "libs/mediacache/media_cache.h"

#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/mediacache/file_range.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

class SystemMediaCacheClock final : public MediaCacheClock {
public:
    // Monotonic, so setting the system's clock moves neither hold-offs nor deadlines.
    uint64_t tickMs() override {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec / 1000000);
    }
    int64_t wallTime() override {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // In units of 100 ns: 2 s and 500 ns give 20000005.
        return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    }
};

// What servers have always been shown by this studio.
const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
constexpr size_t kMaxMetaBytes = 65536;

int64_t fileTimeOf(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100; }

// The inverse of fileTimeOf, exact because wall times are whole multiples of 100 ns.
timespec timespecOf(int64_t wallTime) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(wallTime / 10000000);
    ts.tv_nsec = static_cast<long>((wallTime % 10000000) * 100);
    // Before 1970 the remainder is negative, but tv_nsec must lie in 0 to 999999999. A wallTime of
    // -1 first gives 0 s and -100 ns, which becomes -1 s and 999999900 ns.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        ts.tv_sec -= 1;
    }
    return ts;
}

// Reads in steps of 4096 bytes and gives up once the text is longer than kMaxMetaBytes, so a huge
// file that happens to end in .meta is not loaded whole. Exactly 65536 bytes still pass.
std::optional<std::string> readSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxMetaBytes) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

// write may take only part of the bytes, so the loop goes on with the rest and repeats a call
// broken off by a signal. A result of 0 counts as failure, which keeps the loop from spinning.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The names are collected and the directory closed before the caller sees them, so scan can delete
// files without disturbing a listing in progress. A folder that cannot be opened gives an empty
// list.
std::vector<std::string> listFolder(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Linux reports EISDIR when unlink meets a directory. rmdir removes only an empty one, so a
// subfolder with content stays.
void removeItem(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno == EISDIR) ::rmdir(path.c_str());
}

// substr cuts the length to what is there, so a text shorter than the prefix compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

bool mediaCacheEnabled() {
    const char* value = std::getenv("MIVORA_MEDIA_CACHE");
    // Unset and empty both count as enabled: the first character of an empty value is its
    // terminator, not '0'.
    return value == nullptr || value[0] != '0';
}

MediaCacheClock& systemMediaCacheClock() {
    static SystemMediaCacheClock clock;  // stateless: one for the process
    return clock;
}

std::optional<int64_t> statvfsFreeSpace(const std::string& folder) {
    struct statvfs info{};
    if (statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    // Blocks times block size may not fit 64 bits, so the product is formed in 128 and then capped
    // at INT64_MAX.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
    return bytes > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

// clock_ refers to the caller's clock, which must outlive the cache. Its initializer reads
// options_, so options_ has to stay declared before clock_.
MediaCache::MediaCache(MediaCacheOptions options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? *options_.clock : systemMediaCacheClock()) {
    if (!options_.freeSpace) options_.freeSpace = statvfsFreeSpace;
}

MediaCache::~MediaCache() { stop(); }

std::string MediaCache::metaPath(const std::string& key) const { return folder_ + "/" + key + ".meta"; }

// ---- the store --------------------------------------------------------------

void MediaCache::start(const std::string& folder) {
    // Held through the scan, so a serve or enqueue on another thread waits and never sees a
    // half-filled store.
    std::lock_guard lock(mutex_);
    if (started_ || stopping_ || !isPlainAbsolutePath(folder)) return;
    folder_ = folder;
    while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
    scan();
    if (!httpClientInit()) return;  // the next page set-up tries again, scan included
    started_ = true;
    worker_ = std::thread([this] { workerLoop(); });
}

// Works in two passes: the first builds an entry from each .meta that passes the checks and notes
// both file names in keep, the second removes everything else. The folder must therefore belong to
// the cache alone, since any unrelated file put there is deleted at the next start.
void MediaCache::scan() {
    makeDirs(folder_);
    std::set<std::string> keep;
    for (const std::string& name : listFolder(folder_)) {
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".meta") != 0) continue;
        const std::string key = name.substr(0, name.size() - 5);
        const std::string path = folder_ + "/" + name;
        const auto text = readSmallFile(path);
        if (!text) continue;
        const auto meta = parseMetaText(*text);
        if (!meta) continue;
        // A .meta describes only a data file named after its own key, so two
        // .meta files can never share one data file (evicting one would
        // pull the file from under the other).
        if (!startsWith(meta->dataName, key + "-") || meta->dataName.size() <= key.size() + 5 ||
            meta->dataName.compare(meta->dataName.size() - 4, 4, ".bin") != 0) {
            continue;
        }
        const std::string dataPath = folder_ + "/" + meta->dataName;
        struct stat dataInfo{};
        if (::stat(dataPath.c_str(), &dataInfo) != 0 || !S_ISREG(dataInfo.st_mode)) continue;
        // The lengths must agree exactly, because the entry is marked complete below without its
        // bytes being looked at.
        if (meta->size < 1 || dataInfo.st_size != meta->size) continue;
        MediaCacheEntry e;
        e.path = dataPath;
        e.size = meta->size;
        e.have = meta->size;
        e.contentType = meta->contentType;
        e.etag = meta->etag;
        e.allowOrigin = meta->allowOrigin;
        e.complete = true;
        struct stat metaInfo{};
        // INT64_MIN makes an entry whose .meta time cannot be read the first to be evicted.
        e.lastUse = ::stat(path.c_str(), &metaInfo) == 0 ? fileTimeOf(metaInfo.st_mtim) : INT64_MIN;
        entries_[key] = e;
        keep.insert(name);
        keep.insert(meta->dataName);
    }
    for (const std::string& name : listFolder(folder_)) {
        if (keep.count(name) == 0) removeItem(folder_ + "/" + name);
    }
}

bool MediaCache::makeRoom(int64_t size, const std::string& key) {
    const auto available = options_.freeSpace(folder_);
    if (!available) return false;
    // The new download counts as if it were already stored. With 1000 MiB complete and 100 MiB
    // wanted the total is 1100 MiB, so at least 76 MiB must go to come down to the 1024 of
    // kRoomBytes.
    int64_t total = size;
    for (const auto& [k, e] : entries_) {
        if (e.complete) total += e.size;
    }
    int64_t freed = 0;
    while (total > kRoomBytes) {
        auto victim = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            // Unfinished entries are not part of total. The key's own older copy is, but it is
            // spared because it is still served until the new download is whole.
            if (!it->second.complete || it->first == key) continue;
            // Map order is ascending key, so the first of equal lastUse wins.
            if (victim == entries_.end() || it->second.lastUse < victim->second.lastUse) victim = it;
        }
        // Nothing more may be evicted. The total may then stay above kRoomBytes, and the free
        // space alone decides the result.
        if (victim == entries_.end()) break;
        ::unlink(victim->second.path.c_str());
        ::unlink(metaPath(victim->first).c_str());
        total -= victim->second.size;
        freed += victim->second.size;
        entries_.erase(victim);
    }
    // The volume was probed before the evictions, so their bytes are added here. With 3100 MiB
    // available, 50 freed and 100 wanted, 3050 MiB would remain; that is below the 3072 of
    // kSpareBytes and gives false, although the evicted files are gone.
    return *available + freed - size > kSpareBytes;
}

bool MediaCache::makeRoomForTest(int64_t size, const std::string& key) {
    std::lock_guard lock(mutex_);
    return makeRoom(size, key);
}

// Called only when the data file is whole. A run that ends in the middle of a download leaves a
// data file without a .meta naming it, and the next scan removes it.
void MediaCache::writeMeta(const std::string& key, const MediaCacheEntry& entry) {
    MediaMeta meta;
    const size_t slash = entry.path.find_last_of('/');
    // Only the name is stored; scan puts its own folder_ in front again.
    meta.dataName = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
    meta.size = entry.size;
    meta.contentType = entry.contentType;
    meta.etag = entry.etag;
    meta.allowOrigin = entry.allowOrigin;
    const std::string text = formatMetaText(meta);
    const std::string path = metaPath(key);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;  // the next scan finds the data file without a .meta and removes it
    writeAll(fd, text.data(), text.size());
    // The modification time carries lastUse to the next run.
    const timespec times[2] = {timespecOf(entry.lastUse), timespecOf(entry.lastUse)};
    // Has to come after the write, which itself sets the modification time to now.
    futimens(fd, times);
    ::close(fd);
}

void MediaCache::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waitList_.clear();
        // The pointer is valid here: fetch clears request_ under this lock before its stream is
        // destroyed.
        if (request_ != nullptr) request_->cancel();
    }
    wake_.notify_all();
    // worker_ can be read without the lock because start, seeing stopping_, no longer assigns it.
    // A thread cannot join itself, hence the id check.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool MediaCache::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

std::optional<MediaCacheEntry> MediaCache::entry(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> MediaCache::queuedKeys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& job : queue_) keys.push_back(job.key);
    return keys;
}

size_t MediaCache::parkedCount() const {
    std::lock_guard lock(mutex_);
    return waitList_.size();
}

bool MediaCache::idle() const {
    std::lock_guard lock(mutex_);
    // The worker takes a job off the queue and sets currentKey_ in one locked step, so a job in
    // hand never looks idle.
    return queue_.empty() && currentKey_.empty();
}

void MediaCache::endHoldOff() {
    {
        std::lock_guard lock(mutex_);
        holdOffUntil_ = 0;
    }
    wake_.notify_all();
}

// ---- downloads --------------------------------------------------------------

void MediaCache::enqueue(const std::vector<MediaRequest>& requests) {
    {
        std::lock_guard lock(mutex_);
        if (!started_) return;
        for (const auto& request : requests) enqueueOne(mediaCacheKey(request.url), request);
    }
    wake_.notify_all();
}

bool MediaCache::enqueueOne(const std::string& key, const MediaRequest& request) {
    if (!isHttpUrl(request.url)) return false;
    // Entries made by scan have attempted false, so a copy from an earlier run can be queued once
    // in this run; fetch then uses its ETag to ask whether it has changed.
    if (const auto it = entries_.find(key); it != entries_.end() && it->second.attempted) return false;
    if (key == currentKey_) return false;
    // queuedKeys_ holds the keys of queue_ for this lookup, so both must change together, here and
    // in workerLoop.
    if (queuedKeys_.count(key) != 0) return false;
    if (queue_.size() >= static_cast<size_t>(kMaxQueue)) return false;
    queue_.push_back(MediaCacheJob{key, request.url, request.origin, request.localPage});
    queuedKeys_.insert(key);
    return true;
}

bool MediaCache::waitUntil(std::unique_lock<std::mutex>& lock, uint64_t untilMs) {
    // Polls the clock so a test's fake clock can move time on.
    while (!stopping_) {
        const uint64_t now = clock_.tickMs();
        if (now >= untilMs) return false;
        // wake_ is notified for other reasons too, so each wake-up checks the flag and the time
        // afresh.
        wake_.wait_for(lock, std::chrono::milliseconds(std::min<uint64_t>(untilMs - now, 50)));
    }
    return true;
}

void MediaCache::workerLoop() {
    pthread_setname_np(pthread_self(), "mediacache");
    // On Linux a thread id here lowers this thread alone, not the whole process.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 5);  // below normal, best effort
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (queue_.empty() || clock_.tickMs() < holdOffUntil_) {
            // serve queues a job without notifying, so the timeout is what finds it. The steps are
            // shorter during a hold-off, whose end is a time passing on clock_ and not necessarily
            // a notify.
            wake_.wait_for(lock, std::chrono::milliseconds(queue_.empty() ? 500 : 50));
            continue;
        }
        const MediaCacheJob job = queue_.front();
        queue_.pop_front();
        queuedKeys_.erase(job.key);
        currentKey_ = job.key;
        lock.unlock();
        runJob(job);
        lock.lock();
    }
}

void MediaCache::runJob(const MediaCacheJob& job) {
    // Shared by all attempts: the open file and the count of bytes written carry over, which is
    // what lets a later attempt resume.
    Working work;
    for (int i = 0; i < 4; ++i) {
        if (fetch(job, work)) break;
        // A resumed request needs If-Range; without an ETag there is nothing to resume with.
        if (work.have > 0 && work.entry.etag.empty()) break;
        std::unique_lock lock(mutex_);
        const uint64_t until = clock_.tickMs() + static_cast<uint64_t>((2 * i + 1) * options_.retryUnitMs);
        if (waitUntil(lock, until)) break;
    }
    // work.fd keeps its number after the close; below it only tells that a data file was created.
    if (work.fd >= 0) ::close(work.fd);

    std::vector<std::function<void()>> released;
    {
        std::lock_guard lock(mutex_);
        // Creates the entry if there is none, so an address that was refused is remembered as
        // attempted and enqueueOne turns it away for the rest of the run.
        MediaCacheEntry& e = entries_[job.key];
        e.attempted = true;
        if (work.fd >= 0) {
            if (work.have == work.entry.size) {
                // The old file goes only now that its replacement is whole. Its .meta needs no
                // removal, as writeMeta overwrites it under the same key.
                if (e.complete && e.path != work.entry.path) ::unlink(e.path.c_str());
                work.entry.have = work.entry.size;
                work.entry.complete = true;
                work.entry.attempted = true;
                work.entry.failed = false;
                work.entry.lastUse = clock_.wallTime();
                e = work.entry;
                writeMeta(job.key, e);
                logLine("media cache: an alert file is ready on this computer (%.1f MB)",
                        static_cast<double>(e.size) / 1048576.0);
            } else {
                ::unlink(work.entry.path.c_str());
            }
        }
        // An older complete copy survives a 304 or a failed refresh and goes on being served.
        // Without one, the entry is reset to blank, so no path to the deleted partial file
        // remains.
        if (!e.complete) {
            e = MediaCacheEntry{};
            e.attempted = true;
            e.failed = true;
        }
        // Must come before takeReleasedWaiters: with no current key, every parked request counts
        // as released, whatever byte it was waiting for.
        currentKey_.clear();
        released = takeReleasedWaiters();
    }
    // Run without the lock, since a callback that calls into the cache would block on mutex_.
    for (auto& callback : released) callback();
}

// The request takes one of three forms: a resume with Range when part of the file is written, a
// check with If-None-Match when a complete copy has an ETag, or a plain GET. Accordingly a 304
// keeps the old copy, a 206 continues the file and a 200 begins a new one.
bool MediaCache::fetch(const MediaCacheJob& job, Working& work) {
    if (!isHttpUrl(job.url)) return true;
    HttpGetOptions get;
    get.url = job.url;
    get.userAgent = kUserAgent;
    get.timeouts = options_.timeouts;
    get.maxBodyBytes = kMaxResourceBytes;
    get.allowLocalRedirects = job.localPage;
    if (!job.origin.empty()) get.headers.push_back("Origin: " + job.origin);

    HttpStream stream;
    {
        std::lock_guard lock(mutex_);
        // Checked in the same locked step that sets request_, so a stop is either seen here or
        // finds the stream to cancel.
        if (stopping_) return true;
        request_ = &stream;
        if (work.have > 0) {
            // The count of bytes written is also the offset of the first missing one: after 1000
            // bytes the header asks for "bytes=1000-".
            get.headers.push_back("Range: bytes=" + std::to_string(work.have) + "-");
            get.headers.push_back("If-Range: " + work.entry.etag);
        } else if (const auto it = entries_.find(job.key);
                   it != entries_.end() && it->second.complete && !it->second.etag.empty()) {
            get.headers.push_back("If-None-Match: " + it->second.etag);
        }
    }
    // Declared after stream and so destroyed before it, which clears request_ on every way out
    // while the stream still exists.
    struct ClearRequest {
        MediaCache* cache;
        ~ClearRequest() {
            std::lock_guard lock(cache->mutex_);
            cache->request_ = nullptr;
        }
    } clearRequest{this};

    const HttpOpenResult opened = stream.open(get);
    if (opened == HttpOpenResult::Failed) return false;
    if (opened != HttpOpenResult::Ok) return true;  // refused or stopped: not worth retrying
    const HttpResponseHead& head = stream.head();

    if (head.status == 304) return true;
    if (head.status == 206) {
        if (work.have == 0 || work.fd < 0) return true;
        // Appending is right only when the piece starts where the file ends
        // and belongs to the same resource length.
        const auto range = parseContentRange(head.contentRange);
        if (!range || range->first != work.have || range->total != work.entry.size) return true;
        return fetchBody(stream, job, work);
    }
    // A 200 to a resume carries the resource from byte 0, for example because the ETag no longer
    // matches, and cannot be appended. The job ends and runJob deletes the partial file.
    if (head.status != 200 || work.have != 0) return true;
    const int64_t length = head.contentLength;
    // The length must be known in advance: makeRoom, the test for completion and the Content-Range
    // of answers all rest on it.
    if (length < 1 || length > kMaxResourceBytes) return true;
    const std::string& type = head.contentType;
    // Comparing prefixes lets parameters through, as in "audio/ogg; codecs=opus".
    if (!startsWith(type, "video/") && !startsWith(type, "audio/") && !startsWith(type, "application/octet-stream")) {
        return true;
    }

    work.entry = MediaCacheEntry{};
    work.entry.size = length;
    work.entry.contentType = type;
    work.entry.etag = head.etag;
    work.entry.allowOrigin = head.allowOrigin;
    {
        std::lock_guard lock(mutex_);
        if (!makeRoom(length, job.key)) return true;
        // A process id comes back after a restart, so a name may already
        // hold an older complete copy that pages are being served: never
        // write into an existing file.
        for (int tries = 0; tries < 100 && work.fd < 0; ++tries) {
            ++fileCounter_;
            work.entry.path = folder_ + "/" + job.key + "-" + std::to_string(getpid()) + "-" +
                              std::to_string(fileCounter_) + ".bin";
            work.fd = ::open(work.entry.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            // Only a name already taken is worth another number; any other error would meet the
            // next name as well.
            if (work.fd < 0 && errno != EEXIST) break;
        }
        if (work.fd < 0) return true;
        MediaCacheEntry& e = entries_[job.key];
        // With an older complete copy the entry is left alone, so pages keep getting that copy
        // while the new file is written beside it.
        if (!e.complete) {
            // From now on pages may be served the part already written.
            work.entry.lastUse = e.lastUse;
            e = work.entry;
        }
    }
    return fetchBody(stream, job, work);
}

bool MediaCache::fetchBody(HttpStream& stream, const MediaCacheJob& job, Working& work) {
    std::vector<char> buffer(static_cast<size_t>(kReadBytes));
    // The value of have when the waiters were last looked at. With full reads of 131072 bytes,
    // every second one reaches kWakeStepBytes.
    int64_t mark = work.have;
    while (work.have < work.entry.size) {
        {
            std::unique_lock lock(mutex_);
            // A page fetching media itself has the network first.
            while (!stopping_ && clock_.tickMs() < holdOffUntil_) wake_.wait_for(lock, std::chrono::milliseconds(250));
            if (stopping_) return true;
        }
        // The min stops at the announced size, so a longer body cannot grow the file beyond it.
        const int64_t n = stream.read(buffer.data(), std::min(work.entry.size - work.have, kReadBytes));
        if (n <= 0) return false;  // closed early or broken off: a later attempt may resume
        // A failed write, as on a full disk, would not be cured by asking the server again, so
        // true ends the job.
        if (!writeAll(work.fd, buffer.data(), static_cast<size_t>(n))) return true;
        work.have += n;
        std::vector<std::function<void()>> released;
        {
            std::lock_guard lock(mutex_);
            MediaCacheEntry& e = entries_[job.key];
            // Raised only after the bytes are in the file, because serve reads up to have from it.
            // In a complete entry, have describes the older copy and must not change.
            if (!e.complete) e.have = work.have;
            if (work.have - mark >= kWakeStepBytes || work.have == work.entry.size) {
                released = takeReleasedWaiters();
                mark = work.have;
            }
        }
        for (auto& callback : released) callback();
    }
    return true;
}

// ---- serving ----------------------------------------------------------------

std::vector<std::function<void()>> MediaCache::takeReleasedWaiters() {
    std::vector<std::function<void()>> released;
    const uint64_t now = clock_.tickMs();
    // Compacts the list in place: waiters that stay move down to keepEnd in their old order, and
    // the callbacks of the others are handed to the caller to run after unlocking.
    auto keepEnd = waitList_.begin();
    for (auto it = waitList_.begin(); it != waitList_.end(); ++it) {
        const auto e = entries_.find(it->key);
        // Release does not mean that the bytes are there; it also follows a failure or a passed
        // deadline. The resumed request goes through serve again, which decides anew.
        const bool release = e == entries_.end() || e->second.failed || e->second.complete ||
                             e->second.have >= it->need || it->key != currentKey_ || now > it->deadline;
        if (release) {
            released.push_back(std::move(it->callback));
        } else {
            // Without the test an element could be moved onto itself, which may lose its key and
            // callback.
            if (keepEnd != it) *keepEnd = std::move(*it);
            ++keepEnd;
        }
    }
    waitList_.erase(keepEnd, waitList_.end());
    return released;
}

MediaServeResult MediaCache::serve(const MediaServeRequest& request, MediaResponse& response,
                                             std::function<void()> resume) {
    if (request.method != "GET") return MediaServeResult::Network;
    // Without a '#', find gives npos and the whole text is kept. "a.mp4#t=5" and "a.mp4" thus
    // share one key.
    const std::string url = request.url.substr(0, request.url.find('#'));
    const std::string key = mediaCacheKey(url);
    std::unique_ptr<FileRange> range;
    {
        std::lock_guard lock(mutex_);
        if (!started_ || stopping_) return MediaServeResult::Network;
        const auto found = entries_.find(key);
        // An unfinished entry is usable only while its key is the one being downloaded, since
        // otherwise no worker would bring the bytes still missing.
        const bool usable = found != entries_.end() &&
                            (found->second.complete ||
                             (!found->second.failed && found->second.size >= 1 && key == currentKey_));
        if (!usable) {
            // Each miss sets the 30 s anew, so a run of misses keeps the worker waiting.
            holdOffUntil_ = clock_.tickMs() + kHoldOffMs;
            enqueueOne(key, MediaRequest{url, request.origin, request.localPage});
            return MediaServeResult::Network;
        }
        MediaCacheEntry& e = found->second;
        // The stored header was given for the origin that the download named, so a page of another
        // origin needs its own answer from the server. A request without an Origin passes.
        if (!request.origin.empty() && e.allowOrigin != "*" && (e.allowOrigin.empty() || request.origin != e.allowOrigin)) {
            return MediaServeResult::Network;
        }
        int64_t start = 0;
        int64_t last = e.size - 1;
        if (!request.range.empty()) {
            const auto parsed = parseRangeHeader(request.range);
            if (!parsed) return MediaServeResult::Network;
            start = parsed->first;
            // Both ends are inclusive, and a last byte beyond the end is cut: 900 to 5000 of a
            // 1000-byte resource becomes 900 to 999.
            if (parsed->last) last = std::min(last, *parsed->last);
        }
        if (start > last) return MediaServeResult::Network;
        if (!e.complete) {
            // An answer without a range would have to carry the whole resource, which is not there
            // yet.
            if (request.range.empty()) return MediaServeResult::Network;
            // Asks for 512 KiB from start, or less if the range ends sooner: "bytes=0-" on a 10
            // MiB file needs 524288 bytes, "bytes=0-99" only 100.
            const int64_t need = std::min(start + kReadAheadBytes, last + 1);
            if (e.have >= need) {
                // Shortens the answer to what is written: with have at 600000, "bytes=0-" ends at
                // 599999. Content-Range still names the full size, so the player can ask for the
                // rest.
                last = std::min(last, e.have - 1);
                holdOffUntil_ = 0;
            } else if (start > e.have + kParkWindowBytes || !resume) {
                return MediaServeResult::Network;
            } else {
                // Added under the same lock as the test of have, so progress by the worker in
                // between cannot be missed.
                waitList_.push_back(MediaWaiter{key, need, clock_.tickMs() + kParkMs, std::move(resume)});
                return MediaServeResult::Parked;
            }
        } else if (request.range.empty() && e.size > options_.maxAnswerBytes) {
            // A whole-file answer must fit in one message; players ask with
            // ranges anyway.
            return MediaServeResult::Network;
        }
        // At the default limit of 2 MiB, a range from 0 ends at 2097151 at the latest. A
        // whole-file answer is never cut here, as larger ones have already left for the network.
        last = std::min(last, start + options_.maxAnswerBytes - 1);
        // Opened under the lock, so an eviction cannot remove the file between the lookup and the
        // open.
        range = FileRange::open(e.path, start, last - start + 1);
        if (!range) return MediaServeResult::Network;

        response.status = request.range.empty() ? 200 : 206;
        response.reason = request.range.empty() ? "OK" : "Partial Content";
        response.headers.clear();
        response.headers.emplace_back("Content-Type", e.contentType);
        response.headers.emplace_back("Accept-Ranges", "bytes");
        response.headers.emplace_back("Cache-Control", "no-store");
        response.headers.emplace_back("Content-Length", std::to_string(last - start + 1));
        if (!request.range.empty()) {
            response.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                               std::to_string(last) + "/" + std::to_string(e.size));
        }
        if (!e.allowOrigin.empty()) response.headers.emplace_back("Access-Control-Allow-Origin", e.allowOrigin);

        e.lastUse = clock_.wallTime();
        // Only complete entries have a .meta. Touching its time, without rewriting it, carries the
        // order of use over to the next run's scan.
        if (e.complete) {
            const timespec times[2] = {timespecOf(e.lastUse), timespecOf(e.lastUse)};
            utimensat(AT_FDCWD, metaPath(key).c_str(), times, 0);
        }
    }
    // The bytes are read outside the lock: the range holds its own
    // descriptor, and the part of a downloading file it covers is written.
    response.body.resize(static_cast<size_t>(range->length()));
    const int64_t n = range->read(response.body.data(), range->length());
    // The headers already promise the full length, so a short or failed read discards the whole
    // answer.
    if (n != range->length()) {
        response = MediaResponse{};
        return MediaServeResult::Network;
    }
    return MediaServeResult::Answered;
}
