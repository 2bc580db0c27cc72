/*
 * Turns text that passes between the engine, its user and its pages into checked values, and back.
 * pageUrl completes a typed address, and isExternalPage judges the completed form; loadOutcome and
 * retryDelayMs classify a finished load and space the retries. jsString is the quoting that
 * page_scripts.cpp relies on. The two video parsers share the strict readNumbers, so a message
 * that deviates from the expected layout yields no value instead of a partial one.
 */
#include "browser/page_text.h"

#include "libs/net/address_policy.h"

#include <cctype>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

const char* const kPageEnterAddress = "أدخل رابط الصفحة أو اختر ملفًا.";
const char* const kPageUnreachable =
    "تعذر الوصول إلى الصفحة. تأكد من الرابط والاتصال بالإنترنت، وسيُعاد تحميلها تلقائيًا.";
const char* const kPageNotAnswering = "الموقع لا يرد الآن، وتُعاد المحاولة تلقائيًا.";
const char* const kPageCrashed = "توقفت الصفحة وتُعاد الآن.";
const char* const kPageBrowserRestarted = "أُعيد تشغيل المتصفح بعد توقفه.";

std::string pageNotFoundText(int httpStatus) {
    return "الصفحة غير موجودة أو ممنوعة (" + std::to_string(httpStatus) + "). تأكد من الرابط.";
}
std::string browserStartFailedText(const std::string& reason) { return "تعذر تشغيل المتصفح (" + reason + ")."; }
std::string pageOpenFailedText(const std::string& reason) { return "تعذر فتح الصفحة في المتصفح (" + reason + ")."; }
std::string pageCaptureFailedText(const std::string& reason) { return "تعذر التقاط الصفحة: " + reason; }

// The order of the tests matters: an absolute path becomes a file URL, a text with a scheme stays
// as it is, and an empty one stays empty instead of becoming a bare https prefix. What is left,
// such as host/page, gets https.
std::string pageUrl(const std::string& address) {
    if (address.size() > 1 && address[0] == '/') return "file://" + address;
    if (address.size() > 2 && address.find("://") != std::string::npos) return address;
    if (address.empty()) return address;
    if (address.size() > 5 && address.compare(0, 6, "about:") == 0) return address;
    return "https://" + address;
}

// Splits at the first marker, which ends up in neither part. Without a marker the whole address is
// the base and the name is empty.
SampleUrl splitSampleUrl(const std::string& address) {
    SampleUrl out;
    size_t at = address.find(kSampleMarker);
    if (at == std::string::npos) {
        out.base = address;
        return out;
    }
    out.base = address.substr(0, at);
    out.name = address.substr(at + kSampleMarker.size());
    return out;
}

// Both addresses need a sample name, and the wanted one may hold only a to z. Equal names also
// give true, as the names are not compared.
bool onlySampleNameChanged(const std::string& applied, const std::string& wanted) {
    SampleUrl a = splitSampleUrl(applied), w = splitSampleUrl(wanted);
    if (a.base != w.base || a.name.empty() || w.name.empty()) return false;
    for (char c : w.name)
        if (c < 'a' || c > 'z') return false;
    return true;
}

std::string jsString(std::string_view text) {
    std::string out = "\"";
    // The bytes have to be unsigned: as signed values, those of UTF-8 sequences would be negative
    // and fall under the control character test below. As it is, they pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Keeps a closing script tag in the text from ending an inline script early.
        case '<': out += "\\u003c"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    // Line and paragraph separators end a line in older script engines.
    for (size_t at = 0; (at = out.find("\xE2\x80\xA8", at)) != std::string::npos;) out.replace(at, 3, "\\u2028");
    for (size_t at = 0; (at = out.find("\xE2\x80\xA9", at)) != std::string::npos;) out.replace(at, 3, "\\u2029");
    out += '"';
    return out;
}

// The prefix keeps other profiles apart from the shared folder, and encoding the percent sign
// itself keeps different names different: "a b" gives own-a%20b, while "a%20b" gives own-a%2520b.
// Slashes and dots are encoded too, so the result stays a single folder name.
std::string profileFolderName(const std::string& profile) {
    if (profile == "shared") return "shared";
    std::string out = "own-";
    for (unsigned char c : profile) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

namespace {

// The studio's own web domain and live-page path prefix: its pages never
// report media addresses (the scanner script checks the same two).

}  // namespace

std::optional<std::string> addressHost(std::string_view address) { return urlHost(address); }

bool isExternalPage(const std::string& address) {
    std::string url = pageUrl(address);
    if (url.compare(0, 4, "http") != 0) return false;
    auto host = urlHost(url);
    if (!host || host->empty()) return false;
    if (url.size() > 12) {
        // The path part: after the authority.
        size_t scheme = url.find("://");
        size_t path = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
        if (path != std::string::npos && url.compare(path, kLivePathPrefix.size(), kLivePathPrefix) == 0) return false;
    }
    // Matches the domain itself or a name that ends in a dot and the domain, so a longer name that
    // merely ends in the same letters stays external. Testing for equal sizes first keeps the
    // index of the preceding character from wrapping below zero.
    if (host->size() >= kOwnDomain.size() &&
        host->compare(host->size() - kOwnDomain.size(), kOwnDomain.size(), kOwnDomain) == 0 &&
        (host->size() == kOwnDomain.size() || (*host)[host->size() - kOwnDomain.size() - 1] == '.'))
        return false;
    return true;
}

// Gives scheme, host and port in lower case, or an empty string without a scheme. User details
// before the last @ are cut, so an authority of user@Host:8080 becomes host:8080; a port is kept
// as written.
std::string pageOrigin(const std::string& address) {
    const size_t scheme = address.find("://");
    if (scheme == std::string::npos || scheme == 0) return std::string();
    size_t end = address.find_first_of("/?#", scheme + 3);
    if (end == std::string::npos) end = address.size();
    std::string authority = address.substr(scheme + 3, end - scheme - 3);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    std::string origin = address.substr(0, scheme) + "://" + authority;
    for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return origin;
}

// A literal address is judged by its scope with no name lookup. For a name, one local result is
// enough, and a name that does not resolve counts as not local.
bool isLocalHost(const std::string& host) {
    if (host.empty()) return false;
    if (auto literal = literalAddressScope(host)) return isLocalScope(*literal);
    HostResolution r = resolveHost(host);
    return r.resolved && r.anyLocal;
}

int retryDelayMs(int failedTries) { return failedTries < 20 ? 2000 : 5000; }

// An abort is tested first, so it wins over a status that came with it. The statuses 408, 425 and
// 429 are temporary refusals; like 5xx, they end as NotAnswering unless a listed network error
// makes them Unreachable. Status 0 without an error counts as loaded.
LoadOutcome loadOutcome(const std::string& netError, int httpStatus) {
    if (netError == "net::ERR_ABORTED") return LoadOutcome::Canceled;
    if (httpStatus >= 400 && httpStatus <= 499 && httpStatus != 408 && httpStatus != 425 && httpStatus != 429)
        return LoadOutcome::NotFound;
    if (netError.empty() && (httpStatus == 0 || httpStatus < 400)) return LoadOutcome::Loaded;
    // The browser's counterparts of "disconnected", "cannot connect" and
    // "host name not resolved".
    static const char* const unreachable[] = {
        "net::ERR_INTERNET_DISCONNECTED", "net::ERR_NETWORK_CHANGED",      "net::ERR_CONNECTION_REFUSED",
        "net::ERR_CONNECTION_FAILED",     "net::ERR_ADDRESS_UNREACHABLE",  "net::ERR_NAME_NOT_RESOLVED",
        "net::ERR_NAME_RESOLUTION_FAILED", "net::ERR_ADDRESS_INVALID",     "net::ERR_FILE_NOT_FOUND",
    };
    for (const char* u : unreachable)
        if (netError == u) return LoadOutcome::Unreachable;
    return LoadOutcome::NotAnswering;
}

namespace {

// Reads `count` numbers separated by single blanks, and nothing after them.
bool readNumbers(std::string_view text, double* out, int count) {
    // strtod needs a terminated string, which a string_view does not promise.
    std::string copy(text);
    const char* p = copy.c_str();
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            if (*p != ' ') return false;
            ++p;
        }
        // strtod skips leading blanks by itself, so a doubled blank has to be refused here.
        if (*p == ' ' || *p == '\0') return false;
        char* end = nullptr;
        out[i] = std::strtod(p, &end);
        // strtod also accepts inf and nan and returns infinity on overflow; the finite test
        // refuses all three.
        if (end == p || !std::isfinite(out[i])) return false;
        p = end;
    }
    return *p == '\0';
}

}  // namespace

// An end message starts with the same head, but "end" is not a number, so it is refused here.
std::optional<VideoTiming> parseVideoTiming(std::string_view message) {
    constexpr std::string_view head = "mivora-video ";
    if (message.substr(0, head.size()) != head) return std::nullopt;
    double v[3];
    if (!readNumbers(message.substr(head.size()), v, 3)) return std::nullopt;
    if (!(v[0] > 5 && v[0] < 200)) return std::nullopt;
    return VideoTiming{v[0], v[1], v[2]};
}

std::optional<VideoEnd> parseVideoEnd(std::string_view message) {
    constexpr std::string_view head = "mivora-video end ";
    if (message.substr(0, head.size()) != head) return std::nullopt;
    double v[7];
    if (!readNumbers(message.substr(head.size()), v, 7)) return std::nullopt;
    // Whole doubles up to 9e15 lie below 2^53 and are exact, so the casts to long long lose
    // nothing.
    for (double x : v)
        if (x != std::floor(x) || std::fabs(x) > 9e15) return std::nullopt;
    return VideoEnd{(long long)v[0], (long long)v[1], (long long)v[2], (long long)v[3],
                    (long long)v[4], (long long)v[5], (long long)v[6]};
}

// Follows a lower measurement at once but rises by at most 0.05 a call, so a single delayed
// message hardly counts. From 100, a measured 90 gives 90 and 130 gives 100.05; 700 is more than
// 500 away and is taken as it is.
double nextClockOffset(double offsetMs, double measuredMs) {
    if (std::fabs(measuredMs - offsetMs) > 500) return measuredMs;
    return std::min(offsetMs + 0.05, measuredMs);
}
