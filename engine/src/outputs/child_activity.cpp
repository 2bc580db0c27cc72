/*
 * Tells a working child from a stuck one by counters read under /proc: waitWhileBusy compares
 * successive sums from childActivity and restarts its idle clock whenever they differ. The sum
 * mixes bytes with CPU ticks, so only a change in it has a meaning, not its size.
 */
#include "outputs/child_activity.h"

#include "libs/common/clock.h"

#include <cstdio>
#include <cstring>

uint64_t childActivity(pid_t pid) {
    uint64_t sum = 0;
    char path[64];
    // An mp4 index rewrite reads and writes the whole file without a word of
    // progress: the I/O counters see it.
    std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
    if (FILE* f = std::fopen(path, "r")) {
        char key[32];
        unsigned long long value;
        while (std::fscanf(f, "%31s %llu", key, &value) == 2)
            if (std::strcmp(key, "rchar:") == 0 || std::strcmp(key, "wchar:") == 0) sum += value;
        std::fclose(f);
    }
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    if (FILE* f = std::fopen(path, "r")) {
        char buf[1024];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        buf[n] = '\0';
        std::fclose(f);
        // After the name in parentheses: utime and stime are fields 14, 15.
        if (const char* p = std::strrchr(buf, ')')) {
            unsigned long long utime = 0, stime = 0;
            // p + 2 skips the parenthesis and the blank, landing on field 3; eleven skipped fields
            // (3 to 13) lead to utime.
            if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
                sum += utime + stime;
        }
    }
    return sum;
}

bool waitWhileBusy(pid_t pid, const std::function<bool(int ms)>& waitEnded, int idleMs) {
    uint64_t activity = childActivity(pid);
    int64_t lastChange = monotonicTicks();
    // This wait is also the sampling interval, so giving up can come about 250 ms later than
    // idleMs.
    while (!waitEnded(250)) {
        uint64_t now = childActivity(pid);
        if (now != activity) {
            activity = now;
            lastChange = monotonicTicks();
        } else if (monotonicTicks() - lastChange >= static_cast<int64_t>(idleMs) * 10000) {
            return false;
        }
    }
    return true;
}
