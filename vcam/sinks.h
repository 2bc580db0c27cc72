// Where the camera program's pictures go: a stream on a descriptor (YUV4MPEG2
// or raw NV12, for pipelines and tests) or a v4l2loopback output device.
#pragma once

#include "vcam/frame_pump.h"

#include <linux/videodev2.h>
#include <memory>
#include <string>
#include <sys/types.h>

// YUV4MPEG2 ("C420mpeg2", limited range) on a descriptor: the header before
// the first picture, then "FRAME" and the I420 planes per picture.
class Y4mSink final : public FrameSink {
public:
    Y4mSink(int fd, int fps) : fd_(fd), fps_(fps) {}
    bool deliver(const uint8_t* nv12, int width, int height) override;

private:
    int fd_;
    int fps_;
    bool headerSent_ = false;
    std::vector<uint8_t> i420_;
};

// Packed NV12 pictures back to back on a descriptor.
class RawSink final : public FrameSink {
public:
    explicit RawSink(int fd) : fd_(fd) {}
    bool deliver(const uint8_t* nv12, int width, int height) override;

private:
    int fd_;
};

// The calls the v4l2 sink makes on its device, so format negotiation can be
// tested without the kernel module.
class V4l2Device {
public:
    virtual ~V4l2Device() = default;
    virtual int ioctl(unsigned long request, void* arg) = 0;  // -1 with errno on failure
    virtual ssize_t write(const void* data, size_t size) = 0;
};
// A real device node; null with a reason when it cannot be opened.
std::unique_ptr<V4l2Device> openV4l2Device(const std::string& path, std::string* reason);
// The loopback device whose card name is "Mivora Studio Camera" (or any
// v4l2loopback device when none carries it); empty when there is none.
std::string findLoopbackDevice();

inline constexpr const char* kCameraCardName = "Mivora Studio Camera";

class V4l2Sink final : public FrameSink {
public:
    explicit V4l2Sink(std::unique_ptr<V4l2Device> device) : device_(std::move(device)) {}
    // Sets the output format (NV12, progressive, BT.709 limited, packed rows)
    // and the frame rate. False with a reason when the device is no video
    // output or does not take exactly this format.
    bool configure(int width, int height, int fps, std::string* reason);
    bool deliver(const uint8_t* nv12, int width, int height) override;

private:
    std::unique_ptr<V4l2Device> device_;
    size_t frameBytes_ = 0;
};
