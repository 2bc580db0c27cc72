/*
 * Builds the engine's "stream.start" command by joining each destination's server with the stream
 * key stored for its platform. The SecretStore overloads only wrap the store in a reader function
 * and pass on to the StreamKeyReader ones, which do the work and need no real store. Extra
 * destinations that do not resolve are left out without a word, so one missing key does not stop
 * the stream.
 */
#include "libs/credentials/destinations.h"

#include "libs/credentials/secret_store.h"

std::string streamKeyNameFor(std::string_view platform) {
    if (platform.empty() || platform == "custom") return "stream-key";
    return "stream-key-" + std::string(platform);
}

namespace {

// The reader holds a reference, not a copy, so it must not outlive the store. Both callers use it
// within a single call.
StreamKeyReader readerOf(const SecretStore& credentials) {
    return [&credentials](const std::string& name) { return credentials.read(name); };
}

}  // namespace

Json resolveDestination(const Json& destination, const SecretStore& credentials, const DestinationRules& rules) {
    return resolveDestination(destination, readerOf(credentials), rules);
}

Json integrationStreamCommand(const std::string& url, const std::string& secret, const Json& options,
                              const SecretStore& credentials, const DestinationRules& rules) {
    return integrationStreamCommand(url, secret, options, readerOf(credentials), rules);
}

bool isAcceptableStreamKey(std::string_view key) {
    for (unsigned char c : key) {
        // The byte is read as unsigned so that UTF-8 bytes from 0x80 up pass; as a signed char
        // they would be negative and fall under the 0x20 test.
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#') return false;
    }
    return true;
}

Json resolveDestination(const Json& destination, const StreamKeyReader& readKey, const DestinationRules& rules) {
    std::string server = destination.get("server").asString();
    const std::string platform = destination.get("platform").asString();
    // An empty reader function counts as a missing key, so the result is null, not an exception.
    const auto key = readKey ? readKey(streamKeyNameFor(platform)) : std::nullopt;
    if (!key || key->empty()) return Json();
    if (!server.starts_with("rtmp://") && !server.starts_with("rtmps://")) return Json();
    while (!server.empty() && server.back() == '/') server.pop_back();
    // Runs after the trailing slashes are gone: a server ending in "/app/" has become "/app" and
    // is left alone, while one without it gains "/app" before the key follows.
    if (!rules.appIngestDomain.empty() && server.find(rules.appIngestDomain) != std::string::npos &&
        server.find("/app") == std::string::npos) {
        server += "/app";
    }
    Json out = Json::object();
    out.set("url", server + "/" + *key);
    out.set("secret", *key);
    return out;
}

Json integrationStreamCommand(const std::string& url, const std::string& secret, const Json& options,
                              const StreamKeyReader& readKey, const DestinationRules& rules) {
    Json urls = Json::array();
    Json first = Json::object();
    first.set("url", url);
    first.set("secret", secret);
    urls.push(std::move(first));
    for (const Json& extra : options.get("extra").items()) {
        Json resolved = resolveDestination(extra, readKey, rules);
        // An unresolved destination is null, not an object, and is skipped here.
        if (resolved.isObject()) urls.push(std::move(resolved));
    }
    Json command = Json::object();
    command.set("cmd", "stream.start");
    // "url" and "secret" below are set in both cases, so a lone destination is carried by them and
    // "urls" stays out.
    if (urls.size() >= 2) command.set("urls", std::move(urls));
    command.set("url", url);
    command.set("secret", secret);
    command.set("encoder", options.get("encoder"));
    command.set("kbps", options.get("kbps"));
    return command;
}
