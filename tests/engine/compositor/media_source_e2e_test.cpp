// "media" sources through the real engine, on both decoder paths (the ffmpeg
// child and the in-process libav decoder), with files ffmpeg makes at test
// time: pictures in snapshots, sound on the channel's levels, the end of a
// file, "media.control", and the failures' texts.
#include "support/engine_process.h"
#include "support/media_fixtures.h"
#include "support/png_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

Json mediaSource(const std::string& path, bool loop = true, const std::string& endAction = "hide") {
    Json config = Json::object().set("path", path).set("loop", loop);
    if (!endAction.empty()) config.set("endAction", endAction);
    return Json::object()
        .set("id", "m")
        .set("type", "media")
        .set("rect", Json::parse(R"({"x":0,"y":0,"w":1280,"h":720})"))
        .set("config", std::move(config));
}

Json sceneOf(Json source) {
    return Json::object().set("cmd", "scene.set").set("sources", Json::array().push(std::move(source)));
}

// A video of one colour with a 440 Hz tone, H.264 + AAC in MP4 (libx264
// with B-frames writes an edit list).
bool makeColorClip(const std::string& path, const char* color, double seconds, bool sound = true,
                   const char* size = "160x90") {
    const std::string d = std::to_string(seconds);
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     std::string("color=c=") + color + ":s=" + size + ":r=30:d=" + d};
    if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=" + d});
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2"});
    if (sound) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
    return makeMedia(args, path);
}

std::optional<Json> waitStatus(EngineProcess& engine, const std::string& state, int timeoutMs = 15000) {
    return engine.waitFor(
        [&](const Json& j) {
            return j.get("ev").asString() == "source.status" && j.get("id").asString() == "m" &&
                   j.get("state").asString() == state;
        },
        timeoutMs);
}

// The largest peak of channel m in the "levels" of the next `ms`.
double peakOver(EngineProcess& engine, int ms) {
    double peak = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        auto lv = engine.waitFor(
            [](const Json& j) { return j.get("ev").asString() == "levels" && j.get("ch").get("m").isArray(); }, 1000);
        if (!lv) continue;
        for (const Json& v : lv->get("ch").get("m").items()) peak = std::max(peak, v.asNumber(0));
    }
    return peak;
}

// Whether channel m gets louder than `level` within `ms` (the decoder may
// take a while to start on a loaded machine).
bool soundHeard(EngineProcess& engine, double level, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        auto lv = engine.waitFor(
            [](const Json& j) { return j.get("ev").asString() == "levels" && j.get("ch").get("m").isArray(); }, 1000);
        if (!lv) continue;
        for (const Json& v : lv->get("ch").get("m").items())
            if (v.asNumber(0) > level) return true;
    }
    return false;
}

PngImage snapshot(EngineProcess& engine, const std::string& path) {
    auto r = engine.request(Json::object().set("cmd", "snapshot").set("path", path), 10000);
    PngImage img;
    EXPECT_TRUE(r && r->get("ok").asBool(false));
    EXPECT_TRUE(readPng(path, &img));
    return img;
}

// Waits until the canvas centre shows roughly the colour (snapshots every
// 100 ms for up to 10 s).
bool waitForColor(EngineProcess& engine, const TempDir& dir, int r, int g, int b) {
    for (int i = 0; i < 100; ++i) {
        PngImage img = snapshot(engine, dir.file("s.png"));
        if (img.w > 640) {
            const uint8_t* p = img.at(640, 360);
            if (std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class MediaSourceE2E : public ::testing::TestWithParam<const char*> {
protected:
    void start(std::vector<std::string> env = {}) {
        EngineProcess::Options o;
        o.env = std::move(env);
        o.env.push_back(std::string("MIVORA_MEDIA_DECODER=") + GetParam());
        ASSERT_TRUE(engine.startReady(o).isObject());
        engine.send(Json::parse(R"({"cmd":"audio.channels","channels":[{"id":"m","kind":"media"}]})"));
    }
    EngineProcess engine;
    TempDir dir;
};

TEST_P(MediaSourceE2E, FilePlaysPictureAndSoundAndLoops) {
    const std::string clip = dir.file("red clip.mp4");
    ASSERT_TRUE(makeColorClip(clip, "red", 1.0));
    start();
    ASSERT_TRUE(engine.request(sceneOf(mediaSource(clip))));
    ASSERT_TRUE(waitStatus(engine, "ok"));
    EXPECT_TRUE(waitForColor(engine, dir, 255, 0, 0));
    EXPECT_TRUE(soundHeard(engine, 0.1, 8000));
    // The clip is 1 s long and loops: it still sounds after 2 s, and it
    // never ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_GT(peakOver(engine, 800), 0.1);
    for (const Json& j : engine.history()) EXPECT_NE(j.get("ev").asString(), "media.ended");
    const std::string decoder = std::string(GetParam()) == "mf" ? "mf-cpu" : "ffmpeg";
    if (decoder == "mf-cpu") {
        EXPECT_TRUE(engine.waitForLog("playing with mf-cpu", 1000)) << engine.logText();
        EXPECT_TRUE(engine.waitForLog("edit list: picture", 1000)) << engine.logText();
    }
}

TEST_P(MediaSourceE2E, EndOfAFileAndItsEndActions) {
    const std::string clip = dir.file("green.mp4");
    ASSERT_TRUE(makeColorClip(clip, "lime", 0.6));
    start();
    struct Case {
        const char* endAction;
        bool keeps;
    } cases[] = {{"hide", false}, {"keep", true}};
    for (const Case& c : cases) {
        ASSERT_TRUE(engine.request(sceneOf(mediaSource(clip, false, c.endAction))));
        ASSERT_TRUE(waitStatus(engine, "waiting"));
        ASSERT_TRUE(engine.waitFor(
            [](const Json& j) { return j.get("ev").asString() == "media.ended" && j.get("id").asString() == "m"; },
            15000))
            << c.endAction;
        ASSERT_TRUE(waitStatus(engine, "ended", 2000));
        PngImage img = snapshot(engine, dir.file("end.png"));
        ASSERT_GT(img.w, 640);
        const uint8_t* p = img.at(640, 360);
        EXPECT_EQ(p[1] > 150, c.keeps) << c.endAction << " " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
        // A new scene without the source, so the next one starts afresh.
        ASSERT_TRUE(engine.request(Json::parse(R"({"cmd":"scene.set","sources":[]})")));
    }
}

TEST_P(MediaSourceE2E, ASoundOnlyFileEndsOnceItsSoundHasPlayed) {
    const std::string sound = dir.file("short.m4a");
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=0.5", "-c:a", "aac"}, sound));
    start();
    ASSERT_TRUE(engine.request(sceneOf(mediaSource(sound, false))));
    EXPECT_TRUE(soundHeard(engine, 0.1, 8000));
    ASSERT_TRUE(engine.waitFor(
        [](const Json& j) { return j.get("ev").asString() == "media.ended" && j.get("id").asString() == "m"; },
        10000));
    if (std::string(GetParam()) == "mf") EXPECT_TRUE(engine.waitForLog("playing with mf-audio", 1000));
}

TEST_P(MediaSourceE2E, ControlStopsAndRestarts) {
    const std::string clip = dir.file("blue.mp4");
    ASSERT_TRUE(makeColorClip(clip, "blue", 1.0));
    start();
    ASSERT_TRUE(engine.request(sceneOf(mediaSource(clip))));
    ASSERT_TRUE(waitForColor(engine, dir, 0, 0, 255));
    engine.send(Json::parse(R"({"cmd":"media.control","id":"m","action":"stop"})"));
    ASSERT_TRUE(waitStatus(engine, "stopped", 5000));
    EXPECT_TRUE(waitForColor(engine, dir, 0, 0, 0));  // no longer drawn
    peakOver(engine, 300);  // levels of blocks mixed before the stop may still arrive
    EXPECT_LT(peakOver(engine, 600), 0.01);           // and silent
    // Any other action restarts it from the config.
    engine.send(Json::parse(R"({"cmd":"media.control","id":"m","action":"play"})"));
    ASSERT_TRUE(waitStatus(engine, "waiting", 5000));
    EXPECT_TRUE(waitForColor(engine, dir, 0, 0, 255));
    // Unknown ids and other kinds do nothing.
    engine.send(Json::parse(R"({"cmd":"media.control","id":"nobody","action":"stop"})"));
    // Quitting while it plays stops its decoder before the audio engine.
    engine.send(Json::parse(R"({"cmd":"quit"})"));
    EXPECT_EQ(engine.waitExit(10000), 0);
}

TEST_P(MediaSourceE2E, SoundOnlyAndPictureOnlyFiles) {
    const std::string sound = dir.file("tone.m4a"), picture = dir.file("silent.mp4");
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=3", "-c:a", "aac"}, sound));
    ASSERT_TRUE(makeColorClip(picture, "yellow", 1.0, false, "160x120"));
    start();
    ASSERT_TRUE(engine.request(sceneOf(mediaSource(sound))));
    ASSERT_TRUE(waitStatus(engine, "ok"));
    EXPECT_TRUE(soundHeard(engine, 0.1, 8000));
    Json fitted = mediaSource(picture);
    fitted.set("autoFit", true);
    ASSERT_TRUE(engine.request(sceneOf(std::move(fitted))));
    EXPECT_TRUE(waitForColor(engine, dir, 255, 255, 0));
    // The first picture is fitted into the canvas: 4:3 fills its height.
    bool seen = false;
    for (const Json& j : engine.history()) {
        if (j.get("ev").asString() != "source.transform" || j.get("id").asString() != "m") continue;
        seen = true;
        EXPECT_TRUE(j.get("auto").asBool(false));
        EXPECT_DOUBLE_EQ(j.get("x").asNumber(-1), 160);
        EXPECT_DOUBLE_EQ(j.get("w").asNumber(-1), 960);
        EXPECT_DOUBLE_EQ(j.get("h").asNumber(-1), 720);
    }
    EXPECT_TRUE(seen);
}

TEST_P(MediaSourceE2E, Vp9AlphaIsBlendedThroughFfmpegAndOpaqueWhenForcedInProcess) {
    const std::string webm = dir.file("half red.webm");
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "color=c=red@0.5:s=64x36:r=30:d=1,format=yuva420p", "-c:v",
                           "libvpx-vp9", "-auto-alt-ref", "0"},
                          webm));
    start();
    ASSERT_TRUE(engine.request(sceneOf(mediaSource(webm))));
    // Over the black canvas: half red through ffmpeg (libvpx keeps the
    // alpha plane); the in-process path, forced by "mf", draws it opaque.
    const bool child = std::string(GetParam()) == "ffmpeg";
    EXPECT_TRUE(waitForColor(engine, dir, child ? 128 : 255, 0, 0));
}

TEST_P(MediaSourceE2E, FailuresCarryTheirTexts) {
    const std::string corrupt = dir.file("broken.mp4");
    ASSERT_TRUE(writeFileBytes(corrupt, std::string(4096, '\x17')));
    start();
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {dir.file("missing.mp4"), "الملف غير موجود: " + dir.file("missing.mp4")},
        {corrupt, "لا يحتوي الملف فيديو أو صوتًا قابلًا للتشغيل"},
        {"", "اختر ملف فيديو أو صوت من خصائص المصدر."},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(engine.request(sceneOf(mediaSource(c.path))));
        auto st = waitStatus(engine, "error");
        ASSERT_TRUE(st) << c.path;
        EXPECT_EQ(st->get("message").asString(), c.message);
        ASSERT_TRUE(engine.request(Json::parse(R"({"cmd":"scene.set","sources":[]})")));
    }
}

INSTANTIATE_TEST_SUITE_P(Decoders, MediaSourceE2E, ::testing::Values("ffmpeg", "mf"));

}  // namespace
