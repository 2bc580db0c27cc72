// Helpers shared by the end-to-end tests of recordings and streams.
#pragma once

#include "support/engine_process.h"

#include <dirent.h>
#include <fstream>
#include <string>

namespace outputs_e2e {

inline Json colourScene(const std::string& colour) {
    Json src = Json::object()
                   .set("id", "bg")
                   .set("type", "color")
                   .set("rect", Json::object().set("x", 0).set("y", 0).set("w", 1280).set("h", 720))
                   .set("config", Json::object().set("color", colour));
    Json list = Json::array();
    list.push(std::move(src));
    return Json::object().set("cmd", "scene.set").set("sources", std::move(list));
}

// The next event of that name whose "state" is the given one.
inline std::optional<Json> waitState(EngineProcess& e, const std::string& ev, const std::string& state, int timeoutMs) {
    return e.waitFor([&](const Json& j) { return j.get("ev").asString("") == ev && j.get("state").asString("") == state; },
                     timeoutMs);
}

// Every "state" of that event seen so far, in order.
inline std::vector<std::string> statesSeen(EngineProcess& e, const std::string& ev) {
    std::vector<std::string> out;
    for (const Json& j : e.history())
        if (j.get("ev").asString("") == ev) out.push_back(j.get("state").asString(""));
    return out;
}

// The engine's ffmpeg child, found through /proc (0 when none).
inline pid_t ffmpegChildOf(pid_t parent) {
    DIR* d = opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::string comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        int ppid = 0;
        char st;
        if (sscanf(stat.c_str() + close + 2, "%c %d", &st, &ppid) == 2 && ppid == parent && comm == "ffmpeg") {
            found = pid;
            break;
        }
    }
    closedir(d);
    return found;
}

// The ffmpeg whose command line names `path` (its output file), whoever its
// parent is now (0 when none): the engine also runs short ffmpeg probes.
inline pid_t ffmpegWritingTo(const std::string& path) {
    DIR* d = opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string first = cmdline.substr(0, cmdline.find('\0'));
        if (first.size() >= 6 && first.compare(first.size() - 6, 6, "ffmpeg") == 0 &&
            cmdline.find(std::string(1, '\0') + path + std::string(1, '\0')) != std::string::npos) {
            found = pid;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace outputs_e2e
