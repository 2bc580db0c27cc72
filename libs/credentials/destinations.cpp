#include "libs/credentials/destinations.h"

#include "libs/credentials/secret_store.h"

std::string streamKeyNameFor(std::string_view platform) {
    if (platform.empty() || platform == "custom") return "stream-key";
    return "stream-key-" + std::string(platform);
}

Json resolveDestination(const Json& destination, const SecretStore& credentials, const DestinationRules& rules) {
    std::string server = destination.get("server").asString();
    const std::string platform = destination.get("platform").asString();
    const auto key = credentials.read(streamKeyNameFor(platform));
    if (!key || key->empty()) return Json();
    if (!server.starts_with("rtmp://") && !server.starts_with("rtmps://")) return Json();
    while (!server.empty() && server.back() == '/') server.pop_back();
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
                              const SecretStore& credentials, const DestinationRules& rules) {
    Json urls = Json::array();
    Json first = Json::object();
    first.set("url", url);
    first.set("secret", secret);
    urls.push(std::move(first));
    for (const Json& extra : options.get("extra").items()) {
        Json resolved = resolveDestination(extra, credentials, rules);
        if (resolved.isObject()) urls.push(std::move(resolved));
    }
    Json command = Json::object();
    command.set("cmd", "stream.start");
    if (urls.size() >= 2) command.set("urls", std::move(urls));
    command.set("url", url);
    command.set("secret", secret);
    command.set("encoder", options.get("encoder"));
    command.set("kbps", options.get("kbps"));
    return command;
}
