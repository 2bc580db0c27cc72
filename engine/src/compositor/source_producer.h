// What makes a source's picture: one producer per source, chosen by its
// "type" through makeSourceProducer, one file per kind. Every method is
// called on the render thread with the scene's stateMutex held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct Source;

class SourceProducer {
public:
    virtual ~SourceProducer() = default;

    // (Re)starts the source from its config. Unless restartsInPlace, the
    // source's picture has just been released and its state reset to "ok";
    // previousW/H are the size of the picture it had (0 without one).
    virtual void start(Source& s, int previousW, int previousH) = 0;
    // Once per frame, before the composition: pull the newest picture,
    // watch the producer, retry.
    virtual void tick(Source&, int64_t /*due*/, uint32_t /*frame*/) {}
    // Whether the first picture is fitted into the canvas when the scene
    // asks for it ("autoFit"); colour, text and widgets keep their rectangle.
    virtual bool fitsFirstPicture() const { return true; }
    // Whether a restart keeps the current picture and state (a page reloads
    // in place; a text keeps its picture until the new one is painted).
    virtual bool restartsInPlace() const { return false; }
    // Whether a picture (or its failure) the producer asked for is still on
    // its way: the source's status report and canvas snapshots wait for it.
    virtual bool paintPending() const { return false; }
    // "media.control": "stop" stops the source, anything else restarts it
    // from its config. Only media sources act on it.
    virtual void control(Source&, const std::string& /*action*/) {}
};

// The producer of a kind; an unknown kind gets one that starts nothing,
// keeps the status "ok" and draws nothing.
std::unique_ptr<SourceProducer> makeSourceProducer(const std::string& type);

// The producers of the kinds (one file each).
std::unique_ptr<SourceProducer> makeColorProducer();
std::unique_ptr<SourceProducer> makeTextProducer();
std::unique_ptr<SourceProducer> makeImageProducer();
std::unique_ptr<SourceProducer> makeSoundOnlyProducer();
std::unique_ptr<SourceProducer> makeAlertProducer();
std::unique_ptr<SourceProducer> makeRankProducer();
std::unique_ptr<SourceProducer> makeMediaProducer();
std::unique_ptr<SourceProducer> makeDisplayProducer();
// "window" and "game".
std::unique_ptr<SourceProducer> makeWindowProducer();
std::unique_ptr<SourceProducer> makeCameraProducer();
// A kind whose producer is not part of this build: its start fails with the
// kind's own status text; null for a kind that is not one of them.
std::unique_ptr<SourceProducer> makeUnavailableProducer(const std::string& type);
