/*
 * Builds a sink name from a profile key, byte by byte.
 */
#include "libs/seams/page_services.h"

std::string browserSinkName(const std::string& profileKey) {
    std::string name = "mivora_browser_";
    for (char c : profileKey) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        // A two-byte UTF-8 letter becomes two underscores.
        name += plain ? c : '_';
    }
    return name;
}
