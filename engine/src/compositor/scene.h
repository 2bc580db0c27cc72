// The scene model: the active scene of Source records, their draw settings
// and status, the reconcile of "scene.set" and the transition hand-off.
#pragma once

#include "libs/common/json.h"
#include "compositor/canvas_config.h"
#include "compositor/gpu_device.h"
#include "compositor/message_card.h"
#include "compositor/rank_widget.h"
#include "compositor/source_producer.h"
#include "libs/media/alert_player.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AlertsRuntime;
class AudioClipPlayer;
class AudioPushTarget;
class EventSink;
class ImageLoader;
class Preview;
class TextPainter;
struct SourceAlerts;

// What sources use of the rest of the engine (owned by the compositor).
struct SourceServices {
    EventSink& events;
    const CanvasConfig& canvas;
    AudioClipPlayer& clips;
    // Paints text pictures off the render thread; null (a scene built
    // without a compositor, in tools and tests): texts are painted at once
    // on the render thread.
    TextPainter* textPainter = nullptr;
    // The preview whose layers mirror the scene; null without one.
    Preview* preview = nullptr;
    // Decodes picture files off the render thread; null: decoded at once
    // on the render thread.
    ImageLoader* imageLoader = nullptr;
    // Shows the alerts of alert widgets; null: they show none.
    AlertsRuntime* alerts = nullptr;
    // Makes the stinger's player; empty: a stinger cannot play (a cut).
    AlertPlayerFactory players = nullptr;
    // Pushed sound and channel clocks of media sources; null: their sound
    // is dropped and pictures run on their own clock.
    AudioPushTarget* push = nullptr;
};

// Opacity, crop, flips and the filter chain of a source (copied into a
// transition's snapshot of the outgoing scene).
struct DrawSettings {
    float opacity = 1;
    float crop[4] = {};        // effective crop l, t, r, b in picture pixels ("crop" key + "crop" filters)
    float configCrop[4] = {};  // the "crop" key alone (the preview's crop editing starts here)
    bool flipH = false;
    bool flipV = false;
    FilterBlock fx;  // operations, sharpen; texel size stays 0 here and is set per draw
};

// One item of the active scene. Owned by Scene::sources, or by a transition
// while it plays out. Every field is guarded by the scene's stateMutex.
struct Source {
    Source(SourceServices& services, std::string id, std::string type);
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source();

    SourceServices& services;
    const std::string id;
    const std::string type;
    std::string name;
    std::string configText;  // Json::dump of the config last applied (change detection)
    bool visible = true;
    bool locked = false;
    Rect rect;
    DrawSettings draw;
    Json config;
    RenderTexture texture;
    int drawMode = kDrawOpaque;  // below 0: not drawn
    bool hasPicture = false;
    std::string state = "ok";
    std::string message;
    std::string reportedState;
    std::string reportedMessage;
    int64_t retryAt = 0;  // engine ticks; 0 none, INT64_MAX never
    bool autoFit = false;
    // The engine changed the rectangle (auto-fit, a new text size): the
    // scene rebuilds the preview's layers after the tick.
    bool previewStale = false;
    float color[3] = {};  // "color" sources: fill r, g, b in 0..1
    float colorAlpha = 0;
    // The picture keeps its aspect, centred in the rectangle (alerts); a
    // stacked-alpha picture counts as its top half.
    bool fitPicture = false;
    std::unique_ptr<SourceAlerts> alerts;  // alert widgets: queue and alert on show

    // Message card ("source.message"), shown only over the preview.
    std::string messageTitle;     // empty: no card
    std::string messageSubtitle;
    bool messageDirty = false;    // the texts changed: paint again
    bool messageShown = false;    // the card is painted and shown
    int64_t messageRetryAt = 0;   // engine ticks of the next attempt after a failed paint; 0 after success
    RenderTexture messageTexture;
    MessageCardPaint messagePaint;  // the paint in flight on the text painter's thread

    // Ranking widget data ("rank.data" stores it on a source of any type;
    // only a "mivora-rank" source paints it).
    RankData rankData;
    bool rankRedraw = false;          // the widget must be painted again
    bool hasRankData = false;         // "rank.data" arrived at least once
    int64_t rankTransitionStart = 0;  // engine ticks of the last animated "rank.data"; 0 none
    int64_t rankRetryAt = 0;          // engine ticks of the next attempt after a failed paint; 0 after success

    // (Re)starts the producer from config.
    void start();
    // The producer's tick, one fit of a first picture into the canvas, and
    // "source.status" when the status changed (held while a picture is on
    // its way, so the report is the one of its result).
    void tick(int64_t due, uint32_t frame);
    // "media.control" with its action (media sources only).
    void control(const std::string& action) { producer_->control(*this, action); }
    // Whether the producer or the message card still waits for a picture
    // it asked for.
    bool picturePending() const;
    void setStatus(std::string newState, std::string newMessage = std::string());
    // Emits "source.status" when state or message differ from what was last
    // reported.
    void emitStatus();
    // Tells the UI the rectangle the engine chose ("source.transform", "auto").
    void emitAutoTransform() const;
    // The engine changed the rectangle: tells the UI and marks the
    // preview's layers stale.
    void rectChangedByEngine();

private:
    std::unique_ptr<SourceProducer> producer_;
};

// One source of the outgoing scene as it was when the transition began.
struct SourceSnapshot {
    Source* source = nullptr;  // owned by the scene or by the transition
    Rect rect;
    bool visible = true;
    DrawSettings draw;
};

// A scene change that plays out over time. Made by "scene.set" for the types
// the transition drawer knows (transitionDrawable); a cut makes none.
struct SceneTransition {
    std::string type;                 // "fade", "fade-color", "slide", "stinger", ...
    std::string direction = "left";
    double durationMs = 300;          // 50..20000
    float fadeColor[3] = {};          // "fade-color"
    std::vector<SourceSnapshot> from;  // the old scene, in draw order, before any change
    std::vector<std::unique_ptr<Source>> outgoing;  // sources no longer listed, owned until the end
    int64_t startTicks = 0;
    // "stinger": the video played over the switch.
    struct Stinger {
        std::unique_ptr<AlertPlayer> player;
        bool alpha = false;       // stacked alpha
        bool started = false;     // its first picture was ready
        double pointMs = 300;     // when the picture behind it switches to the new scene
        std::string channel = "alerts";
        int64_t readyDeadline = 0;  // engine ticks: not started by then, the switch is a cut
        int64_t startTime = 0;      // engine ticks of its first frame
        RenderTexture picture;
        VideoFrame frame;           // buffer the pictures are taken into
        int64_t stamp = 0;          // stamp of the picture shown (100 ns units)
    };
    std::unique_ptr<Stinger> stinger;
};

class Scene {
public:
    explicit Scene(SourceServices& services) : services_(services) {}
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // stateMutex guards sources, transition and every Source. Lock order:
    // before the preview's mutex, never after.
    std::mutex stateMutex;
    std::vector<std::unique_ptr<Source>> sources;
    std::unique_ptr<SceneTransition> transition;

    // "scene.set": sources of the same id and type are kept (restarted when
    // their config changed), new ones made and started, the others released
    // after their sound clips are stopped; "source.status" follows from the
    // next tick. Render thread; takes stateMutex itself.
    void apply(const Json& cmd);
    // The per-frame tick of every source and of the transition's outgoing
    // ones, then the preview's layers when a rectangle changed. Caller holds
    // stateMutex.
    void tick(int64_t due, uint32_t frame);
    // Rebuilds the preview's layer list from the sources (audio-only kinds
    // have none). Caller holds stateMutex; takes the preview's mutex inside.
    void syncPreviewLayers();
    // Ends the running transition and frees the sources it owns. Caller
    // holds stateMutex.
    void endTransition();
    // Releases every source and any transition. Caller holds stateMutex.
    void release();
    Source* find(const std::string& id);  // caller holds stateMutex
    // Whether any source, outgoing ones included, waits for a picture it
    // asked for. Caller holds stateMutex.
    bool picturesPending() const;
    SourceServices& services() { return services_; }

private:
    SourceServices& services_;
};

// Fills draw settings from one element of "sources".
void applyDrawConfig(DrawSettings& draw, const Json& element);
// Whether transitions of this type are drawn in this build; the others are
// cuts.
bool transitionDrawable(const std::string& type);
Rect readRect(const Json& value);
// A rectangle with every coordinate finite and within the range readRect
// allows.
Rect saneRect(const Rect& r);
// Whether a type is a sound-only kind (never drawn, never a preview layer).
bool isAudioType(const std::string& type);
// "source.transform": the rectangle of a source after the engine (autoFit)
// or the preview (a drag, with the crop after a crop drag) changed it.
// crop: l, t, r, b already rounded, or null.
void emitSourceTransform(EventSink& events, const std::string& id, const Rect& rect, const float* crop, bool autoFit);
