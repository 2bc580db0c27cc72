// libFuzzer target: the shell's cutting of the engine's output into lines.
//
// The bytes are fed in pieces whose sizes the input's first byte chooses.
// Every line handed on is non-empty, holds no LF, stays within the limit,
// and the lines are exactly the non-empty LF-ended lines of the input that
// fit the limit, in order.
#include "shell/engine_bridge.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    constexpr size_t kMax = 100;

    std::vector<std::string> got;
    LineSplitter splitter(engineOutputLines(kMax));
    for (size_t i = 0; i < input.size(); i += piece)
        splitter.feed(input.data() + i, std::min(piece, input.size() - i), [&](std::string&& l) { got.push_back(l); });

    std::vector<std::string> want;
    size_t start = 0, lf;
    while ((lf = input.find('\n', start)) != std::string::npos) {
        std::string line = input.substr(start, lf - start);
        if (!line.empty() && line.size() <= kMax) want.push_back(line);
        start = lf + 1;
    }
    if (got != want) {
        std::fprintf(stderr, "engine_lines_fuzz: %zu lines handed on, %zu expected\n", got.size(), want.size());
        std::abort();
    }
    return 0;
}
