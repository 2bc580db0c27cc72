/*
 * Fetches one http or https resource through libcurl as a stream the caller pulls from. open()
 * walks redirects itself, with a fresh transfer for each hop, and returns once the final head is
 * in; read() then drives that same transfer and hands out its body. Both wait in pump(), which
 * runs libcurl's callbacks on the calling thread, and these fill the head and the pending bytes in
 * Impl. cancel() may come from another thread and meets them at the cancelled flag and the
 * mutex-guarded multi handle. The free functions parse header values and check addresses.
 */
#include "libs/net/http_client.h"

#include "libs/net/address_policy.h"
#include "libs/common/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

std::string noLineBreaks(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

}  // namespace

// Splits at the first colon, so the value may hold more of them: "X: a:b" gives "X" and "a:b". A
// line break inside the value becomes a blank, which keeps it on one line.
std::optional<std::pair<std::string, std::string>> parseHeaderLine(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
        // A header name is a token: no blanks or controls.
        if (c <= ' ' || c == 0x7F) return std::nullopt;
    }
    return std::make_pair(std::string(name), noLineBreaks(trimBlanks(line.substr(colon + 1))));
}

std::optional<int64_t> parseContentLength(std::string_view value) { return parseDecimal(value); }

// Takes the name in lower case, as onHeader() stores it. A header that was not kept and one with
// an empty value both give an empty string.
std::string HttpResponseHead::keptHeader(std::string_view lowerName) const {
    for (const auto& [name, value] : kept) {
        if (name == lowerName) return value;
    }
    return {};
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
    constexpr std::string_view kUnit = "bytes ";
    if (value.size() < kUnit.size() || !equalsNoCase(value.substr(0, kUnit.size()), kUnit)) return std::nullopt;
    value.remove_prefix(kUnit.size());
    const size_t dash = value.find('-');
    const size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    const auto first = parseDecimal(value.substr(0, dash));
    const auto last = parseDecimal(value.substr(dash + 1, slash - dash - 1));
    const auto total = parseDecimal(value.substr(slash + 1));
    if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
    return ContentRange{*first, *last, *total};
}

bool isHttpUrl(std::string_view url) {
    size_t schemeEnd = 0;
    if (url.size() >= 7 && equalsNoCase(url.substr(0, 7), "http://")) {
        schemeEnd = 7;
    } else if (url.size() >= 8 && equalsNoCase(url.substr(0, 8), "https://")) {
        schemeEnd = 8;
    } else {
        return false;
    }
    const auto host = urlHost(url);
    return schemeEnd < url.size() && host.has_value() && !host->empty();
}

// The static is initialised once even when threads race here, and a failure is remembered: later
// calls return false without another try.
bool httpClientInit() {
    // libcurl's global initialisation: process-wide library state, done once.
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

struct HttpStream::Impl {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    HttpGetOptions options;
    HttpResponseHead head;
    // Set while the current hop came from a redirect and may not reach a
    // local address; read by the socket callback.
    bool forbidLocal = false;
    bool refusedAddress = false;
    bool headDone = false;     // the final head of this hop is complete
    bool transferDone = false;
    CURLcode transferResult = CURLE_OK;
    bool cappedOut = false;
    std::string pending;       // body bytes received and not read yet
    size_t pendingPos = 0;
    int64_t bodyBytes = 0;
    // Set by cancel() and cleared nowhere, so a cancelled stream cannot be opened again.
    std::atomic<bool> cancelled{false};
    std::mutex multiMutex;     // guards `multi` against cancel() while it is replaced
    std::string errorText;
    char curlError[CURL_ERROR_SIZE] = {};

    ~Impl() { reset(); }

    // The easy handle leaves the multi handle before either is freed, and the header list goes
    // last because libcurl keeps a pointer to it, not a copy. The lock keeps cancel() from waking
    // a multi handle that is being freed. Nulling the pointers lets this run again without harm.
    void reset() {
        std::lock_guard lock(multiMutex);
        if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (headerList != nullptr) curl_slist_free_all(headerList);
        multi = nullptr;
        easy = nullptr;
        headerList = nullptr;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        const std::string_view line(data, n);
        if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
            // A new response head (an interim 1xx one, or the real one).
            self->head = HttpResponseHead{};
            const size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                // "HTTP/1.1 200 OK" gives 200, the three characters after the first blank. A
                // status that does not parse becomes 0, and the blank line then does not complete
                // the head.
                self->head.status = static_cast<int>(parseDecimal(trimBlanks(line.substr(space + 1, 3))).value_or(0));
            }
            return n;
        }
        if (trimBlanks(line).empty()) {
            // The blank line after an interim head such as 100 does not finish the hop; the real
            // head follows and replaces it.
            if (self->head.status >= 200) self->headDone = true;
            return n;
        }
        const auto header = parseHeaderLine(line);
        if (!header) return n;
        const auto& [name, value] = *header;
        if (equalsNoCase(name, "Content-Length")) {
            self->head.contentLength = parseContentLength(value).value_or(-1);
        } else if (equalsNoCase(name, "Content-Type")) {
            self->head.contentType = value;
        } else if (equalsNoCase(name, "ETag")) {
            self->head.etag = value;
        } else if (equalsNoCase(name, "Access-Control-Allow-Origin")) {
            self->head.allowOrigin = value;
        } else if (equalsNoCase(name, "Content-Range")) {
            self->head.contentRange = value;
        } else if (equalsNoCase(name, "Location")) {
            self->head.location = value;
        }
        for (const auto& wanted : self->options.keepHeaders) {
            if (!equalsNoCase(name, wanted)) continue;
            std::string lower(name);
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (self->head.keptHeader(lower).empty()) self->head.kept.emplace_back(std::move(lower), value);
            break;
        }
        return n;
    }

    // Returning 0 for a non-empty block makes libcurl end the transfer with an error. The block
    // that crosses maxBodyBytes is dropped whole: with a limit of 100, two blocks of 60 leave 60
    // bytes stored. A negative limit means none.
    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        if (self->cancelled.load()) return 0;
        self->bodyBytes += static_cast<int64_t>(n);
        if (self->options.maxBodyBytes >= 0 && self->bodyBytes > self->options.maxBodyBytes) {
            self->cappedOut = true;
            return 0;  // aborts the transfer
        }
        if (self->pendingPos == self->pending.size()) {
            self->pending.clear();
            self->pendingPos = 0;
        }
        self->pending.append(data, n);
        return n;
    }

    // Sees the numeric address libcurl is about to connect to, so a name that resolves differently
    // after open() checked it is still judged here. refusedAddress lets open() tell this from an
    // ordinary connection failure.
    static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
        auto* self = static_cast<Impl*>(user);
        if (self->forbidLocal && isLocalScope(addressScope(&address->addr))) {
            self->refusedAddress = true;
            return CURL_SOCKET_BAD;
        }
        return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    bool startHop(const std::string& url) {
        reset();
        head = HttpResponseHead{};
        headDone = false;
        transferDone = false;
        transferResult = CURLE_OK;
        pending.clear();
        pendingPos = 0;
        bodyBytes = 0;
        easy = curl_easy_init();
        CURLM* newMulti = curl_multi_init();
        {
            std::lock_guard lock(multiMutex);
            multi = newMulti;
        }
        if (easy == nullptr || multi == nullptr) return false;
        for (const auto& h : options.headers) headerList = curl_slist_append(headerList, h.c_str());
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // open() follows redirects itself so that it can check each target before connecting.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
        if (!options.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.userAgent.c_str());
        if (options.decompress) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeouts.connectMs));
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curlError);
        if (options.post) {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            // The size must be set before COPYPOSTFIELDS: libcurl then copies that many bytes,
            // where otherwise it would stop at the first NUL in the body.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, options.body.c_str());
        }
        if (!options.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
        // libcurl can refuse a body announced as too large before receiving it; onBody() catches
        // one whose size was not announced.
        if (options.maxBodyBytes >= 0) {
            curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
        }
        curlError[0] = '\0';
        return curl_multi_add_handle(multi, easy) == CURLM_OK;
    }

    // Runs the transfer until `ready()` holds, the transfer ends, or nothing
    // arrives for the stall limit. False on a stall or cancel.
    template <typename Ready>
    bool pump(Ready ready) {
        // Each call starts a new count, so time the caller spends between two reads is not taken
        // for a stall.
        auto lastProgress = SteadyClock::now();
        const auto stallLimit = std::chrono::seconds(std::max(1, options.timeouts.lowSpeedSeconds));
        while (!ready() && !transferDone) {
            if (cancelled.load()) return false;
            int running = 0;
            const int64_t before = bodyBytes;
            const bool headBefore = headDone;
            // The callbacks run inside this call, on this thread, so headDone, pending and
            // bodyBytes need no lock and may have changed when it returns.
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE) {
                    transferDone = true;
                    transferResult = msg->data.result;
                }
            }
            // A transfer that ended in failure also leaves the loop this way and counts as true
            // unless cancelled; callers check headDone or transferResult to tell.
            if (ready() || transferDone) break;
            if (bodyBytes != before || headDone != headBefore) lastProgress = SteadyClock::now();
            // Before the head, curl's connect time-out covers the connection;
            // the stall limit starts counting with the first wait here.
            if (SteadyClock::now() - lastProgress > stallLimit) {
                errorText = "no data for " + std::to_string(options.timeouts.lowSpeedSeconds) + " s";
                return false;
            }
            // Sleeps until a socket is ready, at most 100 ms, so the stall limit is checked even
            // when nothing arrives; cancel() cuts the wait short.
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        return !cancelled.load();
    }
};

HttpStream::HttpStream() : impl_(std::make_unique<Impl>()) {}
HttpStream::~HttpStream() = default;

const HttpResponseHead& HttpStream::head() const { return impl_->head; }

std::string HttpStream::error() const {
    if (!impl_->errorText.empty()) return impl_->errorText;
    return impl_->curlError;
}

// The flag is set before the wake-up, so a pump() woken by it finds it set. libcurl remembers a
// wake-up that comes between two polls, so it is not lost. The lock keeps the handle alive during
// the call.
void HttpStream::cancel() {
    impl_->cancelled.store(true);
    std::lock_guard lock(impl_->multiMutex);
    if (impl_->multi != nullptr) curl_multi_wakeup(impl_->multi);
}

HttpOpenResult HttpStream::open(const HttpGetOptions& options) {
    Impl& s = *impl_;
    s.options = options;
    s.errorText.clear();
    if (!httpClientInit()) {
        s.errorText = "libcurl is not available";
        return HttpOpenResult::Failed;
    }
    std::string url = options.url;
    if (!isHttpUrl(url)) {
        s.errorText = "not an http or https address";
        return HttpOpenResult::Refused;
    }
    s.forbidLocal = false;
    for (int hop = 0;; ++hop) {
        s.refusedAddress = false;
        if (!s.startHop(url)) {
            s.errorText = "libcurl could not set up a transfer";
            return HttpOpenResult::Failed;
        }
        // Stops at the end of the head; body bytes that came in the same step wait in pending for
        // read().
        const bool ok = s.pump([&] { return s.headDone; });
        // A cancel and a refused address can also show up as a failed transfer, so both are tested
        // before the general failure.
        if (s.cancelled.load()) return HttpOpenResult::Cancelled;
        if (s.refusedAddress) {
            s.errorText = "redirect to a local address refused";
            return HttpOpenResult::Refused;
        }
        if (!ok || !s.headDone) {
            if (s.errorText.empty() && s.curlError[0] == '\0') s.errorText = curl_easy_strerror(s.transferResult);
            return HttpOpenResult::Failed;
        }
        const int status = s.head.status;
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!redirect || !options.followRedirects) {
            s.head.finalUrl = url;
            return HttpOpenResult::Ok;
        }
        // libcurl resolves a relative Location against the current address. The text belongs to
        // the easy handle, which the next startHop() frees, so it is copied into url before that.
        // It stays null when there is no target.
        char* target = nullptr;
        curl_easy_getinfo(s.easy, CURLINFO_REDIRECT_URL, &target);
        if (target == nullptr || !isHttpUrl(target)) {
            s.errorText = "redirect to a scheme other than http or https refused";
            return HttpOpenResult::Refused;
        }
        // With maxRedirects 2, the redirects at hops 0 and 1 are followed and one at hop 2 is
        // refused; with 0 the first is refused.
        if (hop + 1 > options.maxRedirects) {
            s.errorText = "too many redirects";
            return HttpOpenResult::Refused;
        }
        url = target;
        if (!options.allowLocalRedirects) {
            // The socket check covers direct connections; this one also
            // covers a proxy, which would connect on our behalf.
            const auto host = urlHost(url);
            const std::optional<AddressScope> literal = host ? literalAddressScope(*host) : std::nullopt;
            // A literal address is judged without a lookup. For a name, one local address among
            // its results is enough to refuse.
            const bool local = literal ? isLocalScope(*literal) : (host && resolveHost(*host).anyLocal);
            if (local) {
                s.errorText = "redirect to a local address refused";
                return HttpOpenResult::Refused;
            }
            // Stays set for the remaining hops; the address the caller asked for first is not
            // limited this way.
            s.forbidLocal = true;
        }
    }
}

// Returns the number of bytes copied, 0 at a clean end, and -1 on failure, stall, cancel or before
// open(). Bytes already pending are handed out first, even if the transfer has failed since.
int64_t HttpStream::read(char* buffer, int64_t capacity) {
    Impl& s = *impl_;
    if (s.easy == nullptr || capacity <= 0) return -1;
    const auto available = [&] { return s.pending.size() - s.pendingPos; };
    if (available() == 0) {
        if (!s.pump([&] { return available() > 0; })) return -1;
    }
    if (available() == 0) {
        // The transfer ended: a clean end only when libcurl saw the whole body.
        if (s.transferResult != CURLE_OK || s.cappedOut) {
            if (s.cappedOut) s.errorText = "body larger than allowed";
            return -1;
        }
        if (s.head.contentLength >= 0 && s.bodyBytes != s.head.contentLength) return -1;
        return 0;
    }
    // With 10 bytes pending and a capacity of 4, three calls give 4, 4 and 2.
    const size_t n = std::min(available(), static_cast<size_t>(capacity));
    std::memcpy(buffer, s.pending.data() + s.pendingPos, n);
    s.pendingPos += n;
    return static_cast<int64_t>(n);
}
