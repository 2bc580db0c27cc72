// The alert media worker: one thread (a TaskLoop of its own) that prepares
// alert media for the UI, strictly one request at a time in arrival order. A medium (an asset of
// the user's account, a sample in the UI folder, or a file the user picked)
// is probed with ffprobe and made into an H.264 MP4 (alpha stacked below
// the picture for VP8/VP9 with alpha) plus a 48 kHz stereo WAV when it has
// sound. Results and their description (the reply, stored as a record)
// live in the cache folder, so a second request is answered at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "libs/common/json.h"
#include "libs/common/task_loop.h"
#include "shell/services.h"

class HttpCancelGroup;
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
// an Arabic text in `error`. Separate so that tests can count requests. A
// download of `cancel` (may be null) is broken off when the group is.
bool downloadAsset(const std::string& url, const std::string& token, const std::string& outPath,
                   const MediaAssetConfig& config, std::string& error, HttpCancelGroup* cancel = nullptr);

class MediaAssetWorker final : public MediaAssets {
public:
    // Called on the worker's thread with each request and its answer.
    using ReplyFn = std::function<void(const Json& request, Json reply)>;
    // `credentials` and the reply's target are reached only until the
    // worker's end.
    MediaAssetWorker(MediaAssetConfig config, const SecretStore& credentials, ReplyFn reply);
    // Requests still queued are dropped and a download is broken off; a
    // probe or transcode in progress gets a second, then runs to its end on
    // the thread left behind, reaching neither the credentials nor the reply.
    ~MediaAssetWorker() override;
    MediaAssetWorker(const MediaAssetWorker&) = delete;
    MediaAssetWorker& operator=(const MediaAssetWorker&) = delete;

    // "media.ensure", "media.local" and "media.file" (other names are
    // ignored); answered later through the reply function, on the worker's
    // thread. Any thread.
    void enqueue(Json request) override;

    // The whole work of one request, on the calling thread.
    Json handle(const Json& request);

    struct Shared;  // what the worker's tasks hold (media_assets.cpp)

private:
    std::shared_ptr<Shared> shared_;
    TaskLoop loop_{"mediaworker"};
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
