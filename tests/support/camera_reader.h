// The virtual devices' end-to-end fixtures: the real camera program read
// through its YUV4MPEG2 output, names kept apart per test process.
#pragma once

#include "libs/common/clock.h"
#include "libs/common/json.h"
#include "libs/common/process.h"
#include "support/engine_process.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vdev_e2e {

// A tag of this test process for both devices' names, so tests that run
// side by side never meet each other's blocks.
inline std::string processTag() { return "t" + std::to_string(getpid()); }

// The mivora-vcam child with its YUV4MPEG2 stream on a pipe.
class CameraReader {
public:
    // discard: the pictures go to /dev/null (a reader kept only for its requests).
    bool start(const std::vector<std::string>& args, const std::vector<std::string>& env, bool discard = false);
    ~CameraReader();
    // The stream header's width and height (after the first picture).
    bool readHeader(int timeoutMs);
    // The next picture as I420 planes; false at time-out or end.
    bool nextFrame(std::vector<uint8_t>* i420, int timeoutMs);
    // Reads pictures until one satisfies `match` (or the time runs out).
    template <class F>
    bool waitFrame(F&& match, int timeoutMs) {
        const int64_t deadline = monotonicTicks() + int64_t(timeoutMs) * 10000;
        std::vector<uint8_t> f;
        while (monotonicTicks() < deadline) {
            if (!nextFrame(&f, 2000)) return false;
            if (match(f)) return true;
        }
        return false;
    }
    // SIGTERM and the exit code (-1 when it had to be killed).
    int stop();
    std::string log();

    int width = 0, height = 0;

private:
    bool readExactly(uint8_t* out, size_t n, int64_t deadline);
    bool readLine(std::string* line, int64_t deadline);
    std::unique_ptr<ChildProcess> child_;
    std::string err_;
};

struct Yuv {
    int y, u, v;
};
Yuv sampleI420(const std::vector<uint8_t>& f, int w, int h, int x, int y);
bool near(const Yuv& got, const Yuv& want, int tolerance = 4);

// BT.709 limited range of the colours the tests compose.
inline constexpr Yuv kRed{63, 102, 240};
inline constexpr Yuv kBlue{32, 240, 118};
inline constexpr Yuv kBar{16, 128, 128};
inline constexpr Yuv kStandby{28, 135, 126};

// Left half red, right half blue on the 1280 x 720 canvas.
Json splitScene();

// Waits for "vcam.state" with `state` (other states before it are skipped
// but returned in *seen when given).
std::optional<Json> waitVcamState(EngineProcess& engine, const std::string& state, int timeoutMs,
                                  std::vector<std::string>* seen = nullptr);

}  // namespace vdev_e2e
