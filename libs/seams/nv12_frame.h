// NV12 pictures handed from the render thread to the encoder outputs, and
// the pool that recycles their buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One NV12 picture of the output size with packed rows: the luma plane, then
// the interleaved U,V plane. Read-only once handed out: every holder (the
// render thread's last picture, each output's queue and writer) shares it.
using Nv12Frame = std::shared_ptr<const std::vector<uint8_t>>;

// Buffers for NV12 pictures, reused once every holder has dropped them, so
// the steady path allocates nothing. A buffer is writable only while the
// pool holds the one reference to it (take hands out only such buffers).
// Owned and used by one thread (the render thread).
class Nv12FramePool {
public:
    explicit Nv12FramePool(size_t maxPooled = 12) : maxPooled_(maxPooled) {}

    // A buffer of `bytes` that nobody else holds. When all pooled buffers are
    // still held, a new one is made; beyond maxPooled it is not kept and is
    // freed when its last holder drops it.
    std::shared_ptr<std::vector<uint8_t>> take(size_t bytes);
    void clear() { pool_.clear(); }

private:
    size_t maxPooled_;
    std::vector<std::shared_ptr<std::vector<uint8_t>>> pool_;
};
