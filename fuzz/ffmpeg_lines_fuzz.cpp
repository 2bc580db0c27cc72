// libFuzzer target: what an ffmpeg child writes on its output, as an output's
// progress reader takes it apart.
//
// The bytes are split into lines (half the runs with a short line cap), and
// each line goes through the progress parser and the failure-line picker.
// Checked: a progress line is exactly key "=" value with a short plain key;
// an error text is the line's own words, at most behind "[component] "; the
// picked failure is always the text of one of the lines pushed.
#include "outputs/progress_line.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

int reportFd = STDERR_FILENO;

[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    dprintf(reportFd, "ffmpeg_lines_fuzz: %s\n", text);
    std::abort();
}

bool ownWords(std::string_view line, std::string_view text) {
    if (line.find(text) != std::string_view::npos) return true;
    if (text.empty() || text[0] != '[') return false;
    size_t close = text.find("] ");
    return close != std::string_view::npos && line.find(text.substr(close + 2)) != std::string_view::npos &&
           line.find(text.substr(1, close - 1)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) reportFd = fd;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t cap = size > 0 && (data[0] & 1) ? 16384 : 1 + (size > 1 ? data[1] : 0);
    LineSplitter splitter(ffmpegOutputLines(cap));
    FailureLine failure;
    std::set<std::string> errorTexts;
    std::string key, value, text;
    splitter.feed(reinterpret_cast<const char*>(data), size, [&](const std::string& line) {
        if (line.empty() || line.size() > cap) fail("a line of %zu bytes with a cap of %zu", line.size(), cap);
        if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) fail("a line break kept");
        if (parseProgressLine(line, key, value)) {
            if (key.empty() || key.size() > 23 || key + "=" + value != line) fail("progress line split wrongly");
            (void)positiveDecimal(value);
        }
        bool generic = false;
        if (ffmpegErrorText(line, text, generic)) {
            if (text.empty() || !ownWords(line, text)) fail("error text not from its line: %.200s", text.c_str());
            errorTexts.insert(text);
        }
        failure.push(line);
        if (!failure.text().empty() && !errorTexts.count(failure.text()))
            fail("picked a text no line had: %.200s", failure.text().c_str());
    });
    return 0;
}
