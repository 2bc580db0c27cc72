// Messages of the DevTools protocol as they arrive on the browser's pipe:
// JSON texts, each ended by a NUL byte. Everything here is outside input and
// is checked before anyone acts on it.
#pragma once

#include "libs/common/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Cuts the byte stream into NUL-ended messages. A message longer than the
// limit is dropped whole (its bytes up to the next NUL are skipped), so a
// runaway peer cannot make the reader grow without bound.
class DevToolsFramer {
public:
    // Screencast pictures of a large page arrive as base64 PNG of a few MB;
    // 64 MiB leaves room for page bodies and still bounds the buffer.
    static constexpr size_t kDefaultMaxMessage = size_t(64) << 20;

    explicit DevToolsFramer(size_t maxMessage = kDefaultMaxMessage) : max_(maxMessage) {}

    void append(const char* data, size_t size);
    // The next whole message (without its NUL), or false when none is complete.
    bool next(std::string& message);
    // Messages dropped for their size since the start.
    uint64_t dropped() const { return dropped_; }
    size_t buffered() const { return buffer_.size() - start_; }

private:
    size_t max_;
    std::string buffer_;
    size_t start_ = 0;     // first unread byte of buffer_
    size_t scanned_ = 0;   // bytes after start_ already known to hold no NUL
    bool skipping_ = false;  // inside an oversized message
    uint64_t dropped_ = 0;
};

// One incoming message: a reply to a request of ours, or an event.
struct DevToolsMessage {
    enum class Kind { Reply, Event };
    Kind kind = Kind::Event;
    int64_t id = 0;            // Reply: the request's id
    bool isError = false;      // Reply: the browser refused the request
    int errorCode = 0;         // Reply with isError: the protocol's code
    std::string errorMessage;  // Reply with isError
    std::string method;        // Event: "Domain.name"
    std::string sessionId;     // both: the target session, empty for the browser
    Json body;                 // Reply: "result"; Event: "params" (always an object)
};

// nullopt (with an English reason) for text that is not JSON or not a
// message of the protocol: an id that is no positive whole number below
// 2^53, a method that is no string, params or result that are no objects.
std::optional<DevToolsMessage> parseDevToolsMessage(std::string_view text, std::string* reason = nullptr);

// The text of a request, without its NUL.
std::string devToolsRequestText(int64_t id, std::string_view method, const Json& params, std::string_view sessionId);
