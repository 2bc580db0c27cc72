// What the scene's "browser" sources ask of the browser pages. The browser
// subsystem implements it, the engine hands it to the compositor, and
// tests hand fakes.
#pragma once

#include "libs/common/json.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One picture of a page: premultiplied BGRA, rows packed (width * 4), row 0
// at the top. Owned by whoever holds it; handed between threads by move.
struct PagePicture {
    std::vector<uint8_t> pixels;
    int width = 0;
    int height = 0;
};

// The scene-side handle of one page (one per "browser" Source). Every
// method is called on the render thread and returns at once: browser work
// is posted to the browser's own thread.
class PageHandle {
public:
    // Releases the page: it is muted, and stays loaded until the browser's
    // keep list drops it.
    virtual ~PageHandle() = default;
    // The source's config: "url", "css", "width", "height", "audio", "muted".
    virtual void configure(const Json& config) = 0;
    virtual void reload() = 0;
    // Device pixels per CSS pixel.
    virtual void setScale(float scale) = 0;
    virtual void setShown(bool shown) = 0;
    // The configured page size in CSS pixels.
    virtual void size(int& width, int& height) = 0;
    // "waiting", "ok" or "error", with the user's text.
    virtual std::string status(std::string& message) = 0;
    // The picture to show on the tick due at `dueTicks` (engine ticks), moved
    // into `out` (whose old buffer the page may reuse). False when there is
    // no new picture for this tick.
    virtual bool takePicture(int64_t dueTicks, PagePicture& out) = 0;
    // Frames that arrived and pictures handed out since the last call;
    // false when the page has no capture.
    virtual bool takeFrameCounters(uint32_t& arrived, uint32_t& drawn) = 0;
};

class PageService {
public:
    virtual ~PageService() = default;
    // The page of a source id (made on first use; a page kept from an
    // earlier source of the same id is found again). Render thread.
    virtual std::unique_ptr<PageHandle> open(const std::string& sourceId) = 0;
};

// The PulseAudio null sink a browser profile's pages play into; its monitor
// is what the "browser" channel of that profile records. Plain token: every
// byte but letters, digits, '-' and '_' becomes '_'.
std::string browserSinkName(const std::string& profileKey);
