/*
 * Writes finished NV12 pictures to their destination and finds and sets up the loopback device.
 * The stream sinks write to a descriptor they are given and do not close; the Y4M one first
 * converts each picture to planar I420. The device sink owns its device and has to be configured
 * before deliver(), because the agreed picture size is checked on each call. In all three sinks
 * deliver() returns false when a picture could not be written.
 */
#include "vcam/sinks.h"

#include "libs/common/log.h"
#include "libs/common/process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libyuv/convert.h>
#include <sys/ioctl.h>
#include <unistd.h>

bool Y4mSink::deliver(const uint8_t* nv12, int w, int h) {
    // The header states the size once for the whole stream, so later pictures must keep the size
    // of the first. The flag is set only after the write succeeded.
    if (!headerSent_) {
        char header[128];
        const int n = std::snprintf(header, sizeof header, "YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420mpeg2 XCOLORRANGE=LIMITED\n",
                                    w, h, fps_);
        if (!writeAll(fd_, header, static_cast<size_t>(n))) return false;
        headerSent_ = true;
    }
    const size_t luma = static_cast<size_t>(w) * h;
    // Marker and planes share one buffer and go out in one call: at 1280x720 that is 6 + 1382400
    // bytes. The buffer is a member, so its memory is reused from picture to picture.
    i420_.resize(6 + luma * 3 / 2);
    std::memcpy(i420_.data(), "FRAME\n", 6);
    uint8_t* y = i420_.data() + 6;
    uint8_t* u = y + luma;
    uint8_t* v = u + luma / 4;
    // Splits the interleaved chroma into two planes with rows of w / 2 bytes, each plane luma / 4
    // bytes long.
    libyuv::NV12ToI420(nv12, w, nv12 + luma, w, y, w, u, w / 2, v, w / 2, w, h);
    return writeAll(fd_, i420_.data(), i420_.size());
}

bool RawSink::deliver(const uint8_t* nv12, int w, int h) {
    // Nothing in the stream marks size or rate, so the reader has to know both beforehand.
    return writeAll(fd_, nv12, static_cast<size_t>(w) * h * 3 / 2);
}

namespace {

class NodeDevice final : public V4l2Device {
public:
    // Takes over the descriptor and closes it on destruction.
    explicit NodeDevice(int fd) : fd_(fd) {}
    ~NodeDevice() override { ::close(fd_); }
    int ioctl(unsigned long request, void* arg) override {
        int r;
        // A signal can interrupt the request before it completes, so it is repeated; other errors
        // go to the caller with errno intact.
        do r = ::ioctl(fd_, request, arg);
        while (r < 0 && errno == EINTR);
        return r;
    }
    ssize_t write(const void* data, size_t size) override { return ::write(fd_, data, size); }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<V4l2Device> openV4l2Device(const std::string& path, std::string* reason) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *reason = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<NodeDevice>(fd);
}

std::string findLoopbackDevice() {
    DIR* dir = opendir("/dev");
    if (!dir) return {};
    std::string named, anyLoopback;
    while (dirent* e = readdir(dir)) {
        if (std::strncmp(e->d_name, "video", 5) != 0) continue;
        const std::string path = std::string("/dev/") + e->d_name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        // Nodes that cannot be opened, for lack of permission for example, are passed over without
        // ending the search.
        if (fd < 0) continue;
        v4l2_capability cap{};
        if (::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            // strnlen stops at the end of the fixed-size field should it hold no zero byte.
            const std::string card(reinterpret_cast<const char*>(cap.card),
                                   strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
            const std::string driver(reinterpret_cast<const char*>(cap.driver),
                                     strnlen(reinterpret_cast<const char*>(cap.driver), sizeof cap.driver));
            // The scan goes on after a match by driver, because a node with the wanted card name
            // may still follow. readdir gives no sorted order, so among equals the first one
            // listed wins.
            if (card == kCameraCardName && named.empty()) named = path;
            if (driver == "v4l2 loopback" && anyLoopback.empty()) anyLoopback = path;
        }
        ::close(fd);
    }
    closedir(dir);
    return named.empty() ? anyLoopback : named;
}

bool V4l2Sink::configure(int width, int height, int fps, std::string* reason) {
    v4l2_capability cap{};
    if (device_->ioctl(VIDIOC_QUERYCAP, &cap) != 0) {
        *reason = std::string("VIDIOC_QUERYCAP failed: ") + std::strerror(errno);
        return false;
    }
    // capabilities describes the whole physical device, device_caps just this node. The latter is
    // valid only when the flag is set.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_OUTPUT)) {
        *reason = "the device takes no video output";
        return false;
    }
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    // A reference into fmt, so after VIDIOC_S_FMT it shows the values the driver wrote back.
    v4l2_pix_format& pix = fmt.fmt.pix;
    pix.width = static_cast<uint32_t>(width);
    pix.height = static_cast<uint32_t>(height);
    pix.pixelformat = V4L2_PIX_FMT_NV12;
    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline = static_cast<uint32_t>(width);
    pix.sizeimage = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 3 / 2;
    pix.colorspace = V4L2_COLORSPACE_REC709;
    pix.ycbcr_enc = V4L2_YCBCR_ENC_709;
    pix.quantization = V4L2_QUANTIZATION_LIM_RANGE;
    pix.xfer_func = V4L2_XFER_FUNC_709;
    if (device_->ioctl(VIDIOC_S_FMT, &fmt) != 0) {
        *reason = std::string("VIDIOC_S_FMT failed: ") + std::strerror(errno);
        return false;
    }
    // The driver answers with what it set; anything else than asked would
    // make every picture we write arrive garbled.
    if (pix.width != static_cast<uint32_t>(width) || pix.height != static_cast<uint32_t>(height) ||
        pix.pixelformat != V4L2_PIX_FMT_NV12 || (pix.bytesperline != 0 && pix.bytesperline != pix.width)) {
        // A pitch of 0 passes the test above, but padded rows do not: width 1270 with a pitch of
        // 1280 ends here.
        char buf[160];
        std::snprintf(buf, sizeof buf, "the device set %ux%u format %08x pitch %u instead of %dx%d NV12", pix.width,
                      pix.height, pix.pixelformat, pix.bytesperline, width, height);
        *reason = buf;
        return false;
    }
    // Set only once the format is accepted. Until then it is 0, and deliver() refuses every
    // picture of real size.
    frameBytes_ = static_cast<size_t>(width) * height * 3 / 2;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    // The interval is a fraction of a second, 1/30 for 30 fps.
    parm.parm.output.timeperframe.numerator = 1;
    parm.parm.output.timeperframe.denominator = static_cast<uint32_t>(fps);
    // Advisory: readers learn the rate from it; the pump paces itself.
    if (device_->ioctl(VIDIOC_S_PARM, &parm) != 0) logLine("vcam: VIDIOC_S_PARM failed: %s", std::strerror(errno));
    return true;
}

bool V4l2Sink::deliver(const uint8_t* nv12, int w, int h) {
    const size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
    if (bytes != frameBytes_) return false;
    for (;;) {
        const ssize_t n = device_->write(nv12, bytes);
        if (n == static_cast<ssize_t>(bytes)) return true;
        // Interrupted before anything was written, so the whole picture is sent again. A short
        // write counts as failure instead, as the remainder sent alone would not be a complete
        // picture.
        if (n < 0 && errno == EINTR) continue;
        logLine("vcam: writing to the device failed: %s", n < 0 ? std::strerror(errno) : "short write");
        return false;
    }
}
