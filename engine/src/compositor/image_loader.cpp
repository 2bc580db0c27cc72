/*
 * A single worker thread decodes pictures for many slots. The queue holds slots, not paths: a
 * request leaves its path in the slot, and the worker picks it up when the slot's turn comes,
 * decodes with no lock held and leaves the result there for take().
 */
#include "compositor/image_loader.h"

#include "libs/common/clock.h"

#include <pthread.h>

ImageLoader::ImageLoader(DecodeFn decode)
    : decode_(decode ? std::move(decode) : DecodeFn(&ImageLoader::decode)), thread_([this] { run(); }) {}

ImageLoader::~ImageLoader() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

ImageLoadResult ImageLoader::decode(const std::string& path) {
    ImageLoadResult r;
    const int64_t start = monotonicTicks();
    r.ok = decodeImageFile(path, &r.image, &r.error, &r.detail);
    r.ms = ticksToMs(monotonicTicks() - start);
    return r;
}

void ImageLoader::request(const std::shared_ptr<ImageLoadSlot>& slot, std::string path) {
    bool enqueue;
    {
        std::lock_guard<std::mutex> lock(slot->mutex);
        ++slot->wanted;
        slot->pending = std::move(path);
        slot->done.reset();
        // A slot sits in the queue at most once; a newer path takes over the place already held.
        enqueue = !slot->queued;
        slot->queued = true;
    }
    if (!enqueue) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(slot);
    }
    wake_.notify_one();
}

std::optional<ImageLoadResult> ImageLoader::take(ImageLoadSlot& slot) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    std::optional<ImageLoadResult> r = std::move(slot.done);
    // Moving from an optional leaves it engaged, so without this reset the next take would return
    // a hollow result.
    slot.done.reset();
    return r;
}

void ImageLoader::close(ImageLoadSlot& slot) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.closed = true;
    slot.pending.reset();
    slot.done.reset();
}

void ImageLoader::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void ImageLoader::run() {
    pthread_setname_np(pthread_self(), "imageload");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Tested before the queue, so a stop abandons slots still waiting.
        if (stopping_) return;
        std::shared_ptr<ImageLoadSlot> slot = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so waitIdle cannot see an empty queue while this
        // load is in hand.
        busy_ = true;
        lock.unlock();

        std::optional<std::string> path;
        uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> slotLock(slot->mutex);
            // Cleared together with taking the path: a request made during the decoding queues the
            // slot again. With generation 1 decoding, it raises wanted to 2, so result 1 is
            // dropped and the second pass delivers.
            slot->queued = false;
            if (!slot->closed) {
                path = std::move(slot->pending);
                generation = slot->wanted;
            }
            slot->pending.reset();
        }
        if (path) {
            ImageLoadResult r = decode_(*path);
            std::lock_guard<std::mutex> slotLock(slot->mutex);
            // A newer request (or the source's end) makes this one moot.
            if (!slot->closed && slot->wanted == generation) slot->done = std::move(r);
        }
        // This may be the last reference; the slot and its pixels are then freed outside mutex_.
        slot.reset();

        lock.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}
