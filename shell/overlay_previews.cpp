/*
 * Decides how the shell alters overlay documents so that they can be framed. The host setting is
 * checked and normalised first, and the Fetch patterns and the address check are both built on
 * that result. A paused response then takes two steps: the first prepares the altered headers and
 * asks for the body, the second joins the body to them. Nothing is remembered between the steps,
 * so the caller must carry the prepared parameters from one to the other. A paused response with a
 * request id that does not qualify is continued as it came.
 */
#include "shell/overlay_previews.h"

#include "libs/common/atomic_file.h"
#include "libs/net/address_policy.h"
#include "libs/common/base64.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>

namespace {

constexpr size_t kMaxPageScriptBytes = size_t(4) << 20;
// Used for both the patterns and the address check, so the two cannot drift apart. Both entries
// end in "token=", which makes the token the first query parameter.
const char* const kPages[] = {"/overlay?token=", "/news-ticker.html?token="};

// Changes A to Z alone and ignores the locale; other bytes pass through.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Fetch patterns treat "*", "?" and "\" specially.
std::string escapePattern(std::string_view s) {
    // "/overlay?token=" becomes "/overlay\?token="; unescaped, the "?" would match any character
    // in that place.
    std::string out;
    for (char c : s) {
        if (c == '*' || c == '?' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

bool isBlank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t') return false;
    return true;
}

// "responseStatusCode": a number as is, a bool as 0 or 1, a non-empty
// decimal text; nullopt for anything else.
std::optional<double> readStatus(const Json& v) {
    if (v.isNumber()) return v.asFinite(0);
    if (v.isBool()) return v.asBool(false) ? 1.0 : 0.0;
    if (v.isString() && !v.str().empty()) {
        // "200" gives 200; a text that overflows to infinity gives no status.
        const double d = std::strtod(v.str().c_str(), nullptr);
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    return std::nullopt;
}

FetchCall continueCall(const Json& requestId) {
    return {"Fetch.continueResponse", Json::object().set("requestId", requestId)};
}

}  // namespace

std::optional<OverlayConfig> overlayConfigFromSetting(std::string_view value) {
    if (value.empty() || value.size() > 262) return std::nullopt;
    std::string host;
    std::string_view port;
    bool hasPort = false;
    if (value.front() == '[') {
        const size_t close = value.find(']');
        // A position below 2 means "[]", brackets with no address between them.
        if (close == std::string_view::npos || close < 2) return std::nullopt;
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        // "[::1]:" counts as having a port; the port is then empty and is refused further down.
        hasPort = !rest.empty();
        if (hasPort) port = rest.substr(1);
        // Written as the browser writes it in addresses, so the pattern matches.
        in6_addr a6;
        char text[INET6_ADDRSTRLEN] = {};
        // Parsing and printing again gives the short form: "[0:0:0:0:0:0:0:1]" becomes "[::1]".
        if (inet_pton(AF_INET6, std::string(value.substr(1, close - 1)).c_str(), &a6) != 1 ||
            !inet_ntop(AF_INET6, &a6, text, sizeof text))
            return std::nullopt;
        host = "[" + std::string(text) + "]";
    } else {
        // IPv6 without brackets fails from here on: "::1" leaves an empty name, and "fe80::1"
        // leaves ":1" as the port, which is not all digits.
        const size_t colon = value.find(':');
        hasPort = colon != std::string_view::npos;
        if (hasPort) port = value.substr(colon + 1);
        const std::string_view name = value.substr(0, colon);
        // Dot-separated labels of letters, digits and inner hyphens.
        if (name.empty() || name.size() > 253) return std::nullopt;
        size_t start = 0;
        // The "<=" gives a trailing dot one more round: "a.com." ends in an empty label and is
        // refused.
        while (start <= name.size()) {
            size_t end = name.find('.', start);
            if (end == std::string_view::npos) end = name.size();
            const std::string_view label = name.substr(start, end - start);
            if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
            for (char c : label) {
                const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
                if (!ok) return std::nullopt;
            }
            start = end + 1;
        }
        host = lowerAscii(name);
    }
    unsigned number = 0;
    if (hasPort) {
        // At most five digits keep the sum below 100000, so it cannot overflow before the range
        // check.
        if (port.empty() || port.size() > 5) return std::nullopt;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            // Kept as a number so that leading zeros vanish: "08080" is written back as 8080.
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        if (number < 1 || number > 65535) return std::nullopt;
    }
    OverlayConfig config;
    const auto scope = literalAddressScope(host);
    config.allowHttp = host == "localhost" || (scope && *scope == AddressScope::Loopback);
    // A port as the browser writes it (no leading zeros).
    config.host = hasPort ? host + ":" + std::to_string(number) : host;
    return config;
}

Json overlayFetchPatterns(const OverlayConfig& config) {
    Json patterns = Json::array();
    // Without a host the pattern would begin with the bare scheme and path, so none is made.
    if (config.host.empty()) return patterns;
    std::vector<std::string> schemes = {"https://"};
    if (config.allowHttp) schemes.push_back("http://");
    for (const char* page : kPages) {
        for (const std::string& scheme : schemes) {
            patterns.push(Json::object()
                              .set("urlPattern", scheme + escapePattern(config.host) + escapePattern(page) + "*")
                              .set("resourceType", "Document")
                              .set("requestStage", "Response"));
        }
    }
    return patterns;
}

// Checks again what the browser matched, since the pattern alone does not decide whether a
// response is altered.
bool isOverlayPageUrl(std::string_view url, const OverlayConfig& config) {
    if (config.host.empty()) return false;
    std::string_view rest;
    if (url.starts_with("https://")) rest = url.substr(8);
    else if (config.allowHttp && url.starts_with("http://")) rest = url.substr(7);
    else return false;
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    // The authority must be exactly the host (no user part, no other port).
    if (lowerAscii(rest.substr(0, slash)) != lowerAscii(config.host)) return false;
    // The path is compared with its case, unlike the host.
    const std::string_view path = rest.substr(slash);
    for (const char* page : kPages)
        if (path.starts_with(page)) return true;
    return false;
}

std::string stripFrameAncestors(std::string_view policy) {
    std::string out;
    bool first = true;
    size_t start = 0;
    // An empty policy gets one round with a blank part and yields an empty string.
    while (start <= policy.size()) {
        size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        const std::string_view part = policy.substr(start, end - start);
        // Directive names are case-insensitive: "Frame-Ancestors" blocks too.
        if (!isBlank(part) && lowerAscii(part).find("frame-ancestors") == std::string::npos) {
            // Parts keep their own leading blanks, so "default-src 'self'; frame-ancestors 'none';
            // img-src *" becomes "default-src 'self'; img-src *".
            if (!first) out += ';';
            out += part;
            first = false;
        }
        start = end + 1;
    }
    return out;
}

Json rewriteOverlayHeaders(const Json& headers) {
    Json out = Json::array();
    for (const Json& h : headers.items()) {
        const std::string name = h.get("name").asString();
        const std::string value = h.get("value").asString();
        const std::string lower = lowerAscii(name);
        // The length and encodings describe the bytes as sent, while the body handed back is
        // already decoded; keeping them would make the browser misread it.
        if (lower == "x-frame-options" || lower == "content-encoding" || lower == "content-length" ||
            lower == "transfer-encoding")
            continue;
        // Order and repeated headers are kept, so each of several policy headers is rewritten on
        // its own.
        out.push(Json::object()
                     .set("name", name)
                     .set("value", lower == "content-security-policy" ? stripFrameAncestors(value) : value));
    }
    return out;
}

bool isResponseStagePause(const Json& params) {
    return params.has("responseStatusCode") || params.has("responseErrorReason");
}

std::optional<OverlayPausedStep> onOverlayPaused(const Json& params, const OverlayConfig& config) {
    const Json& id = params.get("requestId");
    if (!id.isString()) return std::nullopt;
    OverlayPausedStep step;
    // Continuing is the default answer; the early returns below send it, so the document is not
    // left paused.
    step.call = continueCall(id);
    if (!isOverlayPageUrl(params.get("request").get("url").asString(), config)) return step;
    // A response that failed with an error reason has no status and is continued.
    const auto status = readStatus(params.get("responseStatusCode"));
    if (!status) return step;
    // The fraction is dropped before the range test, so 299.5 counts as 299. Redirects and error
    // pages fall outside and keep their framing headers.
    const double code = std::trunc(*status);
    if (code < 200 || code > 299) return step;
    const Json& headers = params.get("responseHeaders");
    if (!headers.isArray() || headers.items().empty()) return step;
    // Built now because the reply to the body call does not bring the status and headers along.
    step.fulfil = Json::object()
                      .set("requestId", id)
                      .set("responseCode", static_cast<int>(code))
                      .set("responseHeaders", rewriteOverlayHeaders(headers));
    step.call = {"Fetch.getResponseBody", Json::object().set("requestId", id)};
    return step;
}

FetchCall onOverlayBody(const Json& fulfil, bool callSucceeded, const Json& result) {
    // Mixing the stored value with a temporary gives a temporary in both cases, and the reference
    // keeps it alive to the end of the function.
    const Json& body = callSucceeded ? result.get("body") : Json();
    // The paused response needs an answer even when its body could not be had; continuing it shows
    // the page with its original headers.
    if (!body.isString()) return continueCall(fulfil.get("requestId"));
    Json params = fulfil;
    const bool encoded = result.get("base64Encoded").isBool() && result.get("base64Encoded").asBool(false);
    // Fetch.fulfillRequest takes the body in base64, so a body already encoded is passed on and
    // plain text is encoded here; encoding twice would corrupt the page.
    params.set("body", encoded ? body.str() : base64Encode(body.str()));
    return {"Fetch.fulfillRequest", std::move(params)};
}

std::optional<std::string> readPageScript(const std::string& uiDir) {
    auto text = readWholeFile(uiDir + "/mivora-demo.js", kMaxPageScriptBytes);
    // An empty script is treated like a missing one, so the caller has a single case to handle.
    if (!text || text->empty()) return std::nullopt;
    return text;
}
