// The scene model: the active scene of Source records, their draw settings
// and status, the reconcile of "scene.set" and the transition hand-off.
#pragma once

#include "common/json.h"
#include "compositor/gpu_device.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// One item of the active scene. Owned by activeSources, or by a transition
// while it plays out. Every field is guarded by stateMutex.
struct Source {
    std::string id;
    std::string type;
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
    float color[3] = {};  // "color" sources: fill r, g, b in 0..1
    float colorAlpha = 0;

    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source();

    // (Re)starts the source by its type from config (render thread).
    void start();
    void setStatus(std::string newState, std::string newMessage = std::string());
    // Emits "source.status" when state or message differ from what was last
    // reported (the end of each tick).
    void emitStatus();
    // Tells the UI the rectangle the engine chose ("source.transform", "auto").
    void emitAutoTransform() const;
};

// One source of the outgoing scene as it was when the transition began.
struct SourceSnapshot {
    Source* source = nullptr;  // owned by activeSources or by the transition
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
    Json stinger;  // the "stinger" object of the command, for the stinger's player
};

// Guards activeSources, activeTransition and every Source. Lock order:
// stateMutex before the preview's mutex, never the reverse.
extern std::mutex stateMutex;
extern std::vector<std::unique_ptr<Source>> activeSources;
extern std::unique_ptr<SceneTransition> activeTransition;

// Body of "scene.set" (render thread; takes stateMutex itself).
void applyScene(const Json& cmd);
// Fills draw settings from one element of "sources".
void applyDrawConfig(DrawSettings& draw, const Json& element);

// Whether transitions of this type are drawn in this build; the others are
// cuts. (Caller holds stateMutex.)
bool transitionDrawable(const std::string& type);
// Draws the running transition into the canvas; false when it ended (the
// caller composes the canvas instead). Caller holds stateMutex.
bool renderTransition(int64_t due);
// Ends the running transition and frees the sources it owns.
void endTransition();

// Releases every source and any transition (render thread at shut-down).
void releaseScene();

Source* findSource(const std::string& id);  // caller holds stateMutex
bool isAudioType(const std::string& type);
uint32_t parseColor(const std::string& text, uint32_t fallback);
void colorToRgb(uint32_t rgb, float out[3]);
Rect readRect(const Json& value);
// Rebuilds the preview's layer list (no preview window in this build yet).
void syncPreviewLayers();
