#include "compositor/text_painter.h"

#include "compositor/fonts.h"

#include <pthread.h>

namespace {

Result<> paintText(const TextStyle& style, TextureCanvas& canvas) {
    Result<TextGeometry> painted = paintTextPicture(style, canvas);
    if (!painted) return painted.failure();
    return {};
}

// One canvas being painted and one on its way to the render thread are
// the usual case; more would only hold memory (a 512-pixel title is tens of
// megabytes).
constexpr size_t kSpareCanvases = 2;

}  // namespace

TextPainter::TextPainter(PaintFn paint)
    : paint_(paint ? std::move(paint) : PaintFn(paintText)), thread_([this] { run(); }) {}

TextPainter::~TextPainter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

uint64_t TextPainter::request(const std::shared_ptr<TextPaintSlot>& slot, TextStyle style) {
    return enqueue(slot, std::move(style), PaintJob());
}

uint64_t TextPainter::requestJob(const std::shared_ptr<TextPaintSlot>& slot, PaintJob job) {
    return enqueue(slot, std::nullopt, std::move(job));
}

uint64_t TextPainter::enqueue(const std::shared_ptr<TextPaintSlot>& slot, std::optional<TextStyle> style,
                              PaintJob job) {
    uint64_t generation;
    bool enqueue;
    std::unique_ptr<TextureCanvas> superseded;
    {
        std::lock_guard<std::mutex> lock(slot->mutex);
        generation = ++slot->wanted;
        slot->pending = std::move(style);
        slot->pendingJob = std::move(job);
        if (slot->done) superseded = std::move(slot->done->canvas);
        slot->done.reset();
        enqueue = !slot->queued;
        slot->queued = true;
    }
    recycle(std::move(superseded));
    if (enqueue) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(slot);
        }
        wake_.notify_one();
    }
    return generation;
}

std::optional<TextPicture> TextPainter::take(TextPaintSlot& slot) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.done || slot.done->generation != slot.wanted) return std::nullopt;
    std::optional<TextPicture> picture = std::move(slot.done);
    slot.done.reset();
    return picture;
}

void TextPainter::close(TextPaintSlot& slot) {
    std::unique_ptr<TextureCanvas> unused;
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.closed = true;
        slot.pending.reset();
        slot.pendingJob = nullptr;
        if (slot.done) unused = std::move(slot.done->canvas);
        slot.done.reset();
    }
    recycle(std::move(unused));
}

void TextPainter::recycle(std::unique_ptr<TextureCanvas> canvas) {
    if (!canvas) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.size() < kSpareCanvases) spare_.push_back(std::move(canvas));
    // Otherwise it is freed here, its context long closed.
}

void TextPainter::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

std::unique_ptr<TextureCanvas> TextPainter::spareCanvas() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spare_.empty()) {
            std::unique_ptr<TextureCanvas> canvas = std::move(spare_.back());
            spare_.pop_back();
            return canvas;
        }
    }
    return std::make_unique<TextureCanvas>();
}

// The painter's thread: one request at a time, oldest slot first; a slot
// asked again while it waits is painted once, with its newest style.
void TextPainter::run() {
    pthread_setname_np(pthread_self(), "textpaint");
    // Made at the first paint rather than at start-up, so the private fonts
    // are surely loaded by then.
    std::optional<ThreadFontMap> fonts;
    for (;;) {
        std::shared_ptr<TextPaintSlot> slot;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            busy_ = false;
            if (queue_.empty()) idle_.notify_all();
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            slot = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }

        TextPicture picture;
        std::optional<TextStyle> style;
        PaintJob job;
        {
            std::lock_guard<std::mutex> lock(slot->mutex);
            slot->queued = false;
            if (slot->closed || (!slot->pending && !slot->pendingJob)) continue;
            style = std::move(slot->pending);
            job = std::move(slot->pendingJob);
            slot->pending.reset();
            slot->pendingJob = nullptr;
            picture.generation = slot->wanted;
        }

        if (!fonts) fonts.emplace();
        std::unique_ptr<TextureCanvas> canvas = spareCanvas();
        picture.painted = style ? paint_(*style, *canvas) : job(*canvas);
        if (picture.painted) picture.canvas = std::move(canvas);

        // A paint of a superseded style, or of a source that is gone, ends here.
        std::unique_ptr<TextureCanvas> unused;
        {
            std::lock_guard<std::mutex> lock(slot->mutex);
            if (!slot->closed && picture.generation == slot->wanted) {
                slot->done = std::move(picture);
            } else {
                unused = std::move(picture.canvas);
            }
        }
        recycle(std::move(canvas));
        recycle(std::move(unused));
    }
}
