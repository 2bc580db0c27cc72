// Text pictures painted on a thread of their own: a large title costs tens
// of milliseconds of Cairo work, more than a frame, so the render thread
// only asks for a picture and uploads it once it is finished. One painter,
// owned by the compositor and reached through SourceServices; every text
// source shares a TextPaintSlot with it.
#pragma once

#include "compositor/text_paint.h"
#include "compositor/text_style.h"
#include "libs/common/failure.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A finished paint, handed from the painter's thread to the render thread.
struct TextPicture {
    uint64_t generation = 0;  // of the request it answers
    Result<> painted;         // or why not (English reason, for the log)
    std::unique_ptr<TextureCanvas> canvas;  // the pixels when painted; handed back through TextPainter::recycle
};

// What one text source and the painter share. Held by the source's
// producer and, while a request waits or is painted, by the painter; a
// paint of a source that is gone meanwhile touches only this.
// `mutex` guards every field. It is a leaf lock: taken by the render thread
// under the scene's stateMutex and by the painter's thread, never together
// with the painter's own mutex.
class TextPaintSlot {
private:
    friend class TextPainter;
    std::mutex mutex;
    uint64_t wanted = 0;               // generation of the newest request
    std::optional<TextStyle> pending;  // the newest request, not started yet
    std::function<Result<>(TextureCanvas&)> pendingJob;  // or a painting of another kind
    bool queued = false;               // in the painter's queue
    bool closed = false;               // the source is gone
    std::optional<TextPicture> done;   // the finished picture of `wanted`
};

class TextPainter {
public:
    // Paints a style into a canvas, or tells why it cannot (English reason
    // only). Called on the painter's thread only.
    using PaintFn = std::function<Result<>(const TextStyle&, TextureCanvas&)>;

    // Starts the thread. An empty function paints with paintTextPicture
    // (tests give one they can hold back). Owner's thread.
    explicit TextPainter(PaintFn paint = {});
    // Finishes the paint in hand, drops the requests still waiting, joins.
    // Owner's thread, after every source that used the painter is gone.
    ~TextPainter();
    TextPainter(const TextPainter&) = delete;
    TextPainter& operator=(const TextPainter&) = delete;

    // Asks for the style's picture and returns the request's generation. A
    // request of the slot that has not started yet is replaced, and a
    // picture finished for an older one is dropped. Render thread,
    // stateMutex held.
    uint64_t request(const std::shared_ptr<TextPaintSlot>& slot, TextStyle style);
    // Paints something other than a text source (a message card): the job
    // runs on the painter's thread with its font map and fills the canvas,
    // or answers a failure. Otherwise as request().
    using PaintJob = std::function<Result<>(TextureCanvas&)>;
    uint64_t requestJob(const std::shared_ptr<TextPaintSlot>& slot, PaintJob job);
    // The picture of the slot's newest request once it is finished; never
    // one of an older request. Render thread, stateMutex held.
    std::optional<TextPicture> take(TextPaintSlot& slot);
    // The source is gone: the slot's waiting request and finished picture
    // are dropped, and a paint in flight is thrown away when it ends.
    // Render thread, stateMutex held.
    void close(TextPaintSlot& slot);
    // Gives a canvas back for a later paint (a few are kept). Any thread.
    void recycle(std::unique_ptr<TextureCanvas> canvas);
    // Returns once nothing waits or is being painted. Tests and tools; never
    // the render thread of a running engine.
    void waitIdle();

private:
    uint64_t enqueue(const std::shared_ptr<TextPaintSlot>& slot, std::optional<TextStyle> style, PaintJob job);
    void run();
    std::unique_ptr<TextureCanvas> spareCanvas();

    const PaintFn paint_;
    // mutex_ guards queue_, spare_, busy_ and stopping_. A leaf lock, never
    // held together with a slot's mutex.
    std::mutex mutex_;
    std::condition_variable wake_;  // work or stop, for the painter's thread
    std::condition_variable idle_;  // for waitIdle
    std::deque<std::shared_ptr<TextPaintSlot>> queue_;  // slots with a request, each once
    std::vector<std::unique_ptr<TextureCanvas>> spare_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: started once everything above exists
};
