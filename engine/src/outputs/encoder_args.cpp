/*
 * Chooses ffmpeg options by exact encoder name; any other name gets libx264, the software encoder.
 * buildEncoderCommand puts hwDeviceArgs before the input and encoderArgs after it, so both must
 * agree on the encoder.
 */
#include "outputs/encoder_args.h"

std::vector<std::string> encoderArgs(const std::string& encoder, int kbps, int fps, bool stream) {
    const std::string b = std::to_string(kbps) + "k";
    // 64-bit products: the arguments hold whatever the caller passed.
    const std::string b2 = std::to_string(int64_t{kbps} * 2) + "k";
    // Counted in pictures: 60 fps gives 120, which is two seconds.
    const std::string g = std::to_string(int64_t{fps} * 2);
    // hwupload needs a device to upload to: the one hwDeviceArgs names "enc" for this same
    // encoder.
    if (encoder == "h264_nvenc")
        return {"-vf", "format=nv12,hwupload", "-c:v", "h264_nvenc", "-preset", "p4", "-tune", "hq", "-rc", "cbr",
                "-b:v", b, "-maxrate", b, "-bufsize", b2, "-g", g, "-bf", "2", "-profile:v", "high"};
    if (encoder == "h264_qsv")
        return {"-c:v", "h264_qsv", "-preset", "veryfast", "-b:v", b, "-maxrate", b, "-bufsize", b2, "-g", g};
    if (encoder == "h264_amf")
        return {"-c:v", "h264_amf", "-usage", "transcoding", "-quality", "speed", "-rc", "cbr",
                "-b:v", b, "-maxrate", b, "-bufsize", b2, "-g", g};
    // The one encoder whose options depend on stream.
    if (encoder == "h264_mf")
        return {"-c:v", "h264_mf", "-hw_encoding", "1", "-scenario", stream ? "live_streaming" : "camera_record",
                "-rate_control", "cbr", "-b:v", b, "-g", g};
    return {"-c:v", "libx264", "-preset", "veryfast", "-b:v", b, "-maxrate", b, "-bufsize", b2, "-g", g,
            "-pix_fmt", "yuv420p"};
}

std::vector<std::string> hwDeviceArgs(const std::string& encoder) {
    // The NVIDIA encoder takes its pictures from a device of its own; on this
    // platform that device is CUDA.
    if (encoder == "h264_nvenc") return {"-init_hw_device", "cuda=enc", "-filter_hw_device", "enc"};
    return {};
}
