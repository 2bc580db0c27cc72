// The settings of "record.start" and "stream.start" as the outputs' door
// reads them: defaults, numbers from outside, destinations and refusals.
#include "outputs/output_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Json parsed(const char* text) {
    bool ok = false;
    Json j = Json::parse(text, &ok);
    EXPECT_TRUE(ok) << text;
    return j;
}

// The EXPECT reports a refusal and the default settings are returned, so a failed result is never
// dereferenced. ASSERT would not compile in a function that returns a value.
OutputSettings accepted(const Json& cmd, bool stream) {
    Result<OutputSettings> s = parseOutputSettings(cmd, stream);
    EXPECT_TRUE(s) << cmd.dump() << ": " << (s ? std::string() : s.failure().reason);
    return s ? *s : OutputSettings{};
}

}  // namespace

TEST(OutputSettingsTest, DefaultsOfARecordingAndAStream) {
    const OutputSettings rec = accepted(parsed(R"({"cmd":"record.start","path":"/v/a.mp4"})"), false);
    EXPECT_FALSE(rec.stream);
    EXPECT_EQ(rec.encoder, "libx264");
    EXPECT_EQ(rec.kbps, 6000);
    EXPECT_FALSE(rec.nvencInFfmpeg);
    EXPECT_EQ(rec.secrets, "");
    EXPECT_EQ(rec.path, "/v/a.mp4");
    EXPECT_EQ(rec.container, RecordContainer::Mp4);
    EXPECT_TRUE(rec.urls.empty());

    // The path has a single part, "app", so no key is found in it and secrets stays empty, unlike
    // "/live/key-1234" further down.
    const OutputSettings live = accepted(parsed(R"({"cmd":"stream.start","url":"rtmp://h/app"})"), true);
    EXPECT_TRUE(live.stream);
    EXPECT_EQ(live.encoder, "libx264");
    EXPECT_EQ(live.kbps, 3500);
    EXPECT_EQ(live.urls, std::vector<std::string>{"rtmp://h/app"});
    EXPECT_EQ(live.secrets, "");
}

TEST(OutputSettingsTest, KbpsIsReadFiniteAndWithinItsRange) {
    struct Case {
        const char* json;
        int kbps;
    };
    // Text holding a number is read like the number, and fractions are cut off. What is not a
    // finite number takes the fallback, while a finite number out of range goes to the nearer
    // limit. 2147483648 is one past the largest int, so the limit has to be applied before the
    // conversion to int.
    const Case cases[] = {
        {"2500.9", 2500},      {"null", 6000},         {"\"4000\"", 4000},      {"nan", 6000},
        {"\"nan\"", 6000},     {"inf", 6000},          {"\"-inf\"", 6000},      {"1e300", kMaxKbps},
        {"-1e300", kMinKbps},  {"2147483648", kMaxKbps}, {"-2147483648", kMinKbps}, {"0", kMinKbps},
        {"-5", kMinKbps},      {"[]", 6000},           {"\"\"", 6000},          {"true", kMinKbps},
    };
    for (const Case& c : cases) {
        bool ok = false;
        Json v = Json::parse(c.json, &ok);
        // The parser takes bare nan and inf, so these values do reach readKbps.
        ASSERT_TRUE(ok) << c.json;
        EXPECT_EQ(readKbps(v, 6000), c.kbps) << c.json;
        // The same number through the whole command; a stream's default is 3500.
        EXPECT_EQ(accepted(Json::object().set("path", "/v/a.mp4").set("kbps", v), false).kbps, c.kbps) << c.json;
        // No case asks for 6000 itself, so 6000 in the table means the fallback was used: null
        // expects 3500 for a stream, while 2500.9 expects 2500 for both kinds.
        const int streamDefault = c.kbps == 6000 ? 3500 : c.kbps;
        EXPECT_EQ(accepted(Json::object().set("url", "srt://h:1").set("kbps", v), true).kbps, streamDefault) << c.json;
    }
}

TEST(OutputSettingsTest, EncoderNvencChoiceAndContainer) {
    struct Case {
        const char* json;
        std::string encoder;
        bool nvencInFfmpeg;
        RecordContainer container;
    };
    // Only the exact text "ffmpeg" sets nvencInFfmpeg, and only the exact lower-case "mkv" gives
    // Matroska; other values, of whatever type, fall back quietly instead of refusing the command.
    // A number as encoder is kept as its text, and null counts as not given.
    const Case cases[] = {
        {R"({"encoder":"h264_nvenc"})", "h264_nvenc", false, RecordContainer::Mp4},
        {R"({"encoder":"h264_nvenc","nvenc":"ffmpeg"})", "h264_nvenc", true, RecordContainer::Mp4},
        {R"({"nvenc":"native","container":"mkv"})", "libx264", false, RecordContainer::Matroska},
        // An encoder no one knows is kept as asked (it is encoded by libx264).
        {R"({"encoder":"h266_magic","container":"mov"})", "h266_magic", false, RecordContainer::Mp4},
        {R"({"encoder":5,"nvenc":7,"container":["mkv"]})", "5", false, RecordContainer::Mp4},
        {R"({"encoder":null,"container":"MKV"})", "libx264", false, RecordContainer::Mp4},
    };
    for (const Case& c : cases) {
        Json cmd = parsed(c.json);
        // The path ends in .mkv in every case, also where Mp4 is expected: the container comes
        // from its own field and not from the file name.
        cmd.set("path", "/v/a.mkv");
        const OutputSettings s = accepted(cmd, false);
        EXPECT_EQ(s.encoder, c.encoder) << c.json;
        EXPECT_EQ(s.nvencInFfmpeg, c.nvencInFfmpeg) << c.json;
        EXPECT_EQ(s.container, c.container) << c.json;
    }
}

TEST(OutputSettingsTest, DestinationsAndTheirSecrets) {
    struct Case {
        const char* json;
        std::vector<std::string> urls;
        // Each secret is followed by a newline. Named secrets come before those found inside the
        // URLs, and one found both ways is listed twice. Inside a URL the stream key, the
        // passphrase of the query and the password before the host are picked up.
        std::string secrets;
    };
    const Case cases[] = {
        // The secret named, then the key inside the URL.
        {R"({"url":"rtmp://h/live/key-1234","secret":"key-1234"})", {"rtmp://h/live/key-1234"}, "key-1234\nkey-1234\n"},
        // Several destinations: their own secrets replace "secret"; empty ones are skipped.
        {R"({"urls":[{"url":"RTMP://a/live/abcd","secret":"abcd"},{"url":"","secret":"lost"},{"url":"srt://b:1"}],
            "url":"rtmp://ignored/x/y","secret":"ignored"})",
         {"rtmp://a/live/abcd", "srt://b:1"}, "abcd\nabcd\n"},
        // Destinations naming no secret keep "secret".
        {R"({"urls":[{"url":"srt://b:1?passphrase=longpass1"}],"secret":"kept-secret"})",
         {"srt://b:1?passphrase=longpass1"}, "kept-secret\nlongpass1\n"},
        // No usable entry in "urls": "url" and "secret".
        {R"({"urls":[{"url":""}],"url":"rtmps://u:hunter22@h/app","secret":"abc"})", {"rtmps://u:hunter22@h/app"},
         "abc\nhunter22\n"},
    };
    for (const Case& c : cases) {
        const OutputSettings s = accepted(parsed(c.json), true);
        EXPECT_EQ(s.urls, c.urls) << c.json;
        EXPECT_EQ(s.secrets, c.secrets) << c.json;
    }
}

TEST(OutputSettingsTest, RefusesDestinationsThatAreNotStreamsOrFiles) {
    // Gives back the message meant for the user, or an empty string if the command was accepted,
    // so the comparison at the call fails as well.
    auto refusal = [](const Json& cmd, bool stream) {
        Result<OutputSettings> s = parseOutputSettings(cmd, stream);
        EXPECT_FALSE(s) << cmd.dump();
        return s ? std::string() : s.failure().userMessage;
    };
    for (const char* url : {"", "file:///home/u/.bashrc", "-y", "http://x/y", "rtmp://", "pipe:1",
                            "rtmp://h/live/k\nfake log line"})
        EXPECT_EQ(refusal(Json::object().set("url", url), true), kStreamUrlError) << url;
    EXPECT_EQ(refusal(Json::object(), true), kStreamUrlError);
    EXPECT_EQ(refusal(Json::object().set("url", 5), true), kStreamUrlError);
    // One bad destination refuses the whole command, even after a good one. This differs from an
    // entry with an empty url, which is skipped.
    Json urls = Json::array();
    urls.push(Json::object().set("url", "rtmp://ok/live/key1"));
    urls.push(Json::object().set("url", "concat:/etc/passwd"));
    EXPECT_EQ(refusal(Json::object().set("urls", urls), true), kStreamUrlError);
    // A bare file name is refused like a URL or a pipe; the accepted paths in these tests all
    // start with a slash.
    for (const char* path : {"", "out.mp4", "pipe:1", "-", "rtmp://x/y", "file:/tmp/a.mp4", "/v/a\n.mp4"})
        EXPECT_EQ(refusal(Json::object().set("path", path), false), kRecordPathError) << path;
    EXPECT_EQ(refusal(Json::object(), false), kRecordPathError);
    EXPECT_EQ(refusal(Json::object().set("path", 12), false), kRecordPathError);
}
