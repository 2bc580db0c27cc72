// The UI shows the maker's overlay pages (an overlay and a news ticker,
// each opened with an access token in its address) in frames of its own
// pages. Such pages may refuse to be framed (X-Frame-Options, CSP
// "frame-ancestors"), so the shell pauses their document responses in the
// main page's Fetch session, drops the frame-blocking headers and hands the
// body back unchanged. Only documents of the configured overlay host are
// touched: a pattern of any host would strip framing protection from every
// site the UI frames.
//
// Pure logic: what to ask of Fetch, and with which parameters. The UI host
// owns the session and sends the calls. UI thread (no state).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/common/json.h"

struct OverlayConfig {
    // "host" or "host:port" of the overlay pages; empty: no interception.
    std::string host;
    // Plain http too (tests on this machine); https only otherwise.
    bool allowHttp = false;
};

// The setting MIVORA_OVERLAY_HOST: "host" or "host:port", the host a DNS
// name, an IPv4 address or a bracketed IPv6 address, with no scheme, path,
// user or wildcard (it becomes a Fetch pattern, where "*" would match any
// site). Lower-cased. Plain http is allowed for a loopback host alone (an
// overlay server on this machine). nullopt for an empty or invalid value.
std::optional<OverlayConfig> overlayConfigFromSetting(std::string_view value);

// The patterns to merge into the one "Fetch.enable" of the main page:
// the overlay and the news ticker of the overlay host, documents, at the
// response stage. An empty array without a host.
Json overlayFetchPatterns(const OverlayConfig& config);

// Whether a document address is one of the overlay pages ("/overlay" or
// "/news-ticker.html" with a query that starts "token=") of the overlay
// host, compared as a parsed host.
bool isOverlayPageUrl(std::string_view url, const OverlayConfig& config);

// Content-Security-Policy without its "frame-ancestors" directives and
// empty parts, the remaining parts joined with ";" as they were.
std::string stripFrameAncestors(std::string_view policy);

// The response headers of a paused overlay document ([{"name","value"}]):
// X-Frame-Options, Content-Encoding, Content-Length and Transfer-Encoding
// dropped (the body is handed over decoded and whole), the CSP rewritten,
// all else kept with its name as the server wrote it.
Json rewriteOverlayHeaders(const Json& headers);

// One DevTools call: method and parameters.
struct FetchCall {
    std::string method;
    Json params;
};

struct OverlayPausedStep {
    FetchCall call;  // "Fetch.continueResponse" or "Fetch.getResponseBody"
    // With "Fetch.getResponseBody": the fulfil parameters (requestId,
    // responseCode, responseHeaders) waiting for the body.
    Json fulfil;
};

// Whether a "Fetch.requestPaused" is at the response stage (the only
// stage the overlay patterns pause at; the virtual hosts pause requests).
bool isResponseStagePause(const Json& params);

// The answer to one "Fetch.requestPaused" of an overlay document at the
// response stage: continued as it came unless it is a 2xx answer with
// headers, whose body is then asked for. Nothing (nullopt) when the event
// has no request id. A paused document that is not an overlay page of the
// host (the browser matched a pattern the shell did not mean) is continued.
std::optional<OverlayPausedStep> onOverlayPaused(const Json& params, const OverlayConfig& config);

// After "Fetch.getResponseBody": "Fetch.fulfillRequest" with the body in
// base64 when the call succeeded with a text body, else the response is
// continued unchanged.
FetchCall onOverlayBody(const Json& fulfil, bool callSucceeded, const Json& result);

// The optional page script `mivora-demo.js` of the UI folder, injected into
// every document of the main page; nullopt when missing, empty or too big.
std::optional<std::string> readPageScript(const std::string& uiDir);
