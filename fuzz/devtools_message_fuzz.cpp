// libFuzzer target: the browser's pipe bytes through DevToolsFramer and
// parseDevToolsMessage.
//
// The first byte picks the size of the pieces the stream arrives in, so
// messages split at every place. The framer never holds more than its limit
// plus one piece, hands out no message over the limit and none with a NUL;
// every parsed message keeps the protocol's shape (a reply's id is a
// positive whole number, an event has a method, bodies are objects).
#include "libs/net/devtools_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "devtools_message_fuzz: %s\n", what);
    std::abort();
}

constexpr size_t kLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    DevToolsFramer framer(kLimit);
    std::string message;
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        framer.append(reinterpret_cast<const char*>(data + at), n);
        while (framer.next(message)) {
            if (message.size() > kLimit) fail("a message over the limit came out");
            if (message.find('\0') != std::string::npos) fail("a message holds a NUL");
            auto parsed = parseDevToolsMessage(message);
            if (!parsed) continue;
            if (!parsed->body.isObject()) fail("body is not an object");
            if (parsed->kind == DevToolsMessage::Kind::Reply) {
                if (parsed->id < 1 || parsed->id > 9007199254740991LL) fail("reply id out of range");
                if (!parsed->method.empty()) fail("a reply with a method");
            } else if (parsed->method.empty()) {
                fail("an event without a method");
            }
            // What a request built from it says must read back.
            std::string text = devToolsRequestText(parsed->kind == DevToolsMessage::Kind::Reply ? parsed->id : 1,
                                                   parsed->method.empty() ? "A.b" : parsed->method, parsed->body,
                                                   parsed->sessionId);
            bool ok = false;
            Json back = Json::parse(text, &ok);
            if (!ok || back["sessionId"].asString() != parsed->sessionId) fail("request text does not read back");
        }
        if (framer.buffered() > kLimit + piece) fail("the framer grew past its limit");
    }
    return 0;
}
