#include "compositor/scene.h"

#include "audio/audio_engine.h"
#include "common/clock.h"
#include "compositor/transition_math.h"
#include "core/control.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

std::mutex stateMutex;
std::vector<std::unique_ptr<Source>> activeSources;
std::unique_ptr<SceneTransition> activeTransition;

namespace {

float clampF(double v, double lo, double hi) {
    if (!(v >= lo)) return static_cast<float>(lo);  // also NaN
    if (v > hi) return static_cast<float>(hi);
    return static_cast<float>(v);
}

float atLeastZero(double v) { return v > 0 ? static_cast<float>(v) : 0.0f; }

void readCrop(const Json& obj, float out[4]) {
    const char* keys[4] = {"l", "t", "r", "b"};
    for (int i = 0; i < 4; ++i) out[i] = atLeastZero(obj.get(keys[i]).asNumber(0));
}

void fillColorOp(float* op, const Json& p) {
    op[0] = kFxColorCorrection;
    op[1] = clampF(p.get("gamma").asNumber(0), -3, 3);
    op[2] = clampF(p.get("contrast").asNumber(0), -4, 4);
    op[3] = clampF(p.get("brightness").asNumber(0), -1, 1);
    op[4] = clampF(p.get("saturation").asNumber(0), -1, 5);
    op[5] = clampF(p.get("hue").asNumber(0), -180, 180);
    op[6] = clampF(p.get("opacity").asNumber(1), 0, 1);
    colorToRgb(parseColor(p.get("multiply").asString(""), 0xFFFFFF), op + 8);
    op[11] = 1.0f;
    colorToRgb(parseColor(p.get("add").asString(""), 0x000000), op + 12);
}

void fillKeyOp(float* op, const Json& p, bool chroma) {
    op[0] = chroma ? kFxChromaKey : kFxColorKey;
    op[1] = clampF(p.get("similarity").asNumber(chroma ? 400 : 80), 1, 1000) / 1000.0f;
    op[2] = clampF(p.get("smoothness").asNumber(chroma ? 80 : 50), 1, 1000) / 1000.0f;
    op[3] = clampF(p.get("spill").asNumber(100), 1, 1000) / 1000.0f;
    colorToRgb(parseColor(p.get("key").asString("#00ff00"), 0x00FF00), op + 4);
}

void fillLumaOp(float* op, const Json& p) {
    op[0] = kFxLumaKey;
    op[1] = clampF(p.get("max").asNumber(1), 0, 1);
    op[2] = clampF(p.get("min").asNumber(0), 0, 1);
    op[3] = clampF(p.get("smooth").asNumber(0), 0, 1);
}

}  // namespace

// Source ---------------------------------------------------------------------

Source::~Source() = default;  // the texture releases itself; producers join their own threads

void Source::setStatus(std::string newState, std::string newMessage) {
    state = std::move(newState);
    message = std::move(newMessage);
}

void Source::emitStatus() {
    if (state == reportedState && message == reportedMessage) return;
    reportedState = state;
    reportedMessage = message;
    emit(Json::object().set("ev", "source.status").set("id", id).set("state", state).set("message", message));
}

void Source::emitAutoTransform() const {
    emit(Json::object()
             .set("ev", "source.transform")
             .set("id", id)
             .set("x", rect.x)
             .set("y", rect.y)
             .set("w", rect.w)
             .set("h", rect.h)
             .set("auto", true));
}

// Helpers --------------------------------------------------------------------

Source* findSource(const std::string& id) {
    for (auto& s : activeSources)
        if (s && s->id == id) return s.get();
    return nullptr;
}

bool isAudioType(const std::string& type) {
    return type == "audio-input" || type == "audio-output" || type == "audio-app";
}

uint32_t parseColor(const std::string& text, uint32_t fallback) {
    if (text.size() < 7 || text[0] != '#') return fallback;
    char digits[7];
    std::memcpy(digits, text.data() + 1, 6);
    digits[6] = '\0';
    // strtol's reading: leading blanks and a sign accepted, stops at the
    // first non-digit, no digit gives 0.
    long v = std::strtol(digits, nullptr, 16);
    return static_cast<uint32_t>(v) & 0xFFFFFFu;
}

void colorToRgb(uint32_t rgb, float out[3]) {
    out[0] = static_cast<float>((rgb >> 16) & 0xFF) / 255.0f;
    out[1] = static_cast<float>((rgb >> 8) & 0xFF) / 255.0f;
    out[2] = static_cast<float>(rgb & 0xFF) / 255.0f;
}

Rect readRect(const Json& value) {
    Rect r;
    if (!value.isObject()) return r;
    r.x = static_cast<float>(value.get("x").asNumber(0));
    r.y = static_cast<float>(value.get("y").asNumber(0));
    r.w = static_cast<float>(value.get("w").asNumber(0));
    r.h = static_cast<float>(value.get("h").asNumber(0));
    return r;
}

void syncPreviewLayers() {
    // The preview window keeps its own copy of the layers; it does not exist
    // in this build yet.
}

// Draw settings --------------------------------------------------------------

void applyDrawConfig(DrawSettings& draw, const Json& element) {
    draw = DrawSettings{};
    draw.opacity = clampF(element.get("opacity").asNumber(1), 0, 1);
    readCrop(element.get("crop"), draw.crop);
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
            draw.fx.sharpen = clampF(params.get("amount").asNumber(0.3), 0, 1);
            continue;
        }
        if (kind == "crop") {
            float extra[4];
            readCrop(params, extra);
            for (int i = 0; i < 4; ++i) draw.crop[i] += extra[i];
            continue;
        }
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
        ++draw.fx.count;
    }
}

// Transitions ----------------------------------------------------------------

void endTransition() {
    if (!activeTransition) return;
    // The outgoing sources' sounds and the transition's own end with it;
    // the sources themselves go with the record.
    for (const auto& s : activeTransition->outgoing)
        if (s) AudioEngine::stopClips(s->id);
    AudioEngine::stopClips("__transition");
    activeTransition.reset();
    releaseTransitionTargets();
}

void releaseScene() {
    endTransition();
    activeSources.clear();
}

// scene.set ------------------------------------------------------------------

void applyScene(const Json& cmd) {
    std::lock_guard<std::mutex> lock(stateMutex);
    const Json& tr = cmd.get("transition");
    std::string type = tr.get("type").asString("cut");

    std::unique_ptr<SceneTransition> transition;
    if (type != "cut" && !activeSources.empty() && transitionDrawable(type)) {
        transition = std::make_unique<SceneTransition>();
        transition->type = type;
        transition->direction = tr.get("direction").asString("left");
        transition->durationMs = clampF(tr.get("durationMs").asNumber(300), 50, 20000);
        colorToRgb(parseColor(tr.get("color").asString("#000000"), 0x000000), transition->fadeColor);
        if (type == "stinger") {
            transition->stinger = tr.get("stinger");
            if (transition->stinger.get("video").asString("").empty()) transition.reset();  // a cut
        }
        if (transition)
            for (auto& s : activeSources)
                transition->from.push_back(SourceSnapshot{s.get(), s->rect, s->visible, s->draw});
    }

    std::vector<std::unique_ptr<Source>> next;
    const Json& list = cmd.get("sources");
    if (list.isArray()) {
        next.reserve(list.size());
        for (const Json& el : list.items()) {
            std::string id = el.get("id").asString("");
            std::string srcType = el.get("type").asString("");
            std::unique_ptr<Source> s;
            for (auto& old : activeSources)
                if (old && old->id == id && old->type == srcType) {
                    s = std::move(old);  // reuse: the slot stays empty until the old list is dropped
                    break;
                }
            bool reused = s != nullptr;
            if (!s) {
                s = std::make_unique<Source>();
                s->id = id;
                s->type = srcType;
            }
            s->name = el.get("name").asString("");
            s->visible = el.get("visible").asBool(true);
            s->locked = el.get("locked").asBool(false);
            s->rect = readRect(el.get("rect"));
            s->autoFit = el.get("autoFit").asBool(false);
            applyDrawConfig(s->draw, el);
            std::string text = el.get("config").dump();
            if (!reused || text != s->configText) {
                s->config = el.get("config");
                s->configText = std::move(text);
                s->start();
            }
            next.push_back(std::move(s));
        }
    }

    // A running transition ends before any source is released, so no
    // snapshot outlives its source.
    endTransition();
    if (transition) {
        for (auto& old : activeSources)
            if (old) transition->outgoing.push_back(std::move(old));
        transition->startTicks = qpcNow();
        activeTransition = std::move(transition);
    }
    // Sources not taken are released here, on the render thread, after
    // their sound clips are stopped.
    for (auto& old : activeSources)
        if (old) AudioEngine::stopClips(old->id);
    activeSources = std::move(next);
    syncPreviewLayers();
}
