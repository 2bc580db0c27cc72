// Base64 (RFC 4648, standard alphabet, padded), as the DevTools protocol
// carries binary bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::string base64Encode(std::string_view bytes);
// nullopt for anything that is not canonical padded base64 (wrong length,
// a byte outside the alphabet, padding in the middle). Blanks are not
// skipped: the protocol never sends them.
std::optional<std::string> base64Decode(std::string_view text);
