// The decoder of one alert (a short video with an optional WAV sound), as
// the compositor sees it: the alert runtime and the stinger transition take
// the picture due at a media time and start the sound on the mixer when the
// first picture is ready. The decoding itself lives below the compositor;
// the engine hands the compositor an AlertPlayerFactory.
#pragma once

#include "libs/seams/audio_format.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One decoded picture. Owned by whoever holds it; the player's queue hands
// it over by move.
//
// A live phone stream's pictures are drawn into frame slots instead: a
// fixed set of box-sized buffers that cycle between the live decoding
// thread and the compositor. A slot is written only while no frame holds
// it (its decoding thread took it off the free list), so a frame that holds
// one may read its pixels without a lock.
struct FrameSlot {
    std::vector<uint8_t> pixels;  // BGRA, width * height * 4, rows packed
    int width = 0;
    int height = 0;
    int32_t rect[4] = {0, 0, 0, 0};  // left, top, right, bottom last drawn into; zero at first
};

struct VideoFrame {
    std::vector<uint8_t> pixels;  // BGRA, width * height * 4, rows packed, row 0 at the top
    int width = 0;
    int height = 0;
    int64_t stamp = 0;  // presentation time in 100 ns units from the start of the media
    // A live picture's slot (pixels then stays empty); it goes back to its
    // player through MediaPlayer::recycleFrame.
    std::shared_ptr<FrameSlot> slot;

    // The picture to draw, from the slot or the frame's own pixels.
    const std::vector<uint8_t>& picture() const { return slot ? slot->pixels : pixels; }
};

class AlertPlayer {
public:
    // Never blocks: the decoder is asked to stop and ends on its own
    // thread, whatever read it is in (a network read that stalls would
    // otherwise freeze the thread that drops the player, the render thread).
    virtual ~AlertPlayer() = default;

    // Starts decoding `video` (a path or URL) and loading the WAV `audio`
    // (may be empty). A primed (held) player decodes its first picture and
    // waits; otherwise it runs up to 4 pictures ahead. Once per player.
    virtual void start(const std::string& video, const std::string& audio, bool primed) = 0;
    // Lets a primed player decode ahead (up to 4 pictures).
    virtual void releaseHold() = 0;

    // Takes every queued picture whose stamp is at or before `due` (100 ns
    // units from the alert's start) and leaves the newest of them in `out`;
    // false when none was due. Render thread.
    virtual bool popDueFrames(int64_t due, VideoFrame& out) = 0;

    // The alert's sound; null when there is none or it did not load.
    virtual std::shared_ptr<const PcmClip> sound() = 0;
    // The failure text (Arabic), empty while there is none.
    virtual std::string error() = 0;
    // A picture is queued, or decoding ended without a failure.
    virtual bool ready() = 0;
    // Decoding ended and no picture is left.
    virtual bool finished() = 0;
    virtual bool failed() = 0;
    // The media's duration in ms; 0 when the file does not give one.
    virtual double durationMs() = 0;
    // Milliseconds from the start of decoding to the first picture.
    virtual double firstFrameMs() = 0;
    // Pictures decoded so far.
    virtual int64_t decodedFrames() = 0;
};

// Makes a new, idle player (not started).
using AlertPlayerFactory = std::function<std::unique_ptr<AlertPlayer>()>;

// The player on the libav decoding layer (alert_player.cpp): a path must be
// absolute, an address http(s); any thread.
std::unique_ptr<AlertPlayer> makeAlertPlayer();
