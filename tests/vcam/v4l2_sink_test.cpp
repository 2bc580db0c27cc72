// The v4l2loopback sink's format negotiation against a fake device: the
// kernel module cannot be loaded where the tests run.
#include "vcam/sinks.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

// A fake output device: what the driver would answer, and what it was asked.
struct FakeDevice final : V4l2Device {
    // Reported in both capability fields by the QUERYCAP answer; a case overwrites it to pose as a
    // capture-only device.
    uint32_t caps = V4L2_CAP_VIDEO_OUTPUT;
    // What the "driver" changes in the format it is given.
    uint32_t forceFormat = 0, forceWidth = 0, forceStride = 0;
    bool failSetFormat = false;
    v4l2_format asked{};
    v4l2_streamparm parm{};
    // Owned by the test, not by the fake, because the fake itself is moved into the sink; the
    // vector must outlive it.
    std::vector<size_t>* writes;

    explicit FakeDevice(std::vector<size_t>* w) : writes(w) {}
    int ioctl(unsigned long request, void* arg) override {
        if (request == VIDIOC_QUERYCAP) {
            auto* c = static_cast<v4l2_capability*>(arg);
            // V4L2_CAP_DEVICE_CAPS marks device_caps as valid, so a caller finds the same bits
            // whichever of the two fields it reads.
            c->capabilities = caps | V4L2_CAP_DEVICE_CAPS;
            c->device_caps = caps;
            return 0;
        }
        if (request == VIDIOC_S_FMT) {
            auto* f = static_cast<v4l2_format*>(arg);
            // Copied before the overrides below, so it holds what the sink requested and not what
            // the fake answered.
            asked = *f;
            if (failSetFormat) {
                errno = EINVAL;
                return -1;
            }
            // Zero leaves the requested value alone. The call still returns 0 after a change, as a
            // real driver may adjust a format and report success, so the sink has to compare the
            // returned fields.
            if (forceFormat) f->fmt.pix.pixelformat = forceFormat;
            if (forceWidth) f->fmt.pix.width = forceWidth;
            if (forceStride) f->fmt.pix.bytesperline = forceStride;
            return 0;
        }
        if (request == VIDIOC_S_PARM) {
            parm = *static_cast<v4l2_streamparm*>(arg);
            return 0;
        }
        // Any other request fails with ENOTTY, the usual answer to an unsupported ioctl.
        errno = ENOTTY;
        return -1;
    }
    ssize_t write(const void*, size_t size) override {
        writes->push_back(size);
        return static_cast<ssize_t>(size);
    }
};

}  // namespace

TEST(V4l2Sink, NegotiatesPackedNv12AndRefusesWhatTheDeviceChanges) {
    struct Case {
        const char* what;
        void (*setUp)(FakeDevice&);
        bool ok;
    };
    const Case cases[] = {
        {"takes the format", [](FakeDevice&) {}, true},
        {"capture-only device", [](FakeDevice& d) { d.caps = V4L2_CAP_VIDEO_CAPTURE; }, false},
        {"format refused", [](FakeDevice& d) { d.failSetFormat = true; }, false},
        {"another pixel format", [](FakeDevice& d) { d.forceFormat = V4L2_PIX_FMT_YUYV; }, false},
        {"another size", [](FakeDevice& d) { d.forceWidth = 640; }, false},
        {"padded rows", [](FakeDevice& d) { d.forceStride = 1344; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<size_t> writes;
        auto device = std::make_unique<FakeDevice>(&writes);
        // Taken before the move empties the unique_ptr; it is valid only while the sink keeps the
        // device alive.
        FakeDevice* fake = device.get();
        c.setUp(*fake);
        V4l2Sink sink(std::move(device));
        std::string reason;
        EXPECT_EQ(sink.configure(1280, 720, 30, &reason), c.ok) << reason;
        if (!c.ok) {
            EXPECT_FALSE(reason.empty());
            continue;
        }
        const v4l2_pix_format& pix = fake->asked.fmt.pix;
        EXPECT_EQ(fake->asked.type, V4L2_BUF_TYPE_VIDEO_OUTPUT);
        EXPECT_EQ(pix.pixelformat, uint32_t(V4L2_PIX_FMT_NV12));
        EXPECT_EQ(pix.width, 1280u);
        EXPECT_EQ(pix.height, 720u);
        EXPECT_EQ(pix.bytesperline, 1280u);
        // Full-size luma plus half as much chroma: 921600 + 460800 = 1382400 bytes, with no row
        // padding.
        EXPECT_EQ(pix.sizeimage, 1280u * 720 * 3 / 2);
        EXPECT_EQ(pix.field, uint32_t(V4L2_FIELD_NONE));
        EXPECT_EQ(pix.quantization, uint32_t(V4L2_QUANTIZATION_LIM_RANGE));
        EXPECT_EQ(fake->parm.parm.output.timeperframe.denominator, 30u);
        std::vector<uint8_t> picture(1280 * 720 * 3 / 2);
        EXPECT_TRUE(sink.deliver(picture.data(), 1280, 720));
        EXPECT_FALSE(sink.deliver(picture.data(), 640, 360));  // not the negotiated size
        // Exactly one entry of 1382400 bytes shows that the accepted picture went out in a single
        // write and that the 640 x 360 one never reached the device.
        EXPECT_EQ(writes, std::vector<size_t>{picture.size()});
    }
}
