// The texts of pages: addresses, sample names, script literals, the
// address tests that decide which pages may feed the media cache, and the
// user's texts of page states. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The address a page is navigated to: an absolute file path becomes a
// file:// address, an address with "://" or "about:..." is used as given,
// an empty one stays empty, anything else gets "https://" in front.
std::string pageUrl(const std::string& address);

// "#mivora-studio=" splits an address into its base and sample name.
struct SampleUrl {
    std::string base;
    std::string name;  // empty without the marker
};
constexpr std::string_view kSampleMarker = "#mivora-studio=";
SampleUrl splitSampleUrl(const std::string& address);
// Whether a change from `applied` to `wanted` is a change of the sample name
// alone (same base, both named, the new name in lower-case letters only):
// then only the location hash changes.
bool onlySampleNameChanged(const std::string& applied, const std::string& wanted);

// A JavaScript string literal (double-quoted) of UTF-8 text; "<" is escaped
// so that the literal can never close a script element.
std::string jsString(std::string_view text);

// The folder name of a browser profile: "shared", or "own-" and the source
// id made safe (no "/", no "..", nothing but letters, digits, '-' and '_';
// other bytes as %XX so that two ids never share a folder).
std::string profileFolderName(const std::string& profile);

// The studio's own web domain and the path prefix of its live pages: such
// pages never feed the media cache (the scanner script checks the same).
inline constexpr std::string_view kOwnDomain = "mivora.studio";
inline constexpr std::string_view kLivePathPrefix = "/live/";

// Whether a page of this address may report media addresses: http(s) with
// a host, and not one of the studio's own pages.
bool isExternalPage(const std::string& address);
// The origin of a page address as its media requests name it: scheme,
// "://", host, and ":port" when the address names one (user information
// dropped). Empty for an address without "://".
std::string pageOrigin(const std::string& address);
// Whether a host resolves to this machine or a local network (loopback,
// 0.0.0.0, private, link-local, CGNAT). Resolves names: not on the render
// thread. A host that does not resolve counts as not local.
bool isLocalHost(const std::string& host);

// How long a failed page load waits before the next try, by the number of
// failed tries so far (the count after this failure).
int retryDelayMs(int failedTries);

// What a navigation's outcome means for the page.
enum class LoadOutcome {
    Loaded,       // "ok"
    Canceled,     // the state stays
    NotFound,     // "error", not retried
    Unreachable,  // "error", retried
    NotAnswering  // "error", retried
};
// From the network error text the browser gives ("net::ERR_NAME_NOT_RESOLVED",
// empty when none) and the document's HTTP status (0 when none).
LoadOutcome loadOutcome(const std::string& netError, int httpStatus);

// The user's texts of page states.
extern const char* const kPageEnterAddress;
extern const char* const kPageUnreachable;
extern const char* const kPageNotAnswering;
extern const char* const kPageCrashed;
extern const char* const kPageBrowserRestarted;
std::string pageNotFoundText(int httpStatus);
std::string browserStartFailedText(const std::string& reason);
std::string pageOpenFailedText(const std::string& reason);
std::string pageCaptureFailedText(const std::string& reason);

// Page messages (text posted by the page's scripts).
struct VideoTiming {
    double periodMs = 0;
    double displayMs = 0;  // page clock
    double pageNowMs = 0;  // page clock
};
// "mivora-video <period> <display> <pageNow>" with 5 < period < 200.
std::optional<VideoTiming> parseVideoTiming(std::string_view message);
struct VideoEnd {
    long long frames = 0, dropped = 0, waits = 0, elapsedMs = 0, positionMs = 0, width = 0, height = 0;
};
// "mivora-video end" and seven integers.
std::optional<VideoEnd> parseVideoEnd(std::string_view message);
// The usable addresses of a "mivora-media" message (at most 40): http(s)
// lines of at most 2000 bytes; lines whose host is local are dropped unless
// the page itself is local. `hostIsLocal` answers for one host.
template <class LocalTest>
std::vector<std::string> mediaAddresses(std::string_view message, bool pageIsLocal, LocalTest hostIsLocal);

// Clock offset between the engine and a page (engine ms minus page ms),
// following the smallest transit delay at once and creeping up slowly.
double nextClockOffset(double offsetMs, double measuredMs);

// ---- template body ----
std::optional<std::string> addressHost(std::string_view address);

template <class LocalTest>
std::vector<std::string> mediaAddresses(std::string_view message, bool pageIsLocal, LocalTest hostIsLocal) {
    std::vector<std::string> out;
    constexpr std::string_view head = "mivora-media\n";
    if (message.size() > 200000 || message.substr(0, head.size()) != head) return out;
    size_t at = head.size();
    while (at <= message.size() && out.size() < 40) {
        size_t end = message.find('\n', at);
        if (end == std::string_view::npos) end = message.size();
        std::string_view line = message.substr(at, end - at);
        at = end + 1;
        if (line.size() > 2000) continue;
        if (line.substr(0, 8) != "https://" && line.substr(0, 7) != "http://") continue;
        auto host = addressHost(line);
        if (!host || host->empty()) continue;
        if (!pageIsLocal && hostIsLocal(*host)) continue;
        out.emplace_back(line);
        if (end == message.size()) break;
    }
    return out;
}
