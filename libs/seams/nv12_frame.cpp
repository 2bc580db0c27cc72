/*
 * Reuses idle buffers by exact size, found by linear scan.
 */
#include "libs/seams/nv12_frame.h"

std::shared_ptr<std::vector<uint8_t>> Nv12FramePool::take(size_t bytes) {
    for (auto& f : pool_)
        if (f.use_count() == 1 && f->size() == bytes) return f;
    auto f = std::make_shared<std::vector<uint8_t>>(bytes);
    // Buffers of an old size keep their slot until clear.
    if (pool_.size() < maxPooled_) pool_.push_back(f);
    return f;
}
