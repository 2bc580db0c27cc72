// The alert media worker: one thread that prepares alert media for the UI,
// strictly one request at a time in arrival order. A medium (an asset of
// the user's account, a sample in the UI folder, or a file the user picked)
// is probed with ffprobe and made into an H.264 MP4 (alpha stacked below
// the picture for VP8/VP9 with alpha) plus a 48 kHz stereo WAV when it has
// sound. Results and their description (the reply, stored as a record)
// live in the cache folder, so a second request is answered at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "libs/common/json.h"
#include "shell/services.h"

class SecretStore;

struct MediaAssetConfig {
    std::string cacheDir;   // absolute
    std::string uiDir;      // absolute
    std::string appHost;    // virtual host names of the UI and of the cache
    std::string cacheHost;
    std::string ffprobe = "ffprobe";
    std::string ffmpeg = "ffmpeg";
    // The account service may then be plain http on this machine.
    bool testMode = false;
    // Bodies longer than this are refused; an alert is a few MB.
    int64_t maxDownloadBytes = int64_t{1} << 30;
};

// Fetches `url` with the account's bearer token into `outPath`; false with
// an Arabic text in `error`. Separate so that tests can count requests.
bool downloadAsset(const std::string& url, const std::string& token, const std::string& outPath,
                   const MediaAssetConfig& config, std::string& error);

class MediaAssetWorker final : public MediaAssets {
public:
    using ReplyFn = std::function<void(const Json& request, Json reply)>;
    MediaAssetWorker(MediaAssetConfig config, const SecretStore& credentials, ReplyFn reply);
    // Requests still queued are dropped; one in progress runs to its end.
    ~MediaAssetWorker() override;
    MediaAssetWorker(const MediaAssetWorker&) = delete;
    MediaAssetWorker& operator=(const MediaAssetWorker&) = delete;

    // "media.ensure", "media.local" and "media.file"; answered later
    // through the reply function, on the worker's thread.
    void enqueue(Json request) override;

    // The whole work of one request, on the calling thread.
    Json handle(const Json& request);

private:
    void run();
    Json prepare(const Json& request);

    MediaAssetConfig config_;
    const SecretStore& credentials_;
    ReplyFn reply_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Json> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// Parsing helpers, exposed for the tests.
namespace media_assets {
// "rev": a number as is, a bool as 0/1, a non-empty decimal text; else 1.
double readRevision(const Json& value);
// The path on the account service: `media` when it is a plain
// "/asset-media/…" path, else "/api/studio/media/" + asset.
std::string servicePath(const std::string& media, const std::string& asset);
// The video filter shared by both transcode forms.
std::string videoFilter(int fps, int maxW, int maxH);
}  // namespace media_assets
