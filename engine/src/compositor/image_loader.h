// Picture files decoded on a thread of their own: a 4K PNG costs 100 ms and
// more of decoding, several frames, so the render thread only asks for a
// picture and uploads it once it is decoded. One loader, owned by the
// compositor and reached through SourceServices; every "image" source
// shares an ImageLoadSlot with it.
#pragma once

#include "libs/media/image_decode.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// A finished load, handed from the loader's thread to the render thread.
struct ImageLoadResult {
    bool ok = false;
    std::string error;   // the user's text when not ok
    std::string detail;  // why not, or what was loaded (English, for the log)
    DecodedImage image;  // the pixels when ok
    double ms = 0;       // decoding time
};

// What one image source and the loader share; a load of a source that is
// gone meanwhile touches only this. `mutex` guards every field; a leaf
// lock, taken by the render thread under the scene's stateMutex and by the
// loader's thread, never together with the loader's own mutex.
class ImageLoadSlot {
private:
    friend class ImageLoader;
    std::mutex mutex;
    uint64_t wanted = 0;                // generation of the newest request
    std::optional<std::string> pending;  // the newest request's path, not started yet
    bool queued = false;                // in the loader's queue
    bool closed = false;                // the source is gone
    std::optional<ImageLoadResult> done;  // the finished load of `wanted`
};

class ImageLoader {
public:
    // Decodes a path; called on the loader's thread only.
    using DecodeFn = std::function<ImageLoadResult(const std::string& path)>;

    // Starts the thread. An empty function decodes with decodeImageFile
    // (tests give one they can hold back). Owner's thread.
    explicit ImageLoader(DecodeFn decode = {});
    // Finishes the load in hand, drops the requests still waiting, joins.
    // Owner's thread, after every source that used the loader is gone.
    ~ImageLoader();
    ImageLoader(const ImageLoader&) = delete;
    ImageLoader& operator=(const ImageLoader&) = delete;

    // Asks for a path's picture. A request of the slot that has not started
    // yet is replaced, and a picture finished for an older one is dropped.
    // Render thread, stateMutex held.
    void request(const std::shared_ptr<ImageLoadSlot>& slot, std::string path);
    // The newest request's result once it is finished. Render thread.
    std::optional<ImageLoadResult> take(ImageLoadSlot& slot);
    // The source is gone: its waiting request and finished result are
    // dropped, and a load in flight is thrown away when it ends.
    void close(ImageLoadSlot& slot);
    // Returns once nothing waits or is being decoded. Tests and tools.
    void waitIdle();

    // The decoding of the loader (and of sources without one).
    static ImageLoadResult decode(const std::string& path);

private:
    void run();

    const DecodeFn decode_;
    // mutex_ guards queue_, busy_ and stopping_. A leaf lock, never held
    // together with a slot's mutex.
    std::mutex mutex_;
    std::condition_variable wake_;  // work or stop, for the loader's thread
    std::condition_variable idle_;  // for waitIdle
    std::deque<std::shared_ptr<ImageLoadSlot>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: started once everything above exists
};
