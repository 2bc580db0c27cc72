// libFuzzer target: CommandReader on arbitrary bytes.
//
// The bytes are routed twice through a small table (two reader rows, one of
// them "quit", which clears the running flag, and one render row; no worker
// row, whose threads would make runs differ): once by run() on a socket whose
// reads return the input in pieces, once line by line through dispatchLine.
// Both must route the same commands in the same order, whatever the pieces:
// a line feed split from its line, CR, lines over the cap (half the runs use
// a cap of a few hundred bytes so short input reaches it), a last line
// without LF, a stop in the middle. Piece sizes and the cap come from a hash
// of the input, so every run of one input is the same.
//
// The reader logs every bad line on standard error: scripts/fuzz runs this
// target with -close_fd_mask=2 (libFuzzer and sanitizer reports still show).
#include "core/command_queue.h"
#include "core/command_reader.h"
#include "core/command_workers.h"
#include "core/command_table.h"
#include "core/events.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Standard error as it was before libFuzzer closed it.
int reportFd = STDERR_FILENO;

[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    dprintf(reportFd, "command_reader_fuzz: %s\n", text);
    std::abort();
}

struct NullSink final : EventSink {
    void emit(const Json&) override {}
};

// What one pass routed: reader rows as they ran, then the render rows in
// the order the queue ran them.
struct Pass {
    std::vector<std::string> routed;
    std::atomic<bool> running{true};
};
Pass* pass = nullptr;

const CommandTable& table() {
    static const CommandTable t({
        {"hello", RunsOn::Reader, [](const Json& c) { pass->routed.push_back("hello " + c.dump()); }},
        {"quit", RunsOn::Reader,
         [](const Json& c) {
             pass->routed.push_back("quit " + c.dump());
             pass->running = false;
         }},
        {"scene.set", RunsOn::Render, [](const Json& c) { pass->routed.push_back("scene.set " + c.dump()); }},
    });
    return t;
}

uint64_t hashBytes(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

uint64_t nextRandom(uint64_t& state) {  // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The input as documented: split at LF, lines over the cap dropped, a last
// line without LF still handled, nothing after a stop.
std::vector<std::string> routeLineByLine(std::string_view input, size_t cap) {
    Pass p;
    pass = &p;
    CommandQueue queue;
    NullSink sink;
    CommandWorkers workers;
    CommandReader reader(table(), queue, workers, sink, cap);
    size_t start = 0;
    while (p.running.load() && start < input.size()) {
        size_t lf = input.find('\n', start);
        size_t end = lf == std::string_view::npos ? input.size() : lf;
        if (end - start <= cap) reader.dispatchLine(input.substr(start, end - start));
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    queue.runAll();
    pass = nullptr;
    return std::move(p.routed);
}

// Each piece is one datagram, so each read() of the reader returns exactly
// one piece. At most 64 pieces, and none over the reader's 64 KiB read, so
// the whole input fits the socket before the reader starts.
std::vector<std::string> routeByRun(std::string_view input, size_t cap, uint64_t seed) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair: %s", strerror(errno));
    int sndbuf = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);

    static const size_t kLargestPieces[] = {1, 2, 7, 64, 1000, 65536};
    size_t largest = kLargestPieces[nextRandom(seed) % std::size(kLargestPieces)];
    size_t smallest = (input.size() + 63) / 64;
    size_t at = 0;
    while (at < input.size()) {
        size_t n = 1 + nextRandom(seed) % largest;
        n = std::min({std::max(n, smallest), input.size() - at, size_t{65536}});
        ssize_t sent = send(sv[0], input.data() + at, n, MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(n)) fail("piece of %zu bytes not sent: %s", n, strerror(errno));
        at += n;
    }
    close(sv[0]);

    Pass p;
    pass = &p;
    CommandQueue queue;
    NullSink sink;
    CommandWorkers workers;
    CommandReader(table(), queue, workers, sink, cap).run(sv[1], p.running);
    close(sv[1]);
    queue.runAll();
    pass = nullptr;
    return std::move(p.routed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Runs before libFuzzer applies -close_fd_mask.
    int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) reportFd = fd;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    uint64_t seed = hashBytes(data, size);
    size_t cap = (seed & 1) ? CommandReader::kMaxLine : 1 + (seed >> 1) % 400;

    std::vector<std::string> expected = routeLineByLine(input, cap);
    std::vector<std::string> got = routeByRun(input, cap, seed);
    if (got != expected) {
        size_t i = 0;
        while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
        fail("run() routed %zu commands, line by line %zu (cap %zu); first difference at %zu:\n  run:  %.300s\n"
             "  line: %.300s",
             got.size(), expected.size(), cap, i, i < got.size() ? got[i].c_str() : "(none)",
             i < expected.size() ? expected[i].c_str() : "(none)");
    }
    return 0;
}
