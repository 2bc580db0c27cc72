/*
 * Builds one web request to a TikTok host, reads the whole answer and sorts it into data or a
 * message for the user. tiktokRequest joins the host's base URL, the path and tiktokQuery into the
 * address, takes its headers from tiktokHeaders and returns a TiktokResponse. checkTiktokReply
 * then judges that response, starting with its error text, which is set when no usable answer
 * arrived. The functions keep no state of their own between calls; endpoints, cookie and cancel
 * group come in as arguments.
 */
#include "shell/tiktok_api.h"

#include "libs/common/log.h"
#include "libs/net/http_client.h"
#include "shell/http_cancel.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdlib>

// tiktokQuery looks for the exact text "app_language=en" in here, so a change to that pair has to
// be made there too.
const char* const kTiktokBaseQuery =
    "aid=1988&app_language=en&app_name=tiktok_web&browser_language=en&browser_name=Mozilla&browser_online=true&"
    "browser_platform=Win32&browser_version=5.0&channel=tiktok_web&cookie_enabled=true&device_platform=web&"
    "focus_state=true&from_page=live&history_len=1&is_fullscreen=false&is_page_visible=true&"
    "webcast_sdk_version=1.0.0&device_id=0";
const char* const kTiktokUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

// These three texts travel in TiktokResponse::error, and checkTiktokReply hands them on unchanged
// as the message.
const char* const kTiktokNoSession = "تعذر تهيئة الاتصال";
const char* const kTiktokNoRequest = "تعذر فتح الطلب";
const char* const kTiktokUnreachable = "تعذر الوصول إلى خادم TikTok";

namespace {

constexpr const char* kUnreadable = "رد غير مفهوم من TikTok";
constexpr const char* kSessionExpired = "انتهت جلسة TikTok. أعد ربط الحساب.";
constexpr const char* kNoLiveStudio =
    "هذا الحساب لا يملك صلاحية البث من الكمبيوتر (LIVE Studio). قدّم طلب الصلاحية من تطبيق TikTok ثم أعد "
    "المحاولة.";

const std::string& baseUrl(const TiktokEndpoints& e, TiktokHost host) {
    switch (host) {
    case TiktokHost::Site: return e.site;
    case TiktokHost::Api: return e.api;
    case TiktokHost::Webcast: return e.webcast;
    }
    return e.site;
}

// A string member, or a number as Json prints it; "" for anything else.
bool readsAsText(const Json& v, std::string& out) {
    // An empty string counts as text too, so it ends the caller's search through further members.
    // `out` is untouched when the result is false.
    if (v.isString()) {
        out = v.str();
        return true;
    }
    if (v.isNumber()) {
        out = formatNumber(v.asNumber(0));
        return true;
    }
    return false;
}

// Only A to Z change, whatever the locale; the bytes of multi-byte UTF-8 characters stay as they
// are.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

int parseTiktokTestPort(const char* value) {
    if (!value || !*value) return 0;
    long port = 0;
    for (const char* p = value; *p; ++p) {
        // The range is tested before each further digit, so the value never passes 655359 and a
        // long string of digits cannot overflow. "65536" gets through the loop and is turned down
        // by the final range check.
        if (*p < '0' || *p > '9' || port > 65535) return 0;
        port = port * 10 + (*p - '0');
    }
    return port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
}

TiktokEndpoints tiktokEndpointsFromEnvironment(bool testMode) {
    TiktokEndpoints e;
    // The real endpoints stay unless test mode, the data variable and a valid port all come
    // together.
    if (!testMode || !std::getenv("MIVORA_STUDIO_DATA")) return e;
    const int port = parseTiktokTestPort(std::getenv("MIVORA_TIKTOK_TEST_PORT"));
    if (port == 0) return e;
    const std::string local = "http://127.0.0.1:" + std::to_string(port);
    // Only the addresses requests go to are replaced. siteOrigin keeps its value, so Referer and
    // Origin are the same as against the real hosts.
    e.site = e.api = e.webcast = local;
    return e;
}

std::string tiktokQuery(std::string_view extraQuery) {
    std::string query = kTiktokBaseQuery;
    if (!extraQuery.empty()) {
        query += '&';
        query += extraQuery;
    }
    // The base query comes first, so the search finds its own pair. Old and new text are both 15
    // characters long; browser_language is left as it is.
    if (query.find("webcast_language=ar") != std::string::npos) {
        const size_t at = query.find("app_language=en");
        if (at != std::string::npos) query.replace(at, 15, "app_language=ar");
    }
    return query;
}

std::vector<std::string> tiktokHeaders(const TiktokEndpoints& endpoints, bool post, bool json,
                                       const std::string& cookie, const std::string& body) {
    std::vector<std::string> h;
    h.push_back("Referer: " + endpoints.siteOrigin + "/");
    h.push_back("Origin: " + endpoints.siteOrigin);
    if (!cookie.empty()) h.push_back("Cookie: " + cookie);
    if (post && json) {
        h.push_back("Content-Type: application/json; charset=UTF-8");
    } else if (post) {
        h.push_back("Content-Type: application/x-www-form-urlencoded");
        // The digest covers the form body byte for byte, so `body` must be the very text that is
        // sent. When hashing fails the header is left out and the request still goes.
        const std::string digest = md5Hex(body);
        if (!digest.empty()) h.push_back("x-ss-stub: " + digest);
    }
    return h;
}

TiktokResponse tiktokRequest(const TiktokEndpoints& endpoints, TiktokHost host, bool post, const std::string& path,
                             const std::string& extraQuery, const std::string& cookie, const std::string& body,
                             bool json, HttpCancelGroup* cancel) {
    TiktokResponse r;
    if (!httpClientInit()) {
        r.error = kTiktokNoSession;
        return r;
    }
    HttpGetOptions o;
    o.url = baseUrl(endpoints, host) + path + "?" + tiktokQuery(extraQuery);
    o.headers = tiktokHeaders(endpoints, post, json, cookie, body);
    // libcurl would otherwise hold a large body back for a 100-continue.
    o.headers.push_back("Expect:");
    o.userAgent = kTiktokUserAgent;
    o.timeouts.connectMs = 15000;
    o.timeouts.lowSpeedSeconds = 20;
    // A redirect comes back as the answer itself, so the cookie header is not carried on to
    // another address.
    o.followRedirects = false;
    o.post = post;
    if (post) o.body = body;
    o.caFile = endpoints.caFile;
    HttpStream stream;
    // Joined before open(), so that connecting can already be broken off, and declared after the
    // stream, so that it is destroyed first.
    const HttpCancelGroup::Member member(cancel, stream);
    const HttpOpenResult opened = stream.open(o);
    if (opened == HttpOpenResult::Cancelled) {
        // The module is ending: nobody reads this answer.
        r.error = kTiktokUnreachable;
        return r;
    }
    if (opened == HttpOpenResult::Refused) {
        logLine("tiktok: %s %s not sent: %s", post ? "POST" : "GET", path.c_str(), stream.error().c_str());
        r.error = kTiktokNoRequest;
        return r;
    }
    if (opened != HttpOpenResult::Ok) {
        logLine("tiktok: %s %s failed: %s", post ? "POST" : "GET", path.c_str(), stream.error().c_str());
        r.error = kTiktokUnreachable;
        return r;
    }
    // An HTTP error status is not an error here: it is returned with its body, which may hold JSON
    // that explains the refusal.
    r.status = stream.head().status;
    std::string buffer(65536, '\0');
    for (;;) {
        const int64_t n = stream.read(buffer.data(), static_cast<int64_t>(buffer.size()));
        // Zero or a negative count ends the loop, and what has arrived so far is kept.
        if (n <= 0) break;
        r.body.append(buffer.data(), static_cast<size_t>(n));
        if (r.body.size() > kTiktokMaxBodyBytes) {
            // An answer this large is no answer of the API: never held whole.
            logLine("tiktok: %s %s answered more than %zu bytes", post ? "POST" : "GET", path.c_str(),
                    kTiktokMaxBodyBytes);
            return TiktokResponse{0, {}, kTiktokUnreachable};
        }
    }
    return r;
}

// True only for a status_code of 0. `message` is set on every false, while `data` is assigned as
// soon as the body parses, so a refusal can fill it too.
bool checkTiktokReply(const TiktokResponse& response, Json& data, std::string& message, bool& relink,
                      bool& needAuth) {
    relink = false;
    needAuth = false;
    if (!response.error.empty()) {
        message = response.error;
        return false;
    }
    bool parsed = false;
    const Json root = Json::parse(response.body, &parsed);
    if (!parsed) {
        // The HTTP status matters only when the body is not JSON: a 403 with an HTML page gives a
        // message with 403 in it, a 200 the unreadable-reply text.
        message = response.status == 200 ? std::string(kUnreadable)
                                         : "رفض TikTok الطلب (" + std::to_string(response.status) + ")";
        return false;
    }
    const Json& codeValue = root.get("status_code");
    // A missing, null or empty code stays -1, so it counts as a refusal and not as success.
    double code = -1;
    if (codeValue.isNumber() || codeValue.isBool() || (codeValue.isString() && !codeValue.str().empty()))
        code = codeValue.asNumber(-1);
    data = root.get("data");
    if (code == 0) return true;

    std::string text;
    // The first member that reads as text wins: the data's message, then its prompts, then the
    // root's message.
    if (!readsAsText(data.get("message"), text) && !readsAsText(data.get("prompts"), text))
        readsAsText(root.get("message"), text);
    if (code == 20003) {
        relink = true;
        message = kSessionExpired;
        return false;
    }
    if (code == 20800) {
        needAuth = true;
        message = kNoLiveStudio;
        return false;
    }
    const std::string lower = lowerAscii(text);
    // Tested before prompts can replace the text, so a marker in the message is not lost. "verif"
    // matches both "verify" and "Verification".
    if (lower.find("integrity") != std::string::npos || lower.find("signature") != std::string::npos ||
        lower.find("verif") != std::string::npos) {
        message = "رفض TikTok الطلب دون توقيع (" + text +
                  "). هذا الحساب أو المنطقة يتطلب خادم توقيع، وهو خارج نطاق هذه النسخة.";
        return false;
    }
    std::string prompts;
    // For display, prompts win over the message: "err" with prompts "Try later" shows "Try later".
    if (readsAsText(data.get("prompts"), prompts) && !prompts.empty()) text = prompts;
    if (!text.empty()) {
        message = text;
    } else {
        // NaN has no integer: it reads as the missing code.
        const long long whole = std::isnan(code) ? -1 : saturateToInt64(std::trunc(code), -1);
        message = "رفض TikTok الطلب (رمز " + std::to_string(whole) + ")";
    }
    return false;
}

std::string urlEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        // As a plain char, a byte above 127 may be negative and would index outside kHex. "é" in
        // UTF-8 becomes %C3%A9, and a space becomes %20, not a plus sign.
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string md5Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty result means that hashing failed; empty input still has a digest of 32 characters.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

std::string cookieValue(std::string_view cookieHeader, std::string_view name) {
    // The separator put in front lets the first cookie match like the others and keeps a name from
    // matching the tail of a longer one. With "xsid=1; sid=2" and "sid", "; sid=" is found at 8,
    // the value starts at 14 and the result is "2".
    std::string haystack = "; ";
    haystack += cookieHeader;
    std::string needle = "; ";
    needle += name;
    needle += '=';
    const size_t at = haystack.find(needle);
    // A missing cookie and one with an empty value both give "". Of two cookies with the same
    // name, the first is taken.
    if (at == std::string::npos) return {};
    const size_t start = at + needle.size();
    const size_t end = haystack.find(';', start);
    return haystack.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
