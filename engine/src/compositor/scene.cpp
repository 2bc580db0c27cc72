/*
 * Turns a "scene.set" command into a list of running sources, ticks them and reports their status
 * and rectangles as events. Scene::apply keeps a Source whose id and type come back, restarts it
 * when its config text differs, and hands the leftovers to a transition or drops them. Scene::tick
 * drives the sources through their producers; a rectangle changed by the engine sets previewStale,
 * and the scene rebuilds the preview layers after its loop. apply takes stateMutex itself, while
 * the scene's other methods expect it held.
 */
#include "compositor/scene.h"

#include "libs/protocol/engine_events.h"

#include "libs/common/clock.h"
#include "compositor/alerts.h"
#include "compositor/color.h"
#include "compositor/message_card.h"
#include "compositor/preview.h"
#include "core/events.h"
#include "libs/seams/audio_services.h"

#include <algorithm>
#include <unordered_map>
#include <cstring>

namespace {

// A number of the scene for the GPU: the default when it is missing or not
// finite, else clamped.
float clampF(const Json& v, double def, double lo, double hi) { return static_cast<float>(v.asClamped(def, lo, hi)); }

// Positions, sizes and crops far beyond any canvas are clamped here, so
// only finite numbers of a sane size reach the GPU.
constexpr double kMaxCoordinate = 100000;

// For crops: a negative or missing value becomes 0, so a crop cannot grow the picture.
float atLeastZero(const Json& v) { return clampF(v, 0, 0, kMaxCoordinate); }

float coordinate(const Json& v) { return clampF(v, 0, -kMaxCoordinate, kMaxCoordinate); }

// Ids and types are any text: the length prefix keeps two different pairs
// from joining into the same key.
std::string sourceKey(const std::string& id, const std::string& type) {
    // Id "a" with type "bc" gives "1:abc" and id "ab" with type "c" gives "2:abc"; without the
    // length both would be "abc".
    return std::to_string(id.size()) + ':' + id + type;
}

// The order l, t, r, b is the one emitSourceTransform reads back.
void readCrop(const Json& obj, float out[4]) {
    const char* keys[4] = {"l", "t", "r", "b"};
    for (int i = 0; i < 4; ++i) out[i] = atLeastZero(obj.get(keys[i]));
}

// Slot 0 holds the kind, 1 to 6 the numbers, 8 to 10 the multiply colour and 12 to 14 the add
// colour. Missing parameters fall back to 0, full opacity, white to multiply and black to add.
void fillColorOp(float* op, const Json& p) {
    op[0] = kFxColorCorrection;
    op[1] = clampF(p.get("gamma"), 0, -3, 3);
    op[2] = clampF(p.get("contrast"), 0, -4, 4);
    op[3] = clampF(p.get("brightness"), 0, -1, 1);
    op[4] = clampF(p.get("saturation"), 0, -1, 5);
    op[5] = clampF(p.get("hue"), 0, -180, 180);
    op[6] = clampF(p.get("opacity"), 1, 0, 1);
    colorToRgb(parseColor(p.get("multiply").asString(""), 0xFFFFFF), op + 8);
    op[11] = 1.0f;
    colorToRgb(parseColor(p.get("add").asString(""), 0x000000), op + 12);
}

// Parameters count in thousandths: a missing chroma similarity of 400 is stored as 0.4, the colour
// key's 80 as 0.08. The lower bound of 1 keeps each stored value at 0.001 or more.
void fillKeyOp(float* op, const Json& p, bool chroma) {
    op[0] = chroma ? kFxChromaKey : kFxColorKey;
    op[1] = clampF(p.get("similarity"), chroma ? 400 : 80, 1, 1000) / 1000.0f;
    op[2] = clampF(p.get("smoothness"), chroma ? 80 : 50, 1, 1000) / 1000.0f;
    op[3] = clampF(p.get("spill"), 100, 1, 1000) / 1000.0f;
    colorToRgb(parseColor(p.get("key").asString("#00ff00"), 0x00FF00), op + 4);
}

// max goes before min in the slots. The defaults, 0 to 1 without smoothing, span the whole range.
void fillLumaOp(float* op, const Json& p) {
    op[0] = kFxLumaKey;
    op[1] = clampF(p.get("max"), 1, 0, 1);
    op[2] = clampF(p.get("min"), 0, 0, 1);
    op[3] = clampF(p.get("smooth"), 0, 0, 1);
}

}  // namespace

// Source ---------------------------------------------------------------------

Source::Source(SourceServices& services_, std::string id_, std::string type_)
    : services(services_), id(std::move(id_)), type(std::move(type_)), producer_(makeSourceProducer(type)) {}

Source::~Source() = default;  // the texture releases itself; producers join their own threads

void Source::start() {
    // These producers keep the texture, picture flag and status as they are; what has to change is
    // left to them.
    if (producer_->restartsInPlace()) {
        producer_->start(*this, texture.w, texture.h);
        return;
    }
    // Every other kind starts from a clean picture and producer state.
    const int previousW = texture.w, previousH = texture.h;
    // The old size was read above, before the texture goes, because the producer is still told it.
    texture.release();
    hasPicture = false;
    drawMode = kDrawOpaque;
    // Also lifts a "never" (INT64_MAX) left by the previous config, so the new one is not held
    // back by it.
    retryAt = 0;
    setStatus("ok");
    producer_->start(*this, previousW, previousH);
}

// The producer goes first, so a picture it brings in this tick is fitted and its status reported
// in the same tick.
void Source::tick(int64_t due, uint32_t frame) {
    producer_->tick(*this, due, frame);
    // One fit of the first picture into the canvas.
    if (autoFit && hasPicture && texture.w > 0 && texture.h > 0 && producer_->fitsFirstPicture()) {
        float cw = static_cast<float>(services.canvas.width), ch = static_cast<float>(services.canvas.height);
        float tw = static_cast<float>(texture.w), th = static_cast<float>(texture.h);
        // The smaller ratio keeps the whole picture inside the canvas: 1000x1000 on 1920x1080
        // gives min(1.92, 1.08) = 1.08, so 1080x1080 at x 420, y 0.
        float scale = std::min(cw / tw, ch / th);
        float w = tw * scale, h = th * scale;
        rect = Rect{(cw - w) / 2, (ch - h) / 2, w, h};
        // Cleared so that later ticks leave the rectangle alone; the next "scene.set" may ask for
        // a fit again.
        autoFit = false;
        rectChangedByEngine();
    }
    tickMessageCard(*this, due);
    // A message card still being painted does not hold the status back, though picturePending()
    // counts it.
    if (!producer_->paintPending()) emitStatus();
}

bool Source::picturePending() const { return producer_->paintPending() || messagePaint.waiting; }

// Stores without reporting, so of several changes before the next emitStatus() only the last is
// told. Leaving out the message clears the old one.
void Source::setStatus(std::string newState, std::string newMessage) {
    state = std::move(newState);
    message = std::move(newMessage);
}

void Source::emitStatus() {
    // reportedState starts empty while state starts as "ok", so a new source reports even if
    // nothing went wrong.
    if (state == reportedState && message == reportedMessage) return;
    reportedState = state;
    reportedMessage = message;
    services.events.emit(
        Json::object().set("ev", engine_events::kSourceStatus).set("id", id).set("state", state).set("message", message));
}

void Source::emitAutoTransform() const { emitSourceTransform(services.events, id, rect, nullptr, true); }

// Only marks the layers: rebuilding them takes the whole source list, which Scene::tick has at
// hand.
void Source::rectChangedByEngine() {
    previewStale = true;
    emitAutoTransform();
}

void emitSourceTransform(EventSink& events, const std::string& id, const Rect& rect, const float* crop, bool autoFit) {
    Json ev = Json::object()
                  .set("ev", engine_events::kSourceTransform)
                  .set("id", id)
                  .set("x", rect.x)
                  .set("y", rect.y)
                  .set("w", rect.w)
                  .set("h", rect.h);
    // The "crop" and "auto" keys are left out, not sent as null or false, when they do not apply.
    if (crop) ev.set("crop", Json::object().set("l", crop[0]).set("t", crop[1]).set("r", crop[2]).set("b", crop[3]));
    if (autoFit) ev.set("auto", true);
    events.emit(ev);
}

// Helpers --------------------------------------------------------------------

Rect readRect(const Json& value) {
    Rect r;
    if (!value.isObject()) return r;
    r.x = coordinate(value.get("x"));
    r.y = coordinate(value.get("y"));
    r.w = coordinate(value.get("w"));
    r.h = coordinate(value.get("h"));
    return r;
}

// Each float becomes a Json number again and passes the same clamp as in readRect: 250000 becomes
// 100000 and NaN becomes 0.
Rect saneRect(const Rect& r) { return Rect{coordinate(r.x), coordinate(r.y), coordinate(r.w), coordinate(r.h)}; }

bool isAudioType(const std::string& type) {
    return type == "audio-input" || type == "audio-output" || type == "audio-app";
}

// Draw settings --------------------------------------------------------------

void applyDrawConfig(DrawSettings& draw, const Json& element) {
    // A reused source comes here with its old settings; without the reset, filters would pile up
    // with each "scene.set".
    draw = DrawSettings{};
    draw.opacity = clampF(element.get("opacity"), 1, 0, 1);
    readCrop(element.get("crop"), draw.crop);
    // Copied before the filters add to crop: a "crop" key with l 10 and a crop filter with l 5
    // leave 10 here and 15 in draw.crop.
    std::memcpy(draw.configCrop, draw.crop, sizeof draw.crop);
    draw.flipH = element.get("flipH").asBool(false);
    draw.flipV = element.get("flipV").asBool(false);
    const Json& filters = element.get("filters");
    if (!filters.isArray()) return;
    for (const Json& f : filters.items()) {
        if (!f.get("enabled").asBool(true)) continue;
        std::string kind = f.get("type").asString("");
        const Json& params = f.get("params");
        if (kind == "sharpen") {
            // Sharpen and crop take no slot in the chain. With several sharpen filters the last
            // one wins, while crops add up.
            draw.fx.sharpen = clampF(params.get("amount"), 0.3, 0, 1);
            continue;
        }
        if (kind == "crop") {
            float extra[4];
            readCrop(params, extra);
            for (int i = 0; i < 4; ++i) draw.crop[i] += extra[i];
            continue;
        }
        // Skips instead of stopping, so a sharpen or crop listed after a full chain still counts.
        if (draw.fx.count >= kMaxFilterOps) continue;
        float* op = draw.fx.ops[draw.fx.count];
        if (kind == "color")
            fillColorOp(op, params);
        else if (kind == "chroma" || kind == "colorkey")
            fillKeyOp(op, params, kind == "chroma");
        else if (kind == "luma")
            fillLumaOp(op, params);
        else
            continue;
        // Counted only once a known kind has filled the slot; an unknown kind leaves it to the
        // next filter.
        ++draw.fx.count;
    }
}

// Scene ----------------------------------------------------------------------

Source* Scene::find(const std::string& id) {
    // With duplicate ids the first in list order is returned.
    for (auto& s : sources)
        if (s && s->id == id) return s.get();
    return nullptr;
}

bool Scene::picturesPending() const {
    for (const auto& s : sources)
        if (s && s->picturePending()) return true;
    if (transition)
        for (const auto& s : transition->outgoing)
            if (s && s->picturePending()) return true;
    return false;
}

void Scene::tick(int64_t due, uint32_t frame) {
    bool stale = false;
    for (auto& s : sources) {
        s->tick(due, frame);
        // Gathered over the loop, so several changed rectangles cost one rebuild.
        stale = stale || s->previewStale;
    }
    if (transition)
        for (auto& s : transition->outgoing) {
            s->tick(due, frame);
            s->previewStale = false;  // not on the preview any more
        }
    if (stale) syncPreviewLayers();
}

void Scene::syncPreviewLayers() {
    std::vector<PreviewLayer> layers;
    layers.reserve(sources.size());
    for (auto& s : sources) {
        if (!s) continue;
        // Cleared before the audio check, so sound-only sources do not stay stale and force a
        // rebuild on each tick.
        s->previewStale = false;
        if (isAudioType(s->type)) continue;
        layers.push_back(PreviewLayer{s->id, s->rect, s->locked, s->visible, s->type.rfind("mivora-", 0) == 0});
    }
    if (services_.preview) services_.preview->setLayers(std::move(layers));
}

void Scene::endTransition() {
    if (!transition) return;
    // The outgoing sources' sounds and the transition's own end with it;
    // the sources themselves go with the record.
    for (const auto& s : transition->outgoing)
        if (s) services_.clips.stopClips(s->id);
    services_.clips.stopClips("__transition");
    // Last, because the loop above still reads the ids of the sources this destroys.
    transition.reset();
}

void Scene::release() {
    // Before the sources go, since the transition's snapshots hold plain pointers into them.
    endTransition();
    sources.clear();
}

void Scene::apply(const Json& cmd) {
    // Held to the end; the mutex is not recursive, so a caller must not hold it already.
    std::lock_guard<std::mutex> lock(stateMutex);
    const Json& tr = cmd.get("transition");
    std::string type = tr.get("type").asString("cut");

    std::unique_ptr<SceneTransition> next;
    // With no sources yet there is nothing to change from, so a first scene is a cut.
    if (type != "cut" && !sources.empty() && transitionDrawable(type)) {
        next = std::make_unique<SceneTransition>();
        next->type = type;
        next->direction = tr.get("direction").asString("left");
        next->durationMs = clampF(tr.get("durationMs"), 300, 50, 20000);
        colorToRgb(parseColor(tr.get("color").asString("#000000"), 0x000000), next->fadeColor);
        if (type == "stinger") {
            const Json& st = tr.get("stinger");
            std::string video = st.get("video").asString("");
            if (video.empty()) {
                next.reset();  // a cut
            } else {
                auto stinger = std::make_unique<SceneTransition::Stinger>();
                if (services_.players) stinger->player = services_.players();
                // Without a player it is not ready in time: a cut.
                if (stinger->player) stinger->player->start(video, st.get("audio").asString(""), false);
                stinger->alpha = st.get("alpha").asBool(false);
                stinger->pointMs = clampF(st.get("pointMs"), 300, 0, 3600000);
                stinger->channel = st.get("channel").asString("alerts");
                next->stinger = std::move(stinger);
            }
        }
        // Taken before the loop below overwrites rect, visible and draw of reused sources. The
        // pointers stay valid because moving a unique_ptr does not move its Source.
        if (next)
            for (auto& s : sources) next->from.push_back(SourceSnapshot{s.get(), s->rect, s->visible, s->draw});
    }

    // The current sources by id and type, in list order, so each listed
    // element takes the first one not yet taken in constant time.
    std::unordered_map<std::string, std::vector<size_t>> byKey;
    byKey.reserve(sources.size());
    // Filled from the back so that pop_back() yields the lowest index: equal keys at 0 and 3 are
    // stored as {3, 0}, and 0 is taken first.
    for (size_t i = sources.size(); i-- > 0;)
        if (sources[i]) byKey[sourceKey(sources[i]->id, sources[i]->type)].push_back(i);

    std::vector<std::unique_ptr<Source>> listed;
    const Json& list = cmd.get("sources");
    if (list.isArray()) {
        listed.reserve(list.size());
        for (const Json& el : list.items()) {
            std::string id = el.get("id").asString("");
            std::string srcType = el.get("type").asString("");
            std::unique_ptr<Source> s;
            auto match = byKey.find(sourceKey(id, srcType));
            if (match != byKey.end() && !match->second.empty()) {
                // Reuse: the slot stays empty until the old list is dropped.
                s = std::move(sources[match->second.back()]);
                match->second.pop_back();
            }
            // Noted before the next line fills s, after which new and reused look alike.
            bool reused = s != nullptr;
            if (!s) s = std::make_unique<Source>(services_, id, srcType);
            s->name = el.get("name").asString("");
            s->visible = el.get("visible").asBool(true);
            s->locked = el.get("locked").asBool(false);
            s->rect = readRect(el.get("rect"));
            s->autoFit = el.get("autoFit").asBool(false);
            applyDrawConfig(s->draw, el);
            std::string text = el.get("config").dump();
            // Changes to name, visibility, rectangle or filters alone do not restart the producer.
            // A new source starts even if its text equals the empty configText.
            if (!reused || text != s->configText) {
                s->config = el.get("config");
                s->configText = std::move(text);
                s->start();
            }
            listed.push_back(std::move(s));
        }
    }

    // A running transition ends before any source is released, so no
    // snapshot outlives its source.
    endTransition();
    if (next) {
        // Moving leaves empty slots, so the clip loop further down passes these sources over;
        // their clips play on until endTransition().
        for (auto& old : sources)
            if (old) next->outgoing.push_back(std::move(old));
        // Read after the new sources have started, so time spent in their start() does not shorten
        // the transition.
        next->startTicks = monotonicTicks();
        // One and a half seconds from the start.
        if (next->stinger) next->stinger->readyDeadline = next->startTicks + ticksPerSecond() * 3 / 2;
        transition = std::move(next);
    }
    // Sources not taken are released here, on the render thread, after
    // their sound clips are stopped.
    for (auto& old : sources)
        if (old) services_.clips.stopClips(old->id);
    sources = std::move(listed);
    syncPreviewLayers();
}
