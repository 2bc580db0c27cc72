/*
 * Finds a capture mode, opens the device through libav and turns its packets into BGRA pictures
 * for the render thread. Camera::open does the setup on the caller's thread and, as its last step,
 * passes readLoop to the media reaper's thread. From then on the two sides meet only in the shared
 * Camera::State: the loop stores each converted picture in `latest`, and takeFrame moves it out
 * under the same mutex. The destructor raises `stop`, which the loop tests before each read, while
 * `ended` tells the owner that no more pictures will be stored.
 */
#include "libs/media/camera.h"

#include "libs/common/log.h"
#include "libs/media/av_decode.h"
#include "libs/media/thread_reaper.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <mutex>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

// Keeps the best index so far, with -1 also marking that nothing was looked at yet, so the first
// mode is taken whatever its distance. For example, 1920x1080 scores 640 + 360 = 1000 and 640x480
// scores 640 + 240 = 880, so the smaller one wins; 1280x720 scores 0 and beats both.
int chooseCameraMode(const std::vector<CameraMode>& modes) {
    int best = -1;
    long bestDistance = 0;
    for (size_t i = 0; i < modes.size(); ++i) {
        long distance = std::labs(static_cast<long>(modes[i].width) - 1280) + std::labs(static_cast<long>(modes[i].height) - 720);
        if (best < 0 || distance < bestDistance) {
            best = static_cast<int>(i);
            bestDistance = distance;
        }
    }
    return best;
}

// Asks the driver by rising index until the ioctl refuses, which is how V4L2 signals the end of a
// list. The bounds of 64 formats and 256 sizes end the loops even if a driver never refuses. An
// empty result is valid and makes chooseCameraMode return -1.
std::vector<CameraMode> listCameraModes(int fd) {
    std::vector<CameraMode> modes;
    for (uint32_t f = 0; f < 64; ++f) {
        v4l2_fmtdesc desc{};
        desc.index = f;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (ioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) break;
        const char* name = desc.pixelformat == V4L2_PIX_FMT_MJPEG  ? "mjpeg"
                           : desc.pixelformat == V4L2_PIX_FMT_YUYV ? "yuyv422"
                                                                   : nullptr;
        // Formats other than these two are passed over, not treated as the end, since a usable one
        // may follow at a later index.
        if (!name) continue;
        for (uint32_t s = 0; s < 256; ++s) {
            v4l2_frmsizeenum size{};
            size.index = s;
            size.pixel_format = desc.pixelformat;
            if (ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                modes.push_back(CameraMode{static_cast<int>(size.discrete.width), static_cast<int>(size.discrete.height), name});
            } else {
                // A range: the size nearest 1280 x 720 within it.
                const v4l2_frmsize_stepwise& r = size.stepwise;
                // Clamps each side on its own: a range of 160 to 1920 gives 1280, while one that
                // stops at 640 gives 640. One entry stands for the whole range, so the size loop
                // ends after it.
                int w = static_cast<int>(std::min<uint32_t>(std::max<uint32_t>(1280, r.min_width), r.max_width));
                int h = static_cast<int>(std::min<uint32_t>(std::max<uint32_t>(720, r.min_height), r.max_height));
                modes.push_back(CameraMode{w, h, name});
                break;
            }
        }
    }
    return modes;
}

// Validates everything before the first write to `out`, then copies row by row so that padding
// between rows is dropped. With width 2 and stride 12, for example, 8 bytes are copied and the
// source moves on by 12.
bool copySampleToFrame(const uint8_t* data, size_t size, int width, int height, int stride, VideoFrame& out) {
    if (!data || width <= 0 || height <= 0 || width > 16384 || height > 16384) return false;
    const size_t row = static_cast<size_t>(width) * 4;
    const long step = stride == 0 ? static_cast<long>(row) : stride;
    const size_t absStep = static_cast<size_t>(std::labs(step));
    // Divides instead of multiplying height by stride, so the test cannot overflow. With 100 bytes
    // and a stride of 12, 100 / 12 = 8 whole rows are available, and a height of 9 is refused.
    if (absStep < row || size / absStep < static_cast<size_t>(height)) return false;
    out.pixels.resize(row * static_cast<size_t>(height));
    // Bottom-up rows: the picture's top row is the last one in memory.
    const uint8_t* src = step < 0 ? data + (static_cast<size_t>(height) - 1) * absStep : data;
    for (int y = 0; y < height; ++y) {
        std::memcpy(out.pixels.data() + static_cast<size_t>(y) * row, src, row);
        // Walks down in memory for bottom-up input. With height 3 and stride -8 the source starts
        // at offset 16, then goes to 8 and 0, while the output rows still fill from the top.
        src = step < 0 ? src - absStep : src + absStep;
    }
    out.width = width;
    out.height = height;
    out.stamp = 0;
    return true;
}

// Refused access is tested first, so it gives the permission text whatever the stage was. `code`
// is a negative libav error, which is why callers wrap errno values in AVERROR.
std::string cameraOpenError(CameraStage stage, int code) {
    if (code == AVERROR(EACCES) || code == AVERROR(EPERM))
        return "رفض ويندوز الوصول للكاميرا. فعّل إذن الكاميرا من إعدادات الخصوصية.";
    switch (stage) {
    case CameraStage::Device:
        return "تعذر فتح الكاميرا " + avErrorCode(code);
    case CameraStage::Reader:
        return "تعذر قراءة الكاميرا " + avErrorCode(code);
    case CameraStage::Format:
        break;
    }
    return "صيغة الكاميرا غير مدعومة " + avErrorCode(code);
}

// Shared by the Camera (render thread) and its reader thread; the last one
// frees it, and with it the device (the reaper's thread may outlive the
// Camera while a device read has not returned). `mutex` guards `latest` and `hasNew`.
struct Camera::State {
    AvVideoReader reader;  // used by the reader thread alone once it runs
    std::mutex mutex;
    VideoFrame latest;
    bool hasNew = false;
    // Set by the Camera's destructor and read by the loop; its address is also given to the input
    // when the device is opened.
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::string name;  // for the log
};

namespace {

// Takes its own shared_ptr, so the State and the device in it stay alive until this function
// returns, even when the Camera is already gone.
void readLoop(std::shared_ptr<Camera::State> s) {
    AvPacketPtr packet = makeAvPacket();
    AvVideoDecoder& decoder = s->reader.decoder();
    int failures = 0;
    while (!s->stop.load()) {
        int rc = s->reader.input().read(packet.get());
        if (rc == kAvAgain) {
            // Nothing to read yet: the short sleep keeps the loop from spinning, and going back to
            // the top tests `stop` again.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (rc < 0) {
            if (!s->stop.load()) logLine("camera: %s ended: %s", s->name.c_str(), avErrorText(rc).c_str());
            break;
        }
        if (packet->stream_index != decoder.stream()) continue;
        // `failures` counts refused packets since the last converted picture, not over the whole
        // run. The 101st without a good picture in between ends the loop.
        if (decoder.send(packet.get()) < 0) {
            // A damaged picture is skipped; a device that only sends them is lost.
            if (++failures > 100) break;
            continue;
        }
        // One packet may yield no picture or several, so the decoder is drained before the next
        // packet is sent.
        while (decoder.receive() == 0) {
            VideoFrame frame;
            const AVFrame* f = decoder.frame();
            bool ok = false;
            if (f->format == AV_PIX_FMT_BGRA || f->format == AV_PIX_FMT_BGR0) {
                // Already BGRA: copied as it lies (rows may run bottom-up).
                const int stride = f->linesize[0];
                // With a negative linesize, data[0] is the top row and the others lie below it in
                // memory, whereas copySampleToFrame expects the lowest address. For 720 rows at
                // -5120 the start is data[0] - 719 * 5120, and the copy then climbs back to
                // data[0].
                const uint8_t* start = stride < 0 ? f->data[0] + static_cast<long>(f->height - 1) * stride : f->data[0];
                ok = copySampleToFrame(start, static_cast<size_t>(std::abs(stride)) * f->height, f->width, f->height,
                                       stride, frame);
                // The fourth byte of BGR0 carries no meaning, so it is set to opaque before the
                // picture is used as BGRA.
                if (ok && f->format == AV_PIX_FMT_BGR0)
                    for (size_t i = 3; i < frame.pixels.size(); i += 4) frame.pixels[i] = 255;
            } else {
                ok = decoder.toBgra(frame.pixels, 0, 0, AlphaMode::Straight);
                frame.width = decoder.width();
                frame.height = decoder.height();
            }
            if (!ok) continue;
            failures = 0;
            // Locked only now, after decoding and conversion, so that takeFrame on the render
            // thread waits for no more than a move.
            std::lock_guard<std::mutex> lock(s->mutex);
            s->latest = std::move(frame);  // a picture not taken yet is replaced
            s->hasNew = true;
        }
    }
    // Reached on each way out of the loop: a stop request, a read error or too many refused
    // packets. It is set after the last picture was stored.
    s->ended = true;
}

}  // namespace

Camera::Camera() : state_(std::make_shared<State>()) {}

Camera::~Camera() { state_->stop = true; }

// Works through device, stream, pixel format, decoder and thread in that order, and the first
// failure writes its text and returns false. `error` must not be null, as it is written without a
// test.
bool Camera::open(const std::string& id, bool allowTestSource, std::string* error) {
    State& s = *state_;
    s.name = id;
    std::string format, device;
    std::vector<std::pair<std::string, std::string>> options;
    if (allowTestSource && id.rfind("lavfi:", 0) == 0) {
        format = "lavfi";
        device = id.substr(6);
    } else {
        // Only device nodes: a configured path never opens a file or an
        // address through the library.
        char resolved[PATH_MAX];
        // The prefix is tested again on the resolved path, because links and ".." can lead out of
        // /dev: "/dev/../etc/x" passes the first test and fails the last. A path that does not
        // exist fails in realpath and gets the same ENODEV text.
        if (id.rfind("/dev/", 0) != 0 || !realpath(id.c_str(), resolved) || std::strncmp(resolved, "/dev/", 5) != 0) {
            *error = cameraOpenError(CameraStage::Device, AVERROR(ENODEV));
            return false;
        }
        // This descriptor serves only to list the modes. It is closed before the library opens the
        // device by name for itself.
        int fd = ::open(id.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *error = cameraOpenError(CameraStage::Device, AVERROR(errno));
            return false;
        }
        std::vector<CameraMode> modes = listCameraModes(fd);
        ::close(fd);
        int chosen = chooseCameraMode(modes);
        // Without a listed mode no options are passed, and the size and format are left to the
        // library and the driver. Otherwise they read, for example, "1280x720" and "mjpeg".
        if (chosen >= 0) {
            options.emplace_back("video_size", std::to_string(modes[chosen].width) + "x" + std::to_string(modes[chosen].height));
            options.emplace_back("input_format", modes[chosen].inputFormat);
        }
        format = "video4linux2";
        device = id;
    }
    // `stop` lives in the State beside the reader, so the pointer stays valid while the reader
    // thread runs, even after the Camera is destroyed.
    int rc = s.reader.input().openDevice(format, device, options, &s.stop);
    if (rc < 0) {
        *error = cameraOpenError(CameraStage::Device, rc);
        return false;
    }
    const int stream = s.reader.input().bestStream(AvMediaKind::Video);
    if (stream < 0) {
        *error = cameraOpenError(CameraStage::Reader, AVERROR_STREAM_NOT_FOUND);
        return false;
    }
    const int pixelFormat = s.reader.input().get()->streams[stream]->codecpar->format;
    // An unknown format (AV_PIX_FMT_NONE) is let through, as it may only become known once
    // pictures are decoded. A known one that swscale cannot read is refused here, before a thread
    // is started.
    if (pixelFormat != AV_PIX_FMT_NONE && !sws_isSupportedInput(static_cast<AVPixelFormat>(pixelFormat))) {
        *error = cameraOpenError(CameraStage::Format, AVERROR_PATCHWELCOME);
        return false;
    }
    AvDecoderOptions decoderOptions;
    decoderOptions.threads = 1;
    decoderOptions.maxSide = 8192;
    rc = s.reader.decoder().open(s.reader.input(), stream, decoderOptions);
    if (rc < 0) {
        *error = cameraOpenError(CameraStage::Reader, rc);
        return false;
    }
    // The lambda holds its own share of the State. The reader belongs to that thread from here on,
    // so code added after this call must not touch s.reader.
    if (!mediaThreadReaper().run("camera", [s = state_] { readLoop(s); })) {
        *error = cameraOpenError(CameraStage::Reader, AVERROR(EAGAIN));
        return false;
    }
    logLine("camera: %s opened", id.c_str());
    return true;
}

bool Camera::takeFrame(VideoFrame& out) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->hasNew) return false;
    out = std::move(state_->latest);
    // A moved-from frame has unspecified contents, so it is replaced by a fresh one.
    state_->latest = VideoFrame{};
    state_->hasNew = false;
    return true;
}

// May already be true while the last picture is still waiting, so a final takeFrame can still
// succeed.
bool Camera::ended() const { return state_->ended.load(); }
