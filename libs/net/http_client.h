// HTTP(S) downloads with libcurl, pulled by the caller one piece at a time,
// so a downloader can pause between reads (a paused transfer is exempt from
// the low-speed time-out) and write straight into its file.
//
// Redirects are followed here, not by libcurl: only to http and https, and a
// hop after a redirect may reach a local address (this machine, a private
// network, link-local, carrier-grade NAT) only when the caller allows it.
// The check runs on the address the socket is about to connect to, so a
// name that resolves differently the second time cannot slip through.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct HttpTimeouts {
    int connectMs = 10000;      // name resolution and connection
    int lowSpeedSeconds = 20;   // a transfer that moves less than 1 byte/s this long fails
};

struct HttpGetOptions {
    std::string url{};
    std::vector<std::string> headers{};  // "Name: value", sent on every hop
    std::string userAgent{};
    HttpTimeouts timeouts{};
    int maxRedirects = 10;
    // Bodies longer than this fail (checked as bytes arrive, so a body
    // without a length cannot grow without bound). -1: no cap.
    int64_t maxBodyBytes = -1;
    // Redirect targets that connect to a local address are refused unless
    // set (the page that asked for the address is itself local).
    bool allowLocalRedirects = false;
    // A POST of `body` (headers name its type) instead of a GET.
    bool post = false;
    std::string body{};
    // False: a redirect is the final answer (API calls judge it themselves;
    // a caller whose headers must not reach another address stays on the
    // address it checked).
    bool followRedirects = true;
    // Certificates trusted besides the system's (a PEM file; tests).
    std::string caFile{};
    // Bodies compressed with any encoding libcurl knows are asked for and
    // decoded (the size cap counts decoded bytes).
    bool decompress = false;
    // Further response headers to keep, by name (any case).
    std::vector<std::string> keepHeaders{};
};

// The response head of the final hop. Values are the raw header values with
// the surrounding blanks removed; CR and LF never appear in them.
struct HttpResponseHead {
    int status = 0;
    int64_t contentLength = -1;  // -1: absent or not a plain decimal number
    std::string contentType;
    std::string etag;
    std::string allowOrigin;     // Access-Control-Allow-Origin
    std::string contentRange;
    std::string location;
    std::string finalUrl;
    // The headers named in HttpGetOptions::keepHeaders that arrived, names
    // lower-cased (the first of a repeated one).
    std::vector<std::pair<std::string, std::string>> kept;
    std::string keptHeader(std::string_view lowerName) const;
};

enum class HttpOpenResult {
    Ok,
    Failed,     // connection, TLS, time-out or protocol failure: another try may help
    Refused,    // bad URL, a redirect to another scheme or a forbidden address, too many hops
    Cancelled,  // cancel() was called
};

class HttpStream {
public:
    HttpStream();
    ~HttpStream();
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    // Sends the request and follows redirects until a final response head
    // arrives. Blocking; call it from a worker thread.
    HttpOpenResult open(const HttpGetOptions& options);
    const HttpResponseHead& head() const;
    // Up to `capacity` body bytes; 0 at the end of a body that arrived
    // whole; -1 on failure (a body shorter than its Content-Length, a
    // time-out, the size cap, cancel()). Blocking.
    int64_t read(char* buffer, int64_t capacity);
    // Breaks off open() or read() from another thread; they return
    // Cancelled / -1 promptly. Safe to call at any time while the object lives.
    void cancel();
    // libcurl's text for the last failure (English, for the log).
    std::string error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sets up libcurl once per process; false when it cannot be used.
bool httpClientInit();

// Parsers of response header text (outside bytes, so strict).
// One "Name: value" line, value trimmed of blanks; nullopt for a line
// without a colon or with an empty name.
std::optional<std::pair<std::string, std::string>> parseHeaderLine(std::string_view line);
// A Content-Length value: decimal digits only, at most 18 of them.
std::optional<int64_t> parseContentLength(std::string_view value);
struct ContentRange {
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = 0;
};
// "bytes first-last/total" with first <= last < total; "*" forms and
// unknown totals are refused.
std::optional<ContentRange> parseContentRange(std::string_view value);
// http or https (any case) followed by "://" and a host.
bool isHttpUrl(std::string_view url);
