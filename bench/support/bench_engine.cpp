/*
 * Drives an engine process over pipes and reads CPU times from /proc. Commands go out as one line
 * of JSON each; output gathers in pending_, where waitFor splits it at line feeds and tests each
 * line, for start and request alike. Lines that do not match are dropped, so waits must follow the
 * order in which the engine prints. start must have made the child before send or a wait. For CPU
 * use, two threadsCpu readings go through threadsDelta, whose result byThreadGroup can sum.
 */
#include "bench_engine.h"

#include "libs/common/clock.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <poll.h>
#include <unistd.h>

namespace {

// One read of at most 4096 bytes, enough for the short /proc files used here. A file that cannot
// be opened gives an empty string, which callers take as no data.
std::string readSmallFile(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n = std::fread(buf, 1, sizeof buf, f);
        text.assign(buf, n);
        std::fclose(f);
    }
    return text;
}

// utime+stime and cutime+cstime in clock ticks from a stat line (the name
// in parentheses may hold blanks and parentheses: fields follow the last
// one).
bool statTimes(const std::string& stat, unsigned long long& own, long long& children) {
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    unsigned long long ut = 0, st = 0;
    long long cut = 0, cst = 0;
    // The +2 steps over the parenthesis and the blank after it. Eleven fields are then skipped,
    // from the state letter on, so the four conversions land on fields 14 to 17 of the line.
    if (std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &ut,
                    &st, &cut, &cst) != 4)
        return false;
    own = ut + st;
    children = cut + cst;
    return true;
}

}  // namespace

// A process that is gone gives an empty list and leaves *nanoseconds as the caller set it.
std::vector<ThreadCpu> threadsCpu(pid_t pid, bool* nanoseconds) {
    std::vector<ThreadCpu> out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task/";
    DIR* d = opendir(base.c_str());
    if (!d) return out;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    bool allNs = true;
    while (dirent* e = readdir(d)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        const std::string dir = base + e->d_name;
        ThreadCpu t;
        t.tid = static_cast<pid_t>(std::atoi(e->d_name));
        t.name = readSmallFile(dir + "/comm");
        while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
        const std::string sched = readSmallFile(dir + "/schedstat");
        unsigned long long ns = 0;
        if (!sched.empty() && std::sscanf(sched.c_str(), "%llu", &ns) == 1) {
            t.seconds = static_cast<double>(ns) / 1e9;
        } else {
            // One thread without schedstat is enough to clear the flag for the whole reading,
            // since its time has only tick resolution.
            allNs = false;
            unsigned long long own = 0;
            long long children = 0;
            // A thread can end between the directory listing and this read; it is then left out.
            if (!statTimes(readSmallFile(dir + "/stat"), own, children)) continue;
            t.seconds = static_cast<double>(own) / hz;
        }
        out.push_back(std::move(t));
    }
    closedir(d);
    if (nanoseconds) *nanoseconds = allNs && !out.empty();
    return out;
}

std::vector<ThreadCpu> threadsDelta(const std::vector<ThreadCpu>& before, const std::vector<ThreadCpu>& after) {
    std::vector<ThreadCpu> out;
    for (const ThreadCpu& a : after) {
        ThreadCpu d = a;
        for (const ThreadCpu& b : before)
            if (b.tid == a.tid) d.seconds = a.seconds - b.seconds;
        out.push_back(std::move(d));
    }
    return out;
}

std::map<std::string, double> byThreadGroup(const std::vector<ThreadCpu>& delta) {
    std::map<std::string, double> groups;
    for (const ThreadCpu& t : delta) {
        // Only digits after the last dash are replaced: "pool-a-12" becomes "pool-a-*", while
        // "pool-a" and "pool-" keep their names.
        std::string name = t.name;
        const size_t dash = name.rfind('-');
        if (dash != std::string::npos && dash + 1 < name.size() &&
            name.find_first_not_of("0123456789", dash + 1) == std::string::npos)
            name = name.substr(0, dash) + "-*";
        groups[name] += t.seconds;
    }
    return groups;
}

void processCpu(pid_t pid, double& own, double& children) {
    own = children = 0;
    unsigned long long o = 0;
    long long c = 0;
    if (!statTimes(readSmallFile("/proc/" + std::to_string(pid) + "/stat"), o, c)) return;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    own = static_cast<double>(o) / hz;
    children = static_cast<double>(c) / hz;
}

BenchDir::BenchDir() {
    char name[] = "/tmp/mivora-bench-XXXXXX";
    // If no folder can be made, path_ stays empty and the destructor removes nothing.
    if (mkdtemp(name)) path_ = name;
}

BenchDir::~BenchDir() {
    if (path_.empty()) return;
    // FTW_DEPTH visits the contents before their folder, which remove() can delete only when
    // empty. FTW_PHYS keeps the walk from following symbolic links out of the folder. 16 limits
    // the descriptors held open.
    nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return std::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

BenchEngine::~BenchEngine() {
    if (child_ && !child_->exited()) quit();
}

bool BenchEngine::start(const std::string& dataDir, std::string* why, const std::vector<std::string>& env) {
    SpawnOptions o;
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    o.err = Stdio::Null;
    o.env = {"MIVORA_STUDIO_DATA=" + dataDir};
    o.env.insert(o.env.end(), env.begin(), env.end());
    // Another build can be measured against this one (before and after).
    const char* other = std::getenv("MIVORA_BENCH_ENGINE");
    const std::string program = other && other[0] == '/' ? other : MIVORA_ENGINE_PATH;
    child_ = ChildProcess::spawn({program}, o, why);
    if (!child_) return false;
    if (!waitFor("\"ev\":\"ready\"", 60000)) {
        if (why) *why = "no \"ready\" from the engine";
        return false;
    }
    if (!waitFor("\"ev\":\"encoders\"", 60000)) {
        if (why) *why = "no \"encoders\" from the engine";
        return false;
    }
    return true;
}

void BenchEngine::send(const Json& cmd) {
    const std::string line = cmd.dump() + "\n";
    writeAll(child_->stdinFd(), line.data(), line.size());
}

// False means end of output or a failed read. True also covers a time-out without new bytes, so
// callers must check their own deadline.
bool BenchEngine::readSome(int timeoutMs) {
    pollfd p{child_->stdoutFd(), POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return true;
    char buf[65536];
    const ssize_t got = read(child_->stdoutFd(), buf, sizeof buf);
    if (got <= 0) return false;
    pending_.append(buf, static_cast<size_t>(got));
    return true;
}

std::optional<Json> BenchEngine::waitFor(const std::string& text, int timeoutMs) {
    return waitFor([&](const std::string& line) { return line.find(text) != std::string::npos; }, timeoutMs);
}

// Ticks are 100 ns, hence 10000 per millisecond. Lines already buffered are tested before the
// deadline is, and bytes after the matching line stay in pending_ for the next call.
std::optional<Json> BenchEngine::waitFor(const std::function<bool(const std::string&)>& match, int timeoutMs) {
    const int64_t deadline = monotonicTicks() + static_cast<int64_t>(timeoutMs) * 10000;
    for (;;) {
        size_t lf;
        while ((lf = pending_.find('\n')) != std::string::npos) {
            const std::string line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            if (match(line)) return Json::parse(line);
        }
        const int64_t left = deadline - monotonicTicks();
        if (left <= 0) return std::nullopt;
        // The +1 rounds up, so less than a millisecond left does not become a zero time-out and a
        // busy loop: 25000 ticks give 3 ms.
        if (!readSome(static_cast<int>(left / 10000) + 1)) return std::nullopt;
    }
}

std::optional<Json> BenchEngine::request(Json cmd, int timeoutMs) {
    const int id = nextId_++;
    const std::string name = cmd.get("cmd").asString("");
    cmd.set("id", id);
    send(cmd);
    return waitFor(
        [&](const std::string& line) {
            // A cheap text test that spares parsing the other lines.
            if (line.find("\"reply\"") == std::string::npos) return false;
            const Json j = Json::parse(line);
            // The id is new for each request, so a late reply to one that timed out is not taken
            // for this one.
            return j.get("cmd").asString("") == name && j.get("id").asInt(-1) == id;
        },
        timeoutMs);
}

void BenchEngine::quit() {
    if (!child_) return;
    send(Json::object().set("cmd", "quit"));
    child_->closeStdin();
    // Drain the output so the engine never blocks on a full pipe while it ends.
    const int64_t deadline = monotonicTicks() + 30 * 10000000LL;
    // Once the output has ended there is nothing left to drain, so the wait moves to the process
    // itself.
    while (!child_->wait(0) && monotonicTicks() < deadline)
        if (!readSome(100)) child_->wait(30000);
    if (!child_->exited()) child_->kill();
}

Json benchSources(int count, int w, int h) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        Json s = Json::object().set("id", "s" + std::to_string(i));
        if (i == 0) {
            s.set("type", "color")
                .set("rect", Json::object().set("x", 0).set("y", 0).set("w", w).set("h", h))
                .set("config", Json::object().set("color", "#203040"));
        } else {
            // Three columns, filled row by row, with a small margin. On 1280x720, source 4 is in
            // column 1, row 1: x = 426 + 42 = 468, y = 360 + 36 = 396.
            const int x = (i % 3) * w / 3 + w / 30, y = (i / 3) * h / 2 + h / 20;
            Json rect = Json::object().set("x", x).set("y", y).set("w", w / 4).set("h", h / 4);
            if (i % 2 == 1)
                s.set("type", "text")
                    .set("rect", Json::object().set("x", x).set("y", y).set("w", 0).set("h", 0))
                    .set("config", Json::object()
                                       .set("text", "Mivora " + std::to_string(i) + " استوديو")
                                       .set("size", 48)
                                       .set("color", "#ffffff"));
            else
                s.set("type", "color").set("rect", rect).set("config", Json::object().set("color", "#c04020"));
        }
        list.push(std::move(s));
    }
    return list;
}

double benchSeconds(const char* variable, double fallback) {
    const char* v = std::getenv(variable);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const double s = std::strtod(v, &end);
    // Text without a leading number, or a value outside 1 to 600, gives the fallback: "0.5" does,
    // while "30s" is read as 30.
    return end != v && s >= 1 && s <= 600 ? s : fallback;
}
