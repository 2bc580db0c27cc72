// GpuH264: the live H.264 decoder of a phone stream. Every sequence
// parameter set goes through rewriteSps first, so that the decoder hands
// each picture out the moment it is decoded; decoded pictures come back
// synchronously through a callback, which converts them with blit before it
// returns. Decoding is libavcodec's (VA-API when present, else software);
// the conversion scales into a BGRA frame slot that the compositor uploads.
//
// No thread of its own: one live decoding thread owns it for the life of a
// stream and makes every call.
#pragma once

#include "libs/media/av_decode.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct GpuRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const GpuRect&) const = default;
};

// Where a picture of pw x ph goes in a box: fitted with its aspect kept,
// centred, both sides even and at least 2.
GpuRect letterboxRect(int32_t pw, int32_t ph, uint32_t boxWidth, uint32_t boxHeight);

class GpuH264 {
public:
    // One decoded picture, valid only during the callback.
    struct Pic {
        GpuRect visible;   // in pixels of the decoded picture
        int64_t time = 0;  // 100 ns units: the time that came in with its access unit
        bool bt709 = true;
        bool fullRange = false;
    };
    using PictureCallback = std::function<void(const Pic&)>;

    // Creates the decoder. False with the reason in `error`.
    bool open(std::string& error);
    // Decodes one access unit (Annex B); the callback runs for every picture
    // that comes out. False with the reason in `error`.
    bool decode(const uint8_t* data, size_t size, int64_t time, const PictureCallback& onPicture, std::string& error);
    // Converts the picture into `target` (BGRA rows of targetWidth * 4
    // bytes) inside `rect`; nothing outside it is written.
    bool blit(const Pic& picture, uint8_t* target, int targetWidth, int targetHeight, const GpuRect& rect,
              std::string& error);
    bool onGpu() const { return decoder_.onGpu(); }

    // Access units accepted and pictures handed out (for tests and the
    // holding report).
    int64_t unitsIn() const { return unitsIn_; }
    int64_t picturesOut() const { return picturesOut_; }

private:
    bool drainOutput(const PictureCallback& onPicture, std::string& error);
    void noteOutputType();

    AvH264Decoder decoder_;
    GpuRect visible_;
    bool bt709_ = true;
    bool fullRange_ = false;
    int codedWidth_ = 0, codedHeight_ = 0;
    int64_t unitsIn_ = 0;
    int64_t picturesOut_ = 0;
    int64_t maxHeld_ = 0;
    int64_t reportedAt_ = 0;
    std::vector<uint8_t> lastSps_;
    std::vector<uint8_t> spsToSend_;
    std::vector<uint8_t> rebuilt_;
    int64_t lastTime_ = INT64_MIN;
    bool orderWarned_ = false;
    bool rewriting_ = false;
    bool typeKnown_ = false;
};
