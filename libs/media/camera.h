// Cameras: a V4L2 capture device opened through libavdevice, decoded
// (MJPEG, YUYV, ...) and converted to BGRA on a reader thread of its own
// (owned by the media reaper, thread_reaper.h) that keeps only the newest
// picture; the render thread takes it once per tick.
#pragma once

#include "libs/media/alert_player.h"  // VideoFrame

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One native mode a camera offers.
struct CameraMode {
    int width = 0;
    int height = 0;
    std::string inputFormat;  // libavdevice's name of its pixel format ("mjpeg", "yuyv422")
};

// The mode nearest to 1280 x 720 by |width - 1280| + |height - 720|; of
// modes at the same distance the first listed. -1 when there is none.
int chooseCameraMode(const std::vector<CameraMode>& modes);

// The capture-format modes of a V4L2 device (discrete frame sizes of its
// MJPEG and YUYV formats), in the driver's order.
std::vector<CameraMode> listCameraModes(int fd);

// Copies `height` rows of `width` BGRA pixels out of a buffer of `size`
// bytes into `out` (packed, top row first). Rows are `stride` bytes apart
// (0: width * 4); a negative stride means bottom-up rows, the buffer then
// beginning with the bottom row. False, leaving `out` alone, when the
// buffer is shorter than height * |stride| bytes or a row is wider than
// its stride.
bool copySampleToFrame(const uint8_t* data, size_t size, int width, int height, int stride, VideoFrame& out);

// The user's text of a failed open (Arabic, the code as avErrorCode writes
// it): refused access (EACCES, EPERM), the device, the reader (decoder), or
// the picture format.
enum class CameraStage { Device, Reader, Format };
std::string cameraOpenError(CameraStage stage, int code);

class Camera {
public:
    Camera();
    // Never blocks: the reader thread is asked to stop and ends, freeing
    // the device, on its own, and the media reaper joins it (a stuck device
    // read would otherwise freeze the render thread that drops the source).
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Opens the device at `id` (an absolute /dev path) in the mode nearest
    // 1280 x 720 and starts reading. With `allowTestSource`, an id
    // "lavfi:<filter graph>" opens a generated picture instead (the seam
    // of tests on machines without a camera). False with the user's text;
    // the caller then drops the object.
    bool open(const std::string& id, bool allowTestSource, std::string* error);
    // The newest picture not taken yet; false when none arrived since.
    bool takeFrame(VideoFrame& out);
    // The reader stopped: a read failed, or the device ended.
    bool ended() const;

    // What the reader thread shares with this object (camera.cpp).
    struct State;

private:
    std::shared_ptr<State> state_;
};
