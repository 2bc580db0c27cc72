#include "outputs/encoder_args.h"
#include "outputs/encoder_command.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Args = std::vector<std::string>;

struct Built {
    bool ok = false;
    OutputSettings settings;
    EncoderCommand cmd;
    std::string error;  // the refusal the user is shown
};

// The settings as the door reads them, with the encoder and bitrate given,
// then the command built from them.
Built build(bool stream, const Json& json, const std::string& encoder = "libx264", int kbps = 6000,
            bool nativeTs = false) {
    Built b;
    Result<OutputSettings> parsed = parseOutputSettings(json, stream);
    if (!parsed) {
        b.error = parsed.failure().userMessage;
        return b;
    }
    b.ok = true;
    b.settings = *parsed;
    b.settings.encoder = encoder;
    b.settings.kbps = kbps;
    b.cmd = buildEncoderCommand(b.settings, {.width = 1280,
                                             .height = 720,
                                             .fps = 30,
                                             .videoPipe = "/run/mivora/mivora-7-x-1-v",
                                             .audioPipe = "/run/mivora/mivora-7-x-2-a",
                                             .nativeTs = nativeTs});
    return b;
}

const Args kInputs = {"-hide_banner", "-nostdin", "-loglevel", "level+warning", "-nostats", "-progress", "pipe:1",
                      "-stats_period", "1", "-probesize", "32", "-analyzeduration", "0", "-f", "rawvideo",
                      "-pix_fmt", "nv12", "-video_size", "1280x720", "-framerate", "30", "-color_range", "tv",
                      "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-i",
                      "/run/mivora/mivora-7-x-1-v", "-probesize", "32", "-analyzeduration", "0", "-f", "f32le",
                      "-ar", "48000", "-ac", "2", "-i", "/run/mivora/mivora-7-x-2-a", "-map", "0:v", "-map", "1:a"};

Args concat(std::initializer_list<Args> parts) {
    Args all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const Args kX264At6000 = {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "6000k", "-maxrate", "6000k",
                          "-bufsize", "12000k", "-g", "60", "-pix_fmt", "yuv420p"};
const Args kAac = {"-c:a", "aac", "-b:a", "160k", "-ar", "48000"};

}  // namespace

TEST(EncoderCommandTest, RecordingsWriteTheChosenContainer) {
    struct Case {
        const char* container;
        Args tail;
    };
    const Case cases[] = {
        {"mp4", {"-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-flush_packets", "1", "-y", "/home/u/Videos/a.mp4"}},
        {"mov", {"-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-flush_packets", "1", "-y", "/home/u/Videos/a.mp4"}},
        {"mkv", {"-f", "matroska", "-cluster_time_limit", "200", "-flush_packets", "1", "-y", "/home/u/Videos/a.mp4"}},
    };
    for (const Case& c : cases) {
        Built b = build(false, Json::object().set("path", "/home/u/Videos/a.mp4").set("container", c.container));
        ASSERT_TRUE(b.ok) << c.container;
        EXPECT_EQ(b.cmd.args, concat({kInputs, kX264At6000, kAac, c.tail})) << c.container;
        EXPECT_EQ(b.cmd.target, "/home/u/Videos/a.mp4");
    }
}

TEST(EncoderCommandTest, OneDestinationGetsTheMuxerOfItsScheme) {
    struct Case {
        const char* url;
        Args tail;
    };
    const Case cases[] = {
        {"rtmp://127.0.0.1/live/abcd1234", {"-f", "flv", "-flvflags", "no_duration_filesize", "rtmp://127.0.0.1/live/abcd1234"}},
        // ffmpeg knows protocols by their lower-case names.
        {"RTMPS://ingest.example/app/k", {"-f", "flv", "-flvflags", "no_duration_filesize", "rtmps://ingest.example/app/k"}},
        // FLV over SRT is refused by SRT ingest servers: MPEG-TS there.
        {"srt://127.0.0.1:9000?mode=caller", {"-f", "mpegts", "srt://127.0.0.1:9000?mode=caller"}},
    };
    for (const Case& c : cases) {
        Built b = build(true, Json::object().set("url", c.url), "libx264", 6000);
        ASSERT_TRUE(b.ok) << c.url;
        EXPECT_EQ(b.cmd.args, concat({kInputs, kX264At6000, kAac, c.tail})) << c.url;
    }
}

TEST(EncoderCommandTest, SeveralDestinationsEachGetTheirOwnEncoder) {
    Json urls = Json::array();
    urls.push(Json::object().set("url", "rtmp://a.example/live/keyA1").set("secret", "keyA1"));
    urls.push(Json::object().set("url", "").set("secret", "unused-secret"));
    urls.push(Json::object().set("url", "srt://b.example:9000").set("secret", ""));
    Built b = build(true, Json::object().set("urls", urls).set("secret", "ignored"));
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.settings.urls, (Args{"rtmp://a.example/live/keyA1", "srt://b.example:9000"}));
    EXPECT_EQ(b.settings.secrets.rfind("keyA1\n", 0), 0u) << b.settings.secrets;
    EXPECT_EQ(b.settings.secrets.find("unused-secret"), std::string::npos);
    EXPECT_EQ(b.settings.secrets.find("ignored"), std::string::npos);
    EXPECT_EQ(b.cmd.target, "multi(2 وجهات)");
    EXPECT_EQ(b.cmd.args, concat({kInputs, kX264At6000, kAac,
                                  {"-f", "flv", "-flvflags", "no_duration_filesize", "rtmp://a.example/live/keyA1",
                                   "-map", "0:v", "-map", "1:a"},
                                  kX264At6000, kAac, {"-f", "mpegts", "srt://b.example:9000"}}));
}

TEST(EncoderCommandTest, EmptyUrlsFallBackToUrlAndItsSecret) {
    Built b = build(true, Json::object()
                              .set("urls", Json::array())
                              .set("url", "rtmp://127.0.0.1/live/sekrit-key")
                              .set("secret", "sekrit-key"));
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.cmd.target, "rtmp://127.0.0.1/live/****");
}

TEST(EncoderCommandTest, KeysInsideUrlsAreHiddenEvenWhenNotNamed) {
    Built rtmp = build(true, Json::object().set("url", "rtmp://127.0.0.1:1935/live/streamkey99"));
    ASSERT_TRUE(rtmp.ok);
    EXPECT_EQ(rtmp.cmd.target, "rtmp://127.0.0.1:1935/live/****");
    EXPECT_EQ(commandLogText(rtmp.cmd.args, rtmp.settings.secrets).find("streamkey99"), std::string::npos);
    Built srt = build(true, Json::object().set("url", "srt://h:9000?streamid=publish-me&passphrase=longpassphrase1"));
    ASSERT_TRUE(srt.ok);
    EXPECT_EQ(srt.cmd.target, "srt://h:9000?streamid=****&passphrase=****");
    // An RTMP address with only an application has no key to hide.
    Built app = build(true, Json::object().set("url", "rtmp://host.example/live"));
    EXPECT_EQ(app.cmd.target, "rtmp://host.example/live");
}

TEST(EncoderCommandTest, PasswordsAndCredentialParametersAreHidden) {
    struct Case {
        const char* url;
        const char* target;
        const char* hidden;
    } cases[] = {
        {"rtmp://user:hunter22@ingest.example/live/streamkey1", "rtmp://user:****@ingest.example/live/****",
         "hunter22"},
        {"rtmps://ingest.example:443/app?key=SECRETKEY&other=visible", "rtmps://ingest.example:443/app?key=****&other=visible",
         "SECRETKEY"},
        {"rtmp://h/live/abcd?Token=tok-12345", "rtmp://h/live/****?Token=****", "tok-12345"},
        {"srt://u:pa55word@h:9000?streamid=publish-me", "srt://u:****@h:9000?streamid=****", "pa55word"},
    };
    for (const Case& c : cases) {
        Built b = build(true, Json::object().set("url", c.url));
        ASSERT_TRUE(b.ok) << c.url;
        EXPECT_EQ(b.cmd.target, c.target);
        EXPECT_EQ(commandLogText(b.cmd.args, b.settings.secrets).find(c.hidden), std::string::npos) << c.url;
    }
}

TEST(EncoderCommandTest, SchemesInCapitalsReachFfmpegInLowerCase) {
    Built b = build(true, Json::object().set("url", "RTMP://Host.Example/Live/KeyKey"));
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.cmd.args.back(), "rtmp://Host.Example/Live/KeyKey");
    Built srt = build(true, Json::object().set("url", "SRT://h:9000"));
    ASSERT_TRUE(srt.ok);
    EXPECT_NE(std::find(srt.cmd.args.begin(), srt.cmd.args.end(), "mpegts"), srt.cmd.args.end());
}

TEST(EncoderCommandTest, MaskSecretsHidesEveryLongEnoughLine) {
    struct Case {
        const char* text;
        const char* secrets;
        const char* expected;
    };
    const Case cases[] = {
        {"key abcd and abcd", "abcd", "key **** and ****"},
        {"abc stays", "abc", "abc stays"},                       // shorter than 4 bytes
        {"one two-secret three", "\n\ntwo-secret\n", "one **** three"},  // empty lines ignored
        {"A1234 B5678", "A1234\nB5678\n", "**** ****"},
        {"nothing", "", "nothing"},
    };
    for (const Case& c : cases) EXPECT_EQ(maskSecrets(c.text, c.secrets), c.expected) << c.text;
}

TEST(EncoderCommandTest, LoggedCommandStartsWithABlankAndHidesSecrets) {
    EXPECT_EQ(commandLogText({"-i", "rtmp://h/live/key-1234"}, "key-1234\n"), " -i rtmp://h/live/****");
}

TEST(EncoderArgsTest, EveryEncoderGetsItsOptions) {
    EXPECT_EQ(encoderArgs("h264_mf", 3000, 30, false),
              (Args{"-c:v", "h264_mf", "-hw_encoding", "1", "-scenario", "camera_record", "-rate_control", "cbr",
                    "-b:v", "3000k", "-g", "60"}));
    EXPECT_EQ(encoderArgs("h264_mf", 3000, 30, true)[5], "live_streaming");
    EXPECT_EQ(encoderArgs("h264_qsv", 2500, 60, true),
              (Args{"-c:v", "h264_qsv", "-preset", "veryfast", "-b:v", "2500k", "-maxrate", "2500k", "-bufsize",
                    "5000k", "-g", "120"}));
    EXPECT_EQ(encoderArgs("h264_amf", 1000, 25, true),
              (Args{"-c:v", "h264_amf", "-usage", "transcoding", "-quality", "speed", "-rc", "cbr", "-b:v",
                    "1000k", "-maxrate", "1000k", "-bufsize", "2000k", "-g", "50"}));
    EXPECT_EQ(encoderArgs("h264_nvenc", 6000, 30, true),
              (Args{"-vf", "format=nv12,hwupload", "-c:v", "h264_nvenc", "-preset", "p4", "-tune", "hq", "-rc",
                    "cbr", "-b:v", "6000k", "-maxrate", "6000k", "-bufsize", "12000k", "-g", "60", "-bf", "2",
                    "-profile:v", "high"}));
    EXPECT_EQ(encoderArgs("something-else", 6000, 30, false), kX264At6000);
    EXPECT_EQ(hwDeviceArgs("h264_nvenc"), (Args{"-init_hw_device", "cuda=enc", "-filter_hw_device", "enc"}));
    EXPECT_TRUE(hwDeviceArgs("libx264").empty());
}

// The engine encodes: ffmpeg reads MPEG-TS and copies the video to every
// destination, whatever encoder the user chose.
TEST(EncoderCommandTest, NativeEncodingReadsTransportStreamAndCopies) {
    const Args head = {"-hide_banner", "-nostdin", "-loglevel", "level+warning", "-nostats", "-progress", "pipe:1",
                       "-stats_period", "1", "-probesize", "32", "-analyzeduration", "0", "-f", "mpegts", "-i",
                       "/run/mivora/mivora-7-x-1-v", "-probesize", "32", "-analyzeduration", "0", "-f", "f32le",
                       "-ar", "48000", "-ac", "2", "-i", "/run/mivora/mivora-7-x-2-a", "-map", "0:v", "-map", "1:a"};
    const Args copy = {"-c:v", "copy"};
    Built rec = build(false, Json::object().set("path", "/videos/a.mkv").set("container", "mkv"), "h264_nvenc", 6000,
                      true);
    ASSERT_TRUE(rec.ok);
    EXPECT_EQ(rec.cmd.args, concat({head, copy, kAac,
                                    {"-f", "matroska", "-cluster_time_limit", "200", "-flush_packets", "1", "-y",
                                     "/videos/a.mkv"}}));
    Json urls = Json::array();
    urls.push(Json::object().set("url", "rtmp://a.example/live/keyA1"));
    urls.push(Json::object().set("url", "srt://b.example:9000"));
    Built live = build(true, Json::object().set("urls", urls), "h264_nvenc", 3500, true);
    ASSERT_TRUE(live.ok);
    EXPECT_EQ(live.cmd.args, concat({head, copy, kAac,
                                     {"-f", "flv", "-flvflags", "no_duration_filesize", "rtmp://a.example/live/keyA1",
                                      "-map", "0:v", "-map", "1:a"},
                                     copy, kAac, {"-f", "mpegts", "srt://b.example:9000"}}));
}
