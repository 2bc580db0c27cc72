// Stream destinations of the UI ({"server", "platform"}) turned into the
// engine's push addresses with the stream key kept in the user's credentials.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/common/json.h"

class SecretStore;

struct DestinationRules {
    // Ingest servers of this domain take the key under "/app"; "/app" is
    // added when the server lacks it. Empty: no such rule.
    std::string appIngestDomain;
};

// Reads a stored stream key by its credential name; nullopt when missing.
using StreamKeyReader = std::function<std::optional<std::string>(const std::string& name)>;

// {"url": server + "/" + key, "secret": key}, or null when the platform's
// key is missing or empty or the server is not rtmp:// or rtmps://.
Json resolveDestination(const Json& destination, const SecretStore& credentials, const DestinationRules& rules);
Json resolveDestination(const Json& destination, const StreamKeyReader& readKey, const DestinationRules& rules);

// The credential that holds a platform's key: "stream-key" for "custom" or
// no platform, else "stream-key-" + platform.
std::string streamKeyNameFor(std::string_view platform);

// The "stream.start" of a stream that an integration started at `url` with
// `secret`, plus the options' "extra" destinations that resolve, with the
// options' "encoder" and "kbps" (null when absent). "urls" appears only
// with two or more destinations, the integration's first.
Json integrationStreamCommand(const std::string& url, const std::string& secret, const Json& options,
                              const SecretStore& credentials, const DestinationRules& rules);
Json integrationStreamCommand(const std::string& url, const std::string& secret, const Json& options,
                              const StreamKeyReader& readKey, const DestinationRules& rules);

// Whether a stream key may be stored: it becomes the last path segment of
// the push address as it is, so "/", "?", "#", blanks and control bytes
// (which would change the address or the command line around it) are
// refused. The empty key is accepted (it clears the platform).
bool isAcceptableStreamKey(std::string_view key);
