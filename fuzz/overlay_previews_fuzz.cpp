// libFuzzer target: the paused overlay responses, whose addresses, status
// and headers come from whatever server the page reached, and the body read
// back. The input is one "Fetch.requestPaused" parameter object, then a
// line feed and one "Fetch.getResponseBody" result. The first line is also
// read as the overlay host setting, which becomes a Fetch pattern.
//
// Every paused response with a request id is answered by exactly one call;
// a body is handed over only for a 2xx overlay page, and the rewritten
// headers never carry a frame-blocking header.
#include "shell/overlay_previews.h"

#include <cstdlib>
#include <string>

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    const Json params = Json::parse(input.substr(0, cut));
    const Json result = cut == std::string::npos ? Json() : Json::parse(input.substr(cut + 1));
    if (auto setting = overlayConfigFromSetting(input.substr(0, cut))) {
        // Nothing that widens the pattern or changes the address's meaning.
        if (setting->host.empty() || setting->host.find_first_of("*?\\/@# ") != std::string::npos) std::abort();
        if (overlayFetchPatterns(*setting).items().empty()) std::abort();
    }
    const OverlayConfig config{"overlay.example.com", (size & 1) != 0};

    overlayFetchPatterns(config);
    auto step = onOverlayPaused(params, config);
    if (!step) {
        if (params.get("requestId").isString()) std::abort();
        return 0;
    }
    if (step->call.method == "Fetch.continueResponse") return 0;
    if (step->call.method != "Fetch.getResponseBody") std::abort();
    if (!isOverlayPageUrl(params.get("request").get("url").asString(), config)) std::abort();
    const int code = step->fulfil.get("responseCode").asInt(0);
    if (code < 200 || code > 299) std::abort();
    for (const Json& h : step->fulfil.get("responseHeaders").items()) {
        const std::string name = lower(h.get("name").asString());
        if (name == "x-frame-options" || name == "content-length") std::abort();
        if (name == "content-security-policy" && lower(h.get("value").asString()).find("frame-ancestors") != std::string::npos)
            std::abort();
    }
    const FetchCall body = onOverlayBody(step->fulfil, (size & 2) != 0, result);
    if (body.method != "Fetch.fulfillRequest" && body.method != "Fetch.continueResponse") std::abort();
    return 0;
}
