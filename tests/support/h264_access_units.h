// Splits a raw H.264 Annex-B stream into access units, for tests and
// benchmarks that feed real encoder output to the transport-stream packager.
// The stream must carry access-unit delimiters (x264 "aud=1"): each unit runs
// from one delimiter NAL (type 9) to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct H264AccessUnit {
    size_t offset = 0;
    size_t size = 0;
};

// Position of the next start code (00 00 01) at or after `from`, or the
// stream's size when there is none.
inline size_t findStartCode(std::string_view s, size_t from) {
    for (size_t i = from; i + 3 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
    return s.size();
}

// Units in stream order; empty when the stream has no delimiter or bytes
// come before the first one (a stream this splitter does not understand).
// A four-byte start code (00 00 00 01) belongs to the unit it opens.
inline std::vector<H264AccessUnit> splitAccessUnits(std::string_view s) {
    std::vector<H264AccessUnit> units;
    size_t open = s.size();  // start of the unit being collected
    for (size_t at = findStartCode(s, 0); at < s.size(); at = findStartCode(s, at + 3)) {
        if (at + 3 >= s.size()) break;  // a start code with no NAL header
        if ((static_cast<uint8_t>(s[at + 3]) & 0x1F) != 9) continue;
        size_t begin = (at > 0 && s[at - 1] == 0) ? at - 1 : at;
        if (open == s.size()) {
            if (begin != 0) return {};
        } else {
            units.push_back({open, begin - open});
        }
        open = begin;
    }
    if (open != s.size()) units.push_back({open, s.size() - open});
    return units;
}
