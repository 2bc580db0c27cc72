#include "libs/common/log.h"

#include "libs/common/text.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace {
// Process-wide: standard error is one per process, and every thread's log
// lines go there whole.
std::mutex logMutex;
}

void logLine(const char* fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) text[0] = '\0';
    // One call, one line: control bytes from outside text (paths, names,
    // ffmpeg's messages) are shown, never obeyed.
    const std::string shown = escapeControlBytes(text);

    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    char line[2048 + 32];
    int len = std::snprintf(line, sizeof line, "%02d:%02d:%02d.%03d %s\n", local.tm_hour, local.tm_min,
                            local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000), shown.c_str());
    if (len < 0) return;
    if (len > static_cast<int>(sizeof line) - 1) len = sizeof line - 1;

    std::lock_guard<std::mutex> lock(logMutex);
    const char* p = line;
    while (len > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, static_cast<size_t>(len));
        if (w <= 0) break;  // a log that cannot be written is lost
        p += w;
        len -= static_cast<int>(w);
    }
}
