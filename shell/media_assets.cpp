/*
 * Turns one media request into files the UI can play and a JSON reply describing them. A queued
 * request runs on the worker's loop through serve, handle and prepare; a direct call to handle
 * skips the queue. Preparation settles the source and its cache names, answers from a stored
 * record if it can, and otherwise downloads where needed, probes, transcodes and stores the reply
 * as the new record. The record comes last, so it describes a run that got through its transcode.
 * Tasks share ownership of the state they use and reach the credentials and the reply target
 * through a gate closed at the end.
 */
#include "shell/media_assets.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/common/atomic_file.h"
#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/common/process.h"
#include "libs/common/text.h"
#include "libs/credentials/secret_store.h"
#include "libs/net/address_policy.h"
#include "libs/net/http_client.h"
#include "shell/hook_gate.h"
#include "shell/http_cancel.h"
#include "shell/shell_folders.h"

#include <atomic>
#include <optional>

namespace fs = std::filesystem;

namespace {

constexpr int kProbeTimeoutMs = 30000;
constexpr int kTranscodeTimeoutMs = 120000;
constexpr size_t kMaxRecordBytes = 1 << 20;

const char* const kBadRequest = "طلب غير صالح";
const char* const kFileUnreadable = "الملف غير موجود أو لا يمكن قراءته";
const char* const kNotLinked = "الحساب غير مرتبط على هذا الجهاز";
const char* const kBadAddress = "رابط الخادم غير صالح";
const char* const kCannotConnect = "تعذر الاتصال بخادم ميفورا";
const char* const kNoVideo = "ملف الأليرت لا يحتوي فيديو قابلًا للتشغيل";
const char* const kPrepareFailed = "تعذر تجهيز الأليرت: ";

Json errorReply(const std::string& text) {
    Json reply = Json::object();
    reply.set("ok", false);
    reply.set("error", text);
    return reply;
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The limits are compared as doubles before the cast, because casting a double outside int's range
// is undefined. Fractions are cut toward zero: within 10 to 60, 59.9 gives 59, 75 gives 60 and -3
// gives 10.
int clampedInt(const Json& value, int def, int lo, int hi) {
    const double v = value.asFinite(def);
    const double truncated = std::trunc(v);
    if (truncated < lo) return lo;
    if (truncated > hi) return hi;
    return static_cast<int>(truncated);
}

std::string statusError(int status) {
    switch (status) {
        case 401: return "انتهى ربط الجهاز. اربط حساب ميفورا من جديد.";
        case 403: return "انتهت صلاحية حساب ميفورا.";
        case 404: return "الأليرت لم يعد متاحًا في حسابك.";
        default: return "رفض الخادم التحميل (" + std::to_string(status) + ")";
    }
}

// The name is compared as text and nothing is resolved, so another name that DNS maps to this
// machine does not count.
bool isLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    const auto scope = literalAddressScope(host);
    return scope && *scope == AddressScope::Loopback;
}

// The defaults mean "nothing found"; an empty videoCodec is how the caller learns that the source
// has no usable video.
struct ProbeResult {
    std::string videoCodec;
    bool alpha = false;
    bool hasSound = false;
    double durationMs = 0;
};

// The exit code is not consulted: whether the output parses as JSON, and what it lists, decides
// the result.
ProbeResult probe(const MediaAssetConfig& config, const std::string& source) {
    RunResult run = runProcess({config.ffprobe, "-v", "error", "-show_entries",
                                "stream=codec_type,codec_name:stream_tags=alpha_mode:format=duration", "-of", "json",
                                source},
                               kProbeTimeoutMs, true);
    ProbeResult result;
    bool ok = false;
    const Json info = Json::parse(run.output, &ok);
    if (!ok) return result;
    for (const Json& stream : info.get("streams").items()) {
        const std::string type = stream.get("codec_type").asString();
        // The first video stream with a codec name settles codec and alpha; later ones, such as
        // cover art, are passed over.
        if (type == "video" && result.videoCodec.empty()) {
            result.videoCodec = stream.get("codec_name").asString();
            const Json& tags = stream.get("tags");
            // The tag is looked up in both spellings, and just the text "1" counts as alpha.
            const Json& mode = tags.has("alpha_mode") ? tags.get("alpha_mode") : tags.get("ALPHA_MODE");
            result.alpha = mode.isString() && mode.str() == "1";
        } else if (type == "audio") {
            result.hasSound = true;
        }
    }
    // ffprobe writes the duration as text; a number is taken as well.
    const Json& duration = info.get("format").get("duration");
    const double seconds = duration.isString() ? std::strtod(duration.str().c_str(), nullptr) : duration.asFinite(0);
    // "2.5" becomes 2500 ms. Text that is no number, such as "N/A", parses as 0, and negative or
    // non-finite values also end as 0, meaning unknown.
    result.durationMs = std::isfinite(seconds) && seconds > 0 ? seconds * 1000.0 : 0;
    return result;
}

// Windows file time of the last write: 100 ns units since 1601-01-01.
int64_t fileTime(const struct stat& st) {
    // The epoch offset is added in whole seconds before scaling: a write 250 ns after the start of
    // 1970 gives 116444736000000002.
    return (static_cast<int64_t>(st.st_mtim.tv_sec) + 11644473600LL) * 10000000LL + st.st_mtim.tv_nsec / 100;
}

// media.local reads inside the UI folder only: the resolved path must lie in
// the resolved folder, so neither ".." nor a link can lead outside it.
bool insideFolder(const std::string& folder, const std::string& relative, std::string& resolved) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(folder, ec);
    // An absolute path is refused before the join, since joining it with "/" would discard the
    // root altogether.
    if (ec || relative.empty() || relative.front() == '/') return false;
    const fs::path full = fs::weakly_canonical(root / relative, ec);
    if (ec) return false;
    // The closing slash keeps a sibling out: with root "/ui", "/ui-old/a.webm" shares the letters
    // but not "/ui/". The root itself does not pass either.
    const std::string rootText = root.string() + "/";
    resolved = full.string();
    return resolved.compare(0, rootText.size(), rootText) == 0;
}

}  // namespace

namespace media_assets {

double readRevision(const Json& value) {
    if (value.isBool()) return value.asBool(false) ? 1 : 0;
    if (value.isNumber()) return value.asFinite(1);
    if (value.isString() && !value.str().empty()) {
        // A text too large for a double, such as "1e999", parses as infinity and falls back to 1.
        const double v = std::strtod(value.str().c_str(), nullptr);
        return std::isfinite(v) ? v : 1;
    }
    return 1;
}

// The result is appended to the service's base address, so a media path with "..", blanks, quotes
// or line breaks is not used. "/asset-media/../x" with asset "a1" gives "/api/studio/media/a1".
std::string servicePath(const std::string& media, const std::string& asset) {
    const bool plain = media.starts_with("/asset-media/") && media.size() < 600 &&
                       media.find("..") == std::string::npos &&
                       media.find_first_of(" \\\"'<>\r\n") == std::string::npos;
    return plain ? media : "/api/studio/media/" + asset;
}

// The min() terms stop small pictures from being enlarged, and the second scale rounds both sides
// down to even numbers, which 4:2:0 H.264 needs. With limits 1280x720, a 1080x1920 source is
// fitted to 405x720 and then cut to 404x720.
std::string videoFilter(int fps, int maxW, int maxH) {
    return "fps=" + std::to_string(fps) + ",scale=w='min(" + std::to_string(maxW) + ",iw)':h='min(" +
           std::to_string(maxH) + ",ih)':force_original_aspect_ratio=decrease,scale=trunc(iw/2)*2:trunc(ih/2)*2";
}

}  // namespace media_assets

bool downloadAsset(const std::string& url, const std::string& token, const std::string& outPath,
                   const MediaAssetConfig& config, std::string& error, HttpCancelGroup* cancel) {
    const auto host = urlHost(url);
    if (!isHttpUrl(url) || !host) {
        error = kBadAddress;
        return false;
    }
    // The device token travels only encrypted (plain http to this machine
    // is allowed to tests alone).
    const bool https = url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0;
    // This runs before the token is put into a header, so a refused address never sees it.
    if (!https && !(config.testMode && isLoopbackHost(*host))) {
        error = kBadAddress;
        return false;
    }
    HttpGetOptions options;
    options.url = url;
    options.headers = {"Authorization: Bearer " + token};
    options.userAgent = "MivoraStudio/0.1";
    // A redirect would carry the token to whatever host it names.
    options.maxRedirects = 0;
    options.maxBodyBytes = config.maxDownloadBytes;
    HttpStream stream;
    // Membership lets another thread break off this transfer through the group. Declared after the
    // stream, it is destroyed first, so the group does not keep a stream that is gone.
    const HttpCancelGroup::Member member(cancel, stream);
    const HttpOpenResult opened = stream.open(options);
    const int status = stream.head().status;
    // Status 0 means no response head arrived, which is a connection failure; with a status, the
    // server's answer picks the text further down.
    if (opened != HttpOpenResult::Ok && status == 0) {
        logLine("media: download failed: %s", stream.error().c_str());
        error = kCannotConnect;
        return false;
    }
    // Anything but 200 is refused, so a redirect, an empty 204 or a partial 206 never becomes a
    // source file.
    if (opened != HttpOpenResult::Ok || status != 200) {
        error = statusError(status);
        return false;
    }
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = kCannotConnect;
        return false;
    }
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        const int64_t got = stream.read(buffer.data(), static_cast<int64_t>(buffer.size()));
        if (got == 0) break;
        if (got < 0) {
            // A body broken off (or longer than allowed) is no source.
            logLine("media: download broke off: %s", stream.error().c_str());
            error = kCannotConnect;
            return false;
        }
        out.write(buffer.data(), got);
    }
    // Closing flushes what is still buffered, so the check after it also catches a disk that
    // filled up at the very end. A failed write inside the loop leaves the stream failed and is
    // caught here too.
    out.close();
    if (!out) {
        error = kCannotConnect;
        return false;
    }
    return true;
}

// The worker's state as its tasks hold it: a task left behind at the end
// outlives the worker object and reaches outside only through the gate.
struct MediaAssetWorker::Shared {
    // What belongs to the worker's owner rather than to the tasks; it is reached through the gate
    // so that close() can cut it off.
    struct Hooks {
        const SecretStore* credentials = nullptr;
        ReplyFn reply;
    };
    MediaAssetConfig config;
    HookGate<Hooks> hooks;
    HttpCancelGroup downloads;
    // Set by the thread that destroys the worker and read on the worker's thread, hence atomic.
    std::atomic<bool> stopping{false};

    // The account's device token, while the worker lives.
    std::optional<std::string> token(const std::string& account) const {
        // Stays empty when the gate is closed, so a task left behind sees the same result as an
        // account without a token.
        std::optional<std::string> value;
        hooks.use([&](const Hooks& h) { value = h.credentials->read("device:" + account); });
        return value;
    }
    Json prepare(const Json& request);
    Json handle(const Json& request);
    void serve(const Json& request);
};

MediaAssetWorker::MediaAssetWorker(MediaAssetConfig config, const SecretStore& credentials, ReplyFn reply)
    : shared_(std::make_shared<Shared>()) {
    // Configuration and hooks are in place before the loop starts, so the first task finds them
    // complete.
    shared_->config = std::move(config);
    shared_->hooks.set(Shared::Hooks{&credentials, std::move(reply)});
    loop_.start();
}

MediaAssetWorker::~MediaAssetWorker() {
    // The order matters: the flag makes queued tasks return at once, the cancel frees a task
    // waiting on the network, and the join then has a second to succeed. The gate closes last, so
    // a task finishing within that second can still deliver its reply.
    shared_->stopping = true;
    shared_->downloads.cancelAll();
    loop_.quitAndJoin(TaskLoop::Millis(1000));
    shared_->hooks.close();
}

void MediaAssetWorker::enqueue(Json request) {
    const std::string op = request.get("op").asString();
    // Another "media." name is nobody's request: no answer, as for any
    // name the shell does not know.
    if (op != "media.ensure" && op != "media.local" && op != "media.file") return;
    // The task captures the shared state and not the worker, which may be gone before a long
    // transcode ends.
    loop_.post([shared = shared_, r = std::move(request)] { shared->serve(r); });
}

Json MediaAssetWorker::handle(const Json& request) { return shared_->handle(request); }

void MediaAssetWorker::Shared::serve(const Json& request) {
    if (stopping) return;  // queued before the end: dropped
    // The work runs outside the gate; just the delivery below goes through it.
    Json answer = handle(request);
    hooks.use([&](const Hooks& h) {
        if (h.reply) h.reply(request, std::move(answer));
    });
}

Json MediaAssetWorker::Shared::handle(const Json& request) {
    try {
        return prepare(request);
    } catch (const std::exception& e) {
        // One broken request never ends the worker.
        logLine("media: request failed: %s", e.what());
        return errorReply(kBadRequest);
    }
}

Json MediaAssetWorker::Shared::prepare(const Json& request) {
    const std::string op = request.get("op").asString();
    // These values become folder and file names, so they are filtered before any path is built
    // from them.
    std::string account = safeFolderName(request.get("account").asString());
    std::string asset = safeFolderName(request.get("assetId").asString());
    const std::string ext = safeFolderName(request.get("ext").asString("webm"));
    const int64_t rev = saturateToInt64(media_assets::readRevision(request.get("rev")), 1);
    std::string source;
    std::string fileIdSuffix;
    // A fixed folder and a name from the request take the place of account and asset; the file is
    // read where it lies and not copied into the cache.
    if (op == "media.local") {
        account = "_local";
        asset = safeFolderName(request.get("name").asString("sample"));
        if (!insideFolder(config.uiDir, request.get("file").asString(), source)) return errorReply(kBadRequest);
    } else if (op == "media.file") {
        source = request.get("path").asString();
        struct stat st {};
        if (!isPlainAbsolutePath(source) || stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return errorReply(kFileUnreadable);
        }
        account = "_files";
        // Path, size and write time together name the file's content, so an edited file hashes to
        // another name and its older record is not used.
        const std::string identity =
            source + "|" + std::to_string(static_cast<uint64_t>(st.st_size)) + "|" + std::to_string(fileTime(st));
        // Sixteen hex digits and the closing null; the zero padding keeps the name at one length.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64Utf16(identity)));
        asset = hex;
    } else if (op != "media.ensure") {
        return errorReply(kBadRequest);
    }
    // A missing value takes the default and others are pulled into range: fps 5 becomes 10 and 120
    // becomes 60.
    const int fps = clampedInt(request.get("fps"), 30, 10, 60);
    const int maxW = clampedInt(request.get("maxW"), 1280, 160, 3840);
    const int maxH = clampedInt(request.get("maxH"), 720, 160, 3840);
    // Checked after the branches above, because two of them replace account and asset.
    if (account.empty() || asset.empty()) return errorReply(kBadRequest);

    const std::string base = config.cacheDir + "/" + account;
    if (!makeDirs(base + "/src", 0700) || !makeDirs(base + "/prep", 0700)) {
        logLine("media: cannot create %s", base.c_str());
        return errorReply(kBadRequest);
    }
    // Asset "a1" at revision 3 gives "a1-3"; a picked file adds its limits, as in
    // "<hash>-1-1280x720@30". For the other two operations a changed medium needs a new revision
    // to be prepared again.
    std::string stem = asset + "-" + std::to_string(rev);
    if (op == "media.file") {
        stem += "-" + std::to_string(maxW) + "x" + std::to_string(maxH) + "@" + std::to_string(fps);
    }
    if (op == "media.ensure") source = base + "/src/" + stem + "." + ext;
    const std::string video = base + "/prep/" + stem + ".mp4";
    const std::string sound = base + "/prep/" + stem + ".wav";
    const std::string record = base + "/prep/" + stem + ".json";

    // A record counts only if it parses to an object and its video is still there; otherwise the
    // work is done again.
    if (auto text = readWholeFile(record, kMaxRecordBytes)) {
        bool ok = false;
        Json stored = Json::parse(*text, &ok);
        if (ok && stored.isObject() && fileExists(video)) {
            stored.set("ok", true);
            stored.set("cached", true);
            return stored;
        }
    }

    const int64_t start = nowMs();
    // A source downloaded earlier is reused, so a retry after a failed transcode needs neither the
    // network nor a token.
    if (op == "media.ensure" && !fileExists(source)) {
        const auto deviceToken = token(account);
        if (!deviceToken) return errorReply(kNotLinked);
        const std::string url =
            request.get("apiBase").asString() + media_assets::servicePath(request.get("media").asString(), asset);
        // The body goes to a side name and is renamed once complete. The existence check above
        // looks at the final name, so half a download is never taken for a source.
        const std::string part = source + ".part";
        std::string error;
        if (!downloadAsset(url, *deviceToken, part, config, error, &downloads)) {
            ::unlink(part.c_str());
            return errorReply(error);
        }
        if (std::rename(part.c_str(), source.c_str()) != 0) {
            ::unlink(part.c_str());
            return errorReply(kCannotConnect);
        }
    }
    // Without a download this lies right after the start, and downloadMs comes out near 0.
    const int64_t downloaded = nowMs();

    const ProbeResult probed = probe(config, source);
    if (probed.videoCodec.empty()) return errorReply(kNoVideo);
    const bool stackAlpha = probed.alpha && (probed.videoCodec == "vp9" || probed.videoCodec == "vp8");

    const std::string filter = media_assets::videoFilter(fps, maxW, maxH);
    std::vector<std::string> args = {config.ffmpeg, "-hide_banner", "-nostdin", "-v", "error", "-y"};
    // Options ahead of "-i" apply to the input, so this chooses the decoder; libvpx is named
    // because it delivers the alpha plane of these formats. The later "-c:v" chooses the encoder.
    if (stackAlpha) args.insert(args.end(), {"-c:v", probed.videoCodec == "vp9" ? "libvpx-vp9" : "libvpx"});
    args.insert(args.end(), {"-i", source});
    if (stackAlpha) {
        // The scaled picture is split in two: one copy keeps the colours, the other becomes a grey
        // image of the alpha, and vstack puts it underneath. A 1280x720 picture thus gives a
        // 1280x1440 video, and the player must recombine the halves.
        args.insert(args.end(), {"-filter_complex",
                                 "[0:v]" + filter +
                                     ",format=rgba,split[c][a];[c]format=yuv420p[cv];[a]alphaextract,format=yuv420p[av];"
                                     "[cv][av]vstack[v]",
                                 "-map", "[v]"});
    } else {
        args.insert(args.end(), {"-vf", filter, "-map", "0:v:0"});
    }
    // "-g" equal to fps puts a keyframe at least once a second, "-bf 0" leaves out B-frames, and
    // "+faststart" moves the index to the front so playback can begin before the whole file is
    // read. Sound is left out here and goes to the WAV.
    args.insert(args.end(), {"-an", "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-g", std::to_string(fps),
                             "-bf", "0", "-pix_fmt", "yuv420p", "-movflags", "+faststart", video});
    const RunResult transcode = runProcess(args, kTranscodeTimeoutMs, true);
    // Returning here comes before the record is written, so a failed run stores no description of
    // itself. The reply carries at most 300 bytes of the tool's output.
    if (!transcode.started || transcode.timedOut || transcode.exitCode != 0) {
        return errorReply(kPrepareFailed + transcode.output.substr(0, 300));
    }
    std::string audio;
    if (probed.hasSound) {
        const RunResult extract =
            runProcess({config.ffmpeg, "-hide_banner", "-nostdin", "-v", "error", "-y", "-i", source, "-vn", "-ac",
                        "2", "-ar", "48000", "-c:a", "pcm_s16le", sound},
                       kTranscodeTimeoutMs, true);
        // Failed sound extraction is not fatal: the reply then has an empty "audio" and the video
        // still plays.
        if (extract.started && !extract.timedOut && extract.exitCode == 0) audio = sound;
    }
    const int64_t end = nowMs();

    Json reply = Json::object();
    reply.set("ok", true);
    reply.set("assetId", asset);
    reply.set("rev", static_cast<long long>(rev));
    reply.set("video", video);
    reply.set("audio", audio);
    reply.set("alpha", stackAlpha);
    reply.set("durationMs", probed.durationMs);
    reply.set("downloadMs", static_cast<long long>(downloaded - start));
    reply.set("prepMs", static_cast<long long>(end - downloaded));
    // Stays empty for a picked file, which lies under neither virtual host.
    std::string preview;
    if (op == "media.ensure") {
        preview = "https://" + config.cacheHost + "/" + account + "/src/" + fs::path(source).filename().string();
    } else if (op == "media.local") {
        preview = "https://" + config.appHost + "/" + request.get("file").asString();
    }
    reply.set("preview", preview);
    // A failed write costs just the cache entry; the reply is still good. "cached" is set after
    // the dump, as a later hit sets its own value.
    if (Result<> written = writeFileAtomic(record, reply.dump(), 0600); !written)
        logLine("media: record not written: %s", written.failure().reason.c_str());
    reply.set("cached", false);
    return reply;
}
