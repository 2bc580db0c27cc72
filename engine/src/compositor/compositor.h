// The compositor: the canvas settings, the scene, the render targets and
// the canvas snapshots waiting for their frame. Owned by the engine; every
// method runs on the render thread (the GL context is current there) unless
// it says otherwise.
#pragma once

#include "libs/common/json.h"
#include "compositor/alerts.h"
#include "compositor/canvas_config.h"
#include "compositor/image_loader.h"
#include "compositor/message_card.h"
#include "compositor/preview.h"
#include "compositor/preview_scene.h"
#include "compositor/preview_window.h"
#include "compositor/projector.h"
#include "compositor/render_targets.h"
#include "compositor/scene.h"
#include "compositor/text_painter.h"
#include "compositor/transition.h"
#include "compositor/vcam_readback.h"
#include "libs/seams/nv12_frame.h"

#include <cstdint>
#include <vector>

class AudioClipPlayer;
class AudioPushTarget;
class EventSink;
class PageService;

class Compositor {
public:
    // players: the decoders of alerts and stingers (none: they fail).
    // push: where media sources push their sound (null: dropped); pages:
    // the web pages of "browser" sources (none: they cannot load).
    Compositor(EventSink& events, AudioClipPlayer& clips, AlertPlayerFactory players = {},
               AudioPushTarget* push = nullptr, PageService* pages = nullptr);
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    CanvasConfig& canvas() { return canvas_; }
    Scene& scene() { return scene_; }
    RenderTargets& targets() { return targets_; }
    Preview& preview() { return preview_; }
    Projector& projector() { return projector_; }
    AlertsRuntime& alerts() { return alerts_; }

    // (Re)makes the render targets at the canvas sizes; logs a failure.
    bool createTargets();

    // "scene.set" (takes the scene's stateMutex).
    void applyScene(const Json& cmd);
    // "source.rect": the rectangle of one source (takes stateMutex).
    void setSourceRect(const Json& cmd);
    // "media.control": stops or restarts a media source (takes stateMutex).
    void controlMedia(const Json& cmd);
    // "source.select": the preview's selection (the preview's mutex alone).
    void selectSource(const Json& cmd);
    // "preview.rect": the preview window's bounds.
    void setPreviewRect(const Json& cmd);
    // "preview.config": the preview's rate and visibility.
    void configurePreview(const Json& cmd);
    // Shows the preview window while it is visible and runs at a rate, else
    // hides it ("preview.config", "preview.attach").
    void applyPreviewVisibility();
    // The callbacks of the preview's gestures against this scene (replacing
    // any installed before); "preview.attach" installs them.
    void installPreviewCallbacks();
    // "preview.attach": the first one (or the first after a failure) makes
    // the window, inside "parent" (an X window id, 0: a top-level window),
    // and attaches it; every one then sets the bounds and the visibility.
    // Returns the reply's payload {"ok": the window exists}.
    Json attachPreview(const Json& cmd);
    // Whether the preview window exists, is shown and runs at a rate: the
    // render loop presents it then, at the preview's rate.
    bool previewRunning() const;
    // Draws the canvas into the preview window and presents it (takes
    // stateMutex: message cards belong to sources). True when presented.
    bool presentPreview();
    // "canvas.set" once the caller has checked that no output runs: clamps
    // the sizes and rate, remakes the targets; returns the reply payload.
    Json setCanvas(const Json& cmd);
    // "source.message": a source's message card (takes stateMutex).
    void setSourceMessage(const Json& cmd);
    // "browser.reload": the page of a source of the active scene (takes stateMutex).
    void reloadPage(const std::string& id);
    // "rank.data": a source's ranking widget data (takes stateMutex).
    void setRankData(const Json& cmd);
    // "snapshot". A ranking widget ("rank") or a message card ("message")
    // is painted and saved at once. A source's card ("sourceMessage") and
    // the canvas are saved after the tick (and composition) of the first
    // frame in which no text picture asked for is still being painted (at
    // most a second later), so the picture holds every command that came
    // before it.
    void snapshot(const Json& cmd);
    // The message cards the preview draws over the canvas, for the visible
    // sources of the active scene. Caller holds the scene's stateMutex
    // (and keeps it while it draws them).
    std::vector<MessageCardOverlay> messageOverlays() const { return visibleMessageCards(scene_); }

    // One frame: the tick of every source, then the composition of the
    // canvas (or the running transition), then the waiting snapshots. The
    // canvas is composed only when something reads it: `canvasWanted` (an
    // output runs), a snapshot waits, or a transition plays out (it must
    // reach its end).
    void renderFrame(int64_t due, uint32_t frame, bool canvasWanted);

    // The canvas as an NV12 picture for the outputs (see RenderTargets).
    Nv12Frame grabNv12(int64_t stamp, int64_t* outStamp) { return targets_.grabNv12(stamp, outStamp); }
    void resetNv12Ring() { targets_.resetNv12Ring(); }

    // The virtual camera's picture of w x h (see VcamReadback): the canvas
    // of two frames earlier, letterboxed; empty while the ring fills.
    VcamPicture grabVcam(int w, int h, int64_t due) { return vcam_.grab(targets_.canvas, w, h, due); }
    // No camera reader: forget the queued frames.
    void resetVcam() { vcam_.reset(); }

    // The projector's frame (nothing while it is closed). After renderFrame,
    // which composed the canvas because the projector is open.
    void presentProjector();

    // Checks the GPU for a reset once a frame ("gpu.reset" once).
    void checkGpuReset();
    // End of the render thread: ends the preview's window and closes the
    // projector, releases the scene,
    // fails the snapshots still waiting and releases every target.
    void shutDown();

private:
    void answerSnapshots();

    EventSink& events_;
    CanvasConfig canvas_;
    // Before the services and the scene: sources refer to the preview
    // through them.
    Preview preview_;
    PixelProbe probe_;
    // Before the services and the scene: the text sources use it until
    // they are gone.
    TextPainter textPainter_;
    ImageLoader imageLoader_;  // the same for the image sources
    // Before the services and the scene: alert sources run it until they
    // are gone.
    AlertsRuntime alerts_;
    SourceServices services_;
    Scene scene_;
    RenderTargets targets_;
    VcamReadback vcam_;
    TransitionDrawer transitions_;
    // After the preview: its window thread hands it the pointer.
    PreviewWindow previewWindow_;
    Projector projector_;
    std::vector<Json> pendingSnapshots_;
    int snapshotWaits_ = 0;  // frames the waiting snapshots have waited for text pictures
};
