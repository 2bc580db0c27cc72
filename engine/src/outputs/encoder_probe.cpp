/*
 * Tests each encoder in a fixed table by having ffmpeg encode one second of generated black video
 * (30 frames at 30 per second) and discard the result. An encoder counts as available only if that
 * run succeeds, whatever ffmpeg lists as built in.
 */
#include "outputs/encoder_probe.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/common/process.h"
#include "outputs/encoder_args.h"

#include <sys/stat.h>
#include <unistd.h>

Json probeEncoders() {
    struct Known {
        const char* id;
        const char* label;
    };
    static const Known kEncoders[] = {
        {"h264_nvenc", "NVIDIA NVENC (عتادي)"},
        {"h264_qsv", "Intel Quick Sync (عتادي)"},
        {"h264_amf", "AMD AMF (عتادي)"},
        {"h264_mf", "Media Foundation H.264 (عتادي عبر ويندوز)"},
        {"libx264", "x264 (برمجي، أبطأ)"},
    };
    const std::string ffmpeg = findFfmpeg();
    Json list = Json::array();
    for (const Known& e : kEncoders) {
        // ffmpeg applies options to the next file named, so the order matters: device options come
        // before the input, encoder options between the input and the null output.
        std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error"};
        for (auto& a : hwDeviceArgs(e.id)) argv.push_back(a);
        for (const char* a : {"-f", "lavfi", "-i", "color=c=black:s=1280x720:r=30,format=nv12", "-frames:v", "30"})
            argv.push_back(a);
        for (auto& a : encoderArgs(e.id, 3000, 30, false)) argv.push_back(a);
        for (const char* a : {"-f", "null", "-"}) argv.push_back(a);

        int64_t start = monotonicTicks();
        RunResult r = runProcess(argv, 12000, false);
        bool available = r.started && !r.timedOut && r.exitCode == 0;
        double ms = ticksToMs(monotonicTicks() - start);
        // Failed encoders are listed too, with available false; their probeMs is the time the
        // failure took.
        list.push(Json::object()
                      .set("id", e.id)
                      .set("label", e.label)
                      .set("available", available)
                      .set("probeMs", ms)
                      .set("hardware", std::string(e.id) != "libx264"));
        logLine("encoder probe %s: %s (%.0f ms)", e.id, available ? "ok" : "unavailable", ticksToMs(monotonicTicks() - start));
    }
    return list;
}
