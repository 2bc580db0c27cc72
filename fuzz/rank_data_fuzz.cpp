// libFuzzer target: the ranking data the UI sends ("rank.data", the "rank"
// object of "snapshot"), read from arbitrary bytes, and its colour texts.
//
// Reading keeps at most ten rows; every amount is shown as digits in groups
// of three with an optional leading "-"; colour texts never fail.
#include "libs/common/json.h"
#include "compositor/rank_widget.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "rank_data_fuzz: %s: %.400s\n", what, detail.c_str());
    std::abort();
}

void checkGrouped(const std::string& s) {
    size_t start = !s.empty() && s[0] == '-' ? 1 : 0;
    size_t digits = s.size() - start;
    if (digits % 4 == 0) fail("no digits or a dangling group", s);
    for (size_t i = start; i < s.size(); ++i) {
        bool comma = (s.size() - i) % 4 == 0;
        if (comma ? s[i] != ',' : (s[i] < '0' || s[i] > '9')) fail("badly grouped amount", s);
    }
    if (s == "-0") fail("negative zero", s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    parseRankColor(std::string(text));
    bool ok = false;
    Json value = Json::parse(text, &ok);
    if (!ok) return 0;
    RankData d = readRankData(value);
    if (d.rows.size() > 10) fail("more rows kept than shown", value.dump());
    for (const RankRow& row : d.rows) checkGrouped(formatGrouped(row.amount));
    return 0;
}
