// The start of each source kind as "source.status" reports it: kinds whose
// producer is not part of this build fail their start with their kind's
// failure text, never "ok".
#include "support/engine_process.h"

#include <gtest/gtest.h>

namespace {

TEST(SourceKindsE2E, EachKindReportsItsStart) {
    struct Case {
        const char* type;
        const char* config;
        const char* state;
        const char* messageStart;  // the beginning of the message ("" for none)
    } cases[] = {
        {"text", R"({"text":"نص"})", "ok", ""},
        {"color", R"({"color":"#102030"})", "ok", ""},
        {"audio-input", "{}", "ok", ""},
        {"some-future-kind", "{}", "ok", ""},
        {"mivora-rank", "{}", "ok", ""},
        {"display", R"({"display":"no-such-monitor"})", "missing",
         "الشاشة المختارة غير متصلة. اختر شاشة أخرى من خصائص المصدر."},
        {"window", R"({"title":"x","exe":"no-such-program"})", "missing",
         "النافذة غير مفتوحة. افتح التطبيق وسيعود الالتقاط تلقائيًا، أو اختر نافذة أخرى."},
        {"game", R"({"mode":"manual","exe":"no-such-program"})", "missing",
         "النافذة غير مفتوحة. افتح التطبيق وسيعود الالتقاط تلقائيًا، أو اختر نافذة أخرى."},
        {"game", "{}", "waiting", "بانتظار لعبة أو تطبيق بملء الشاشة. شغّل اللعبة وسيبدأ الالتقاط تلقائيًا."},
        {"camera", "{}", "error", "تعذر فتح الكاميرا 0x"},
        {"image", R"({"path":"/x.png"})", "error", "تعذر"},
        // A path starts a player ("waiting" first, media_source_e2e_test);
        // none is refused at once.
        {"media", "{}", "error", "اختر ملف فيديو أو صوت من خصائص المصدر."},
        {"browser", R"({"url":"https://example.invalid/"})", "error", "تعذر"},
    };
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    Json list = Json::array();
    int n = 0;
    for (const Case& c : cases)
        list.push(Json::object()
                      .set("id", "s" + std::to_string(n++))
                      .set("type", c.type)
                      .set("rect", Json::parse(R"({"x":0,"y":0,"w":100,"h":100})"))
                      .set("config", Json::parse(c.config)));
    ASSERT_TRUE(engine.request(Json::object().set("cmd", "scene.set").set("sources", std::move(list))));
    // After a snapshot every source has had its first tick, which reports.
    TempDir dir;
    ASSERT_TRUE(engine.request(Json::object().set("cmd", "snapshot").set("path", dir.file("s.png"))));
    auto history = engine.history();
    for (int i = 0; i < n; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.type) + " " + c.config);
        std::vector<Json> reports;
        for (const Json& j : history)
            if (j.get("ev").asString() == "source.status" && j.get("id").asString() == "s" + std::to_string(i))
                reports.push_back(j);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].get("state").asString(), c.state);
        std::string message = reports[0].get("message").asString();
        if (*c.messageStart)
            EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << message;
        else
            EXPECT_EQ(message, "");
    }
}

}  // namespace
