// The "media" source: a file played by a MediaPlayer, its sound pushed into
// the mixer channel of the source's id, its pictures picked against that
// channel's clock. Players are always dropped on a thread of the media
// reaper (destroyMediaPlayerAsync): their destructor joins threads and kills
// the decoder child.
#include "core/events.h"
#include "libs/protocol/engine_events.h"
#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "compositor/scene.h"
#include "compositor/source_producer.h"
#include "libs/media/media_player.h"

namespace {

const char* const kNoPath = "اختر ملف فيديو أو صوت من خصائص المصدر.";

// Every method: render thread, stateMutex held.
class MediaProducer final : public SourceProducer {
public:
    ~MediaProducer() override { destroyMediaPlayerAsync(std::move(player_)); }

    void start(Source& s, int, int) override { setup(s); }

    void tick(Source& s, int64_t due, uint32_t) override {
        if (!player_) return;
        if (player_->takeFrame(frame_, due)) {
            const std::vector<uint8_t>& picture = frame_.picture();
            if (frame_.width > 0 && frame_.height > 0 &&
                picture.size() == static_cast<size_t>(frame_.width) * frame_.height * 4 &&
                s.texture.uploadBgra(picture.data(), frame_.width, frame_.height)) {
                s.drawMode = player_->keepAlpha.load() ? kDrawStraightAlpha : kDrawOpaque;
                if (!s.hasPicture)
                    logLine("media[%s]: first picture %dx%d after %.0f ms (%s)", s.id.c_str(), frame_.width,
                            frame_.height, ticksToMs(monotonicTicks() - startedAt_), player_->decoderName().c_str());
                s.hasPicture = true;
                if (s.state != "ok") s.setStatus("ok");
            }
            player_->recycleFrame(frame_);
        }
        if (player_->hasFailed.load()) {
            s.setStatus("error", player_->lastError());
            destroyMediaPlayerAsync(std::move(player_));
            s.hasPicture = false;
        } else if (player_->ended.load()) {
            if (s.config.get("endAction").asString("hide") == "hide") s.hasPicture = false;
            destroyMediaPlayerAsync(std::move(player_));
            s.setStatus("ended");
            s.services.events.emit(Json::object().set("ev", engine_events::kMediaEnded).set("id", s.id));
        } else if (s.state == "waiting" && !s.hasPicture && player_->durationMs.load() > 0) {
            s.setStatus("ok");
        }
    }

    void control(Source& s, const std::string& action) override {
        if (action != "stop") {
            setup(s);
            return;
        }
        destroyMediaPlayerAsync(std::move(player_));
        if (s.services.push) s.services.push->resetPush(s.id);
        s.hasPicture = false;
        s.setStatus("stopped");
    }

private:
    void setup(Source& s) {
        destroyMediaPlayerAsync(std::move(player_));
        // A new stream on the channel: sound of the old player still on its
        // way is dropped by its generation.
        const int64_t generation = s.services.push ? s.services.push->resetPush(s.id) : 0;
        s.hasPicture = false;
        const std::string path = s.config.get("path").asString("");
        if (path.empty()) {
            s.setStatus("error", kNoPath);
            return;
        }
        startedAt_ = monotonicTicks();
        player_ = std::make_unique<MediaPlayer>(s.services.push);
        player_->pushGeneration = generation;
        player_->start(path, s.config.get("loop").asBool(true), s.services.canvas.width, s.services.canvas.height,
                       s.services.canvas.fps.load(), s.id);
        s.setStatus("waiting");
    }

    std::unique_ptr<MediaPlayer> player_;
    VideoFrame frame_;  // the picture taken this frame; its buffer goes back to the player
    int64_t startedAt_ = 0;  // engine ticks of the player's start
};

}  // namespace

std::unique_ptr<SourceProducer> makeMediaProducer() { return std::make_unique<MediaProducer>(); }
