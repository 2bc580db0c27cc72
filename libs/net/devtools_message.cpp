/*
 * Turns the raw bytes of the browser's pipe into checked messages and builds the request texts
 * that go the other way. Bytes go in through append(), and next() is then called until it returns
 * false; parseDevToolsMessage() sorts a text it yields into a reply or an event, or refuses it.
 * The framer keeps its position between calls, so a message may arrive in several pieces, while
 * parsing and building keep no state.
 */
#include "libs/net/devtools_message.h"

#include <cmath>
#include <cstring>

void DevToolsFramer::append(const char* data, size_t size) {
    if (size == 0) return;
    // Compact before growing: the consumed front is dead weight.
    if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
        // Erasing moves the unread tail, roughly no more bytes than were consumed: 100 bytes with
        // start_ at 60 move 40. scanned_ counts from start_, so it stays right.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(data, size);
}

bool DevToolsFramer::next(std::string& message) {
    for (;;) {
        // Resumes where the last search stopped, so a long message arriving in small reads is not
        // searched again from its first byte.
        const size_t from = start_ + scanned_;
        const void* hit = from < buffer_.size() ? std::memchr(buffer_.data() + from, '\0', buffer_.size() - from) : nullptr;
        if (!hit) {
            scanned_ = buffer_.size() - start_;
            // A message of exactly max_ bytes may still be waiting for its NUL and is kept; with a
            // limit of 10, the eleventh byte without one drops it.
            if (scanned_ > max_) {
                // Too long already: forget what we hold and skip to its end.
                if (!skipping_) ++dropped_;
                skipping_ = true;
                buffer_.clear();
                start_ = 0;
                scanned_ = 0;
            }
            return false;
        }
        const size_t end = static_cast<size_t>(static_cast<const char*>(hit) - buffer_.data());
        const size_t length = end - start_;
        const bool wasSkipping = skipping_;
        skipping_ = false;
        // After a drop, the tail up to this NUL is thrown away however short it is, and is not
        // counted a second time.
        if (!wasSkipping && length <= max_) {
            message.assign(buffer_, start_, length);
            start_ = end + 1;
            scanned_ = 0;
            return true;
        }
        if (!wasSkipping) ++dropped_;
        start_ = end + 1;
        scanned_ = 0;
    }
}

namespace {

// Moves the first member with the key out of the object (get() reads the
// first one too): a screencast frame's params hold megabytes of base64.
Json takeMember(Json& object, std::string_view key) {
    for (auto& member : object.members())
        if (member.first == key) return std::move(member.second);
    return Json();
}

std::optional<DevToolsMessage> refuse(std::string* reason, const char* why) {
    if (reason) *reason = why;
    return std::nullopt;
}

}  // namespace

// An id makes the message a reply, even if it also has a method; without one it must name a method
// to be an event. A null member counts as absent.
std::optional<DevToolsMessage> parseDevToolsMessage(std::string_view text, std::string* reason) {
    bool ok = false;
    Json json = Json::parse(text, &ok);
    if (!ok) return refuse(reason, "not JSON");
    if (!json.isObject()) return refuse(reason, "not an object");

    DevToolsMessage m;
    const Json& session = json["sessionId"];
    if (!session.isNull()) {
        if (!session.isString()) return refuse(reason, "sessionId is not a string");
        m.sessionId = session.str();
    }

    const Json& id = json["id"];
    if (!id.isNull()) {
        if (!id.isNumber()) return refuse(reason, "id is not a number");
        const double v = id.asNumber(0);
        // Checked before the cast, which is undefined for a double outside the range of int64_t.
        // Above 2^53 - 1 two different ids could read as the same double. 7 passes; 0 and 7.5 are
        // refused.
        if (!std::isfinite(v) || v < 1 || v > 9007199254740991.0 || std::floor(v) != v)
            return refuse(reason, "id is not a positive whole number");
        m.kind = DevToolsMessage::Kind::Reply;
        m.id = static_cast<int64_t>(v);
        const Json& error = json["error"];
        if (!error.isNull()) {
            if (!error.isObject()) return refuse(reason, "error is not an object");
            m.isError = true;
            m.errorCode = error["code"].asInt(0);
            m.errorMessage = error["message"].asString();
            m.body = Json::object();
            return m;
        }
        const Json& result = json["result"];
        if (result.isNull()) {
            m.body = Json::object();
        } else if (result.isObject()) {
            // The reference result points into json and is moved from here, so it must not be read
            // afterwards.
            m.body = takeMember(json, "result");
        } else {
            return refuse(reason, "result is not an object");
        }
        return m;
    }

    const Json& method = json["method"];
    if (!method.isString()) return refuse(reason, "neither a reply nor an event");
    if (method.str().empty()) return refuse(reason, "empty method");
    m.kind = DevToolsMessage::Kind::Event;
    m.method = method.str();
    const Json& params = json["params"];
    if (params.isNull()) {
        m.body = Json::object();
    } else if (params.isObject()) {
        m.body = takeMember(json, "params");
    } else {
        return refuse(reason, "params is not an object");
    }
    return m;
}

// Strings go through Json so that quotes in them are escaped. An empty sessionId leaves the member
// out, which addresses the browser itself.
std::string devToolsRequestText(int64_t id, std::string_view method, const Json& params, std::string_view sessionId) {
    std::string out;
    out.reserve(64 + method.size());
    out += "{\"id\":";
    appendNumber(out, static_cast<double>(id));
    out += ",\"method\":";
    Json(method).dumpTo(out);
    if (!sessionId.empty()) {
        out += ",\"sessionId\":";
        Json(sessionId).dumpTo(out);
    }
    out += ",\"params\":";
    if (params.isObject())
        params.dumpTo(out);
    else
        out += "{}";
    out += '}';
    return out;
}
