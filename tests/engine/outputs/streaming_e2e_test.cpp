// Live streams from the real engine into local ingest servers (an ffmpeg
// RTMP or SRT listener, socat for TLS), and the reconnection of a stream
// whose server refuses or goes away.
#include "libs/common/clock.h"
#include "output_e2e_util.h"
#include "support/ingest_server.h"
#include "support/media_probe.h"

#include <gtest/gtest.h>
#include <thread>

using namespace outputs_e2e;

namespace {

// Compared word for word with the message of the final "error" event, so a change of the engine's
// text has to be repeated here.
constexpr const char* kGiveUp =
    "تعذر الوصول إلى خادم البث بعد 5 محاولات. تحقق من الإنترنت وعنوان الخادم ثم ابدأ البث من جديد.";

// Gives each test a fresh engine with one plain scene. No sound source is configured, yet the
// received files must still contain an audio track.
class StreamingE2E : public ::testing::Test {
protected:
    void SetUp() override {
        EngineProcess::Options o;
        o.env = {"MIVORA_STUDIO_DATA=" + dir.path()};
        ASSERT_FALSE(engine.startReady(o).isNull());
        engine.send(colourScene("#c04020"));
    }

    // The tests call this in sequence, following the stream from one state to the next. The
    // timeout is in milliseconds and the result is empty when it runs out, so callers check it
    // before reading fields.
    std::optional<Json> state(const std::string& s, int timeoutMs = 20000) {
        return waitState(engine, "stream.state", s, timeoutMs);
    }

    // Streams for a moment once live, then stops.
    void streamBriefly(const Json& start) {
        engine.send(start);
        ASSERT_TRUE(state("connecting")) << engine.logText();
        auto live = state("live", 30000);
        ASSERT_TRUE(live) << engine.logText();
        // Counted from "live", not from the start command, so a slow connection does not shorten
        // the material the server receives.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        engine.send(Json::object().set("cmd", "stream.stop"));
        auto stopped = state("stopped", 30000);
        ASSERT_TRUE(stopped) << engine.logText();
        EXPECT_TRUE(stopped->get("userStop").asBool(false));
    }

    // Call it after the server has ended, when the file is complete. The limit of 15 pictures is
    // half a second at 30 per second, against the second and a half that the tests stream.
    static void expectAv(const std::string& file) {
        ProbedMedia m = probeMedia(file);
        ASSERT_TRUE(m.ok) << file << ": " << m.error;
        ASSERT_TRUE(m.first("video") && m.first("audio")) << file;
        EXPECT_EQ(m.first("video")->codec, "h264");
        EXPECT_EQ(m.first("audio")->codec, "aac");
        EXPECT_GT(m.first("video")->frames, 15);
    }

    TempDir dir;
    EngineProcess engine;
};

}  // namespace

TEST_F(StreamingE2E, RtmpIngestReceivesPictureAndSoundWithoutTheKeyShown) {
    const std::string key = "sk-5f3a9c71";
    IngestServer ingest(IngestServer::Kind::Rtmp, dir.file("in.flv"), "live/" + key);
    ASSERT_TRUE(ingest.ok());
    // Passing the key as "secret" as well tells the engine which text to hide, besides what it can
    // find in the address.
    streamBriefly(Json::object().set("cmd", "stream.start").set("url", ingest.url()).set("secret", key));
    // Waits for the listener to exit by itself, which happens after the stream closes; code 0
    // means it finished writing its file.
    EXPECT_EQ(ingest.waitEnd(20000), 0);
    expectAv(dir.file("in.flv"));

    const std::string log = engine.logText();
    // Finding the mask proves that the address was logged at all. Without this, the absence of the
    // key on the next line could simply mean that nothing was written.
    EXPECT_NE(log.find("****"), std::string::npos);
    EXPECT_EQ(log.find(key), std::string::npos) << "the stream key is in the log";
    // The key must not leak through events either, so each recorded message is searched in its
    // serialised form.
    for (const Json& j : engine.history()) EXPECT_EQ(j.dump().find(key), std::string::npos) << j.dump();
}

TEST_F(StreamingE2E, TwoDestinationsAtOnceEachGetTheStream) {
    // The destinations differ in application name as well as key, so a stream sent twice to one
    // address could not satisfy both servers.
    IngestServer a(IngestServer::Kind::Rtmp, dir.file("a.flv"), "live/keyAAAA");
    IngestServer b(IngestServer::Kind::Rtmp, dir.file("b.flv"), "app/keyBBBB");
    ASSERT_TRUE(a.ok() && b.ok());
    Json urls = Json::array();
    urls.push(Json::object().set("url", a.url()).set("secret", "keyAAAA"));
    urls.push(Json::object().set("url", b.url()).set("secret", "keyBBBB"));
    engine.send(Json::object().set("cmd", "stream.start").set("urls", urls));
    auto live = state("live", 30000);
    ASSERT_TRUE(live) << engine.logText();
    // With several destinations the event carries a summary with their number in place of an
    // address.
    EXPECT_EQ(live->get("path").asString(""), "multi(2 وجهات)");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    engine.send(Json::object().set("cmd", "stream.stop"));
    ASSERT_TRUE(state("stopped", 30000));
    // Both servers must end normally. One of them failing would show that the destinations do not
    // each receive a complete stream.
    EXPECT_EQ(a.waitEnd(20000), 0);
    EXPECT_EQ(b.waitEnd(20000), 0);
    expectAv(dir.file("a.flv"));
    expectAv(dir.file("b.flv"));
}

TEST_F(StreamingE2E, RtmpsGoesThroughTls) {
    IngestServer ingest(IngestServer::Kind::Rtmp, dir.file("tls.flv"), "live/tlskey1");
    ASSERT_TRUE(ingest.ok());
    // Takes TLS connections on its own port and passes them on to the plain RTMP listener, so the
    // listener must already exist and its port be known.
    TlsFront front(ingest.port(), dir.path());
    ASSERT_TRUE(front.ok());
    // The address is put together by hand because ingest.url() leads straight to the plain port
    // and would bypass TLS. The path must still match the one the listener expects.
    streamBriefly(Json::object()
                      .set("cmd", "stream.start")
                      .set("url", "rtmps://127.0.0.1:" + std::to_string(front.port()) + "/live/tlskey1"));
    EXPECT_EQ(ingest.waitEnd(20000), 0);
    expectAv(dir.file("tls.flv"));
}

TEST_F(StreamingE2E, SrtIngestGetsMpegTs) {
    IngestServer ingest(IngestServer::Kind::Srt, dir.file("srt.ts"));
    ASSERT_TRUE(ingest.ok());
    streamBriefly(Json::object().set("cmd", "stream.start").set("url", ingest.url()));
    EXPECT_EQ(ingest.waitEnd(20000), 0);
    expectAv(dir.file("srt.ts"));
    // The logged command shows the container right before the address. Checking it tells a
    // deliberate choice of MPEG-TS from a file that merely happened to be readable.
    EXPECT_NE(engine.logText().find(" -f mpegts srt://"), std::string::npos);
}

TEST_F(StreamingE2E, RefusedIngestIsRetriedFiveTimesThreeSecondsApartThenGivenUp) {
    // Nothing listens on the free port, so the connection is refused at once and each attempt is
    // short.
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(freePort()) + "/live/refusedkey";
    engine.send(Json::object().set("cmd", "stream.start").set("url", url));
    auto dropped = state("dropped", 30000);
    ASSERT_TRUE(dropped) << engine.logText();
    EXPECT_FALSE(dropped->get("userStop").asBool(true));
    // This message reaches the user, so it has to carry the mask instead of the key that ffmpeg
    // printed as part of the address.
    const std::string message = dropped->get("message").asString("");
    EXPECT_NE(message.find("****"), std::string::npos) << message;
    EXPECT_EQ(message.find("refusedkey"), std::string::npos) << message;
    // Zero means no earlier attempt has been timed, so the first pass has nothing to compare with.
    int64_t previous = 0;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        auto r = state("reconnecting", 30000);
        ASSERT_TRUE(r) << attempt;
        int64_t now = monotonicTicks();
        EXPECT_EQ(r->get("attempt").asInt(0), attempt);
        if (previous) {
            // 28 * ticks / 10 is 2.8 s. The tolerance of 0.2 s covers delays between the engine
            // sending an event and the test seeing it; a late event is not an error here.
            EXPECT_GE(now - previous, 28 * ticksPerSecond() / 10) << "attempt " << attempt << " came early";
        }
        previous = now;
        ASSERT_TRUE(state("connecting", 30000));
        // Waiting for both states keeps the loop in step with the engine, so the next
        // "reconnecting" belongs to the next attempt.
        ASSERT_TRUE(state("dropped", 30000));
    }
    auto gaveUp = state("error", 30000);
    ASSERT_TRUE(gaveUp);
    EXPECT_EQ(gaveUp->get("message").asString(""), kGiveUp);
    // Longer than the 3 s between attempts, so a sixth retry would have had time to appear in the
    // states read below.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    auto states = statesSeen(engine, "stream.state");
    // One for the original start plus five retries.
    EXPECT_EQ(std::count(states.begin(), states.end(), std::string("connecting")), 6) << "an attempt after giving up";
}

TEST_F(StreamingE2E, AStreamWhoseServerComesBackGoesLiveAgain) {
    // The port is chosen before a server exists, so the stream can fail on it first and find the
    // server there later.
    const int port = freePort();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/backkey1";
    engine.send(Json::object().set("cmd", "stream.start").set("url", url));
    ASSERT_TRUE(state("dropped", 30000)) << engine.logText();
    ASSERT_TRUE(state("reconnecting", 30000));
    ASSERT_TRUE(state("dropped", 30000));
    // The second announcement leaves a pause of about three seconds before the next attempt, and
    // the server is started inside it.
    auto second = state("reconnecting", 30000);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->get("attempt").asInt(0), 2);
    IngestServer ingest(IngestServer::Kind::Rtmp, dir.file("back.flv"), "live/backkey1", port);
    ASSERT_TRUE(ingest.ok());
    ASSERT_TRUE(state("live", 30000)) << engine.logText();
    // Live again: a fresh count of attempts, and ffmpeg's progress in "stats".
    ASSERT_TRUE(engine.request(Json::object().set("cmd", "hello")));
    // Wants a "stats" event that already holds ffmpeg's own counters, because these appear only
    // after ffmpeg has reported progress. The request above it skips events from the failed
    // attempts.
    auto stats = engine.waitFor(
        [](const Json& j) {
            return j.get("ev").asString("") == "stats" && j.get("outputs").get("stream").has("ff_total_size");
        },
        10000);
    ASSERT_TRUE(stats);
    const Json& st = stats->get("outputs").get("stream");
    // Going live resets the count, so a later interruption gets its full five attempts again. The
    // default of -1 keeps a missing field from passing as 0.
    EXPECT_EQ(st.get("retries").asInt(-1), 0);
    EXPECT_EQ(st.get("state").asInt(-1), 2);
    EXPECT_EQ(st.get("targetKbps").asInt(0), 3500);
    EXPECT_GT(st.get("pipeBytes").asInt64(0), 0);
    engine.send(Json::object().set("cmd", "stream.stop"));
    ASSERT_TRUE(state("stopped", 30000));
    auto states = statesSeen(engine, "stream.state");
    // Two attempts failed before the server came back; one more can fail
    // while a loaded machine starts the server, but never all five.
    const auto reconnects = std::count(states.begin(), states.end(), std::string("reconnecting"));
    EXPECT_GE(reconnects, 2);
    EXPECT_LE(reconnects, 4);
    // The failures before the server came back must not end in the final "error" state.
    EXPECT_EQ(std::count(states.begin(), states.end(), std::string("error")), 0);
}

TEST_F(StreamingE2E, StopWinsOverAScheduledReconnect) {
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(freePort()) + "/live/stopkey1";
    engine.send(Json::object().set("cmd", "stream.start").set("url", url));
    // Stops in the pause between two attempts, when no ffmpeg is running and only the schedule has
    // to be cancelled.
    ASSERT_TRUE(state("reconnecting", 30000)) << engine.logText();
    engine.send(Json::object().set("cmd", "stream.stop"));
    ASSERT_TRUE(state("stopped", 10000));
    // A second more than the pause between attempts, so a retry that was not cancelled would be
    // seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    auto states = statesSeen(engine, "stream.state");
    EXPECT_EQ(std::count(states.begin(), states.end(), std::string("connecting")), 1) << "a stopped stream reconnected";
}

TEST_F(StreamingE2E, RefusalsAndBadDestinations) {
    // A stop with nothing running is still answered with "stopped", so the sender need not know
    // the state first.
    engine.send(Json::object().set("cmd", "stream.stop"));
    ASSERT_TRUE(state("stopped", 10000));
    // An empty address, a local file and an unsupported scheme give the same message. Nothing is
    // retried, as the first state awaited is "error".
    for (const char* bad : {"", "file:///etc/passwd", "http://127.0.0.1/x"}) {
        engine.send(Json::object().set("cmd", "stream.start").set("url", bad));
        auto err = state("error", 10000);
        ASSERT_TRUE(err) << bad;
        EXPECT_EQ(err->get("message").asString(""),
                  "عنوان البث غير صالح. استخدم عنواناً يبدأ بـ rtmp:// أو rtmps:// أو srt://");
    }
    IngestServer ingest(IngestServer::Kind::Rtmp, dir.file("r.flv"), "live/refusal1");
    ASSERT_TRUE(ingest.ok());
    engine.send(Json::object().set("cmd", "stream.start").set("url", ingest.url()));
    ASSERT_TRUE(state("live", 30000)) << engine.logText();
    // The second start names the same valid address, so the refusal can come only from the stream
    // already being live.
    auto refused = engine.request(Json::object().set("cmd", "stream.start").set("url", ingest.url()));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->get("error").asString(""), "البث يعمل بالفعل");
    engine.send(Json::object().set("cmd", "stream.stop"));
    // Confirms that the refused start left the running stream in a state where it can be stopped
    // normally.
    ASSERT_TRUE(state("stopped", 30000));
}
