// The request tables of the shell and its modules: which row takes a name,
// and what the UI hears for a name that no row takes (nothing, as before).
#include "shell/chat_relay.h"
#include "shell/request_table.h"
#include "shell/tiktok.h"

#include "libs/common/json.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

TEST(RequestTable, ExactRowsWinAndPrefixRowsTakeTheRest) {
    std::vector<std::string> taken;
    auto to = [&](std::string row) { return [&taken, row](const Json&) { taken.push_back(row); }; };
    const RequestTable table({
        RequestRow{"tiktok.link", to("link")},
        RequestRow{"tiktok.", to("tiktok"), true},
        RequestRow{"chat.", to("chat"), true},
        RequestRow{"init", to("init")},
    });
    struct Case {
        const char* request;
        const char* row;  // null: no row takes it
    } cases[] = {
        {R"({"op":"tiktok.link"})", "link"},
        {R"({"op":"tiktok.status"})", "tiktok"},
        {R"({"op":"tiktok."})", "tiktok"},
        {R"({"op":"chat.get"})", "chat"},
        {R"({"op":"init"})", "init"},
        // An exact row takes its own name only, a prefix row only what begins with it.
        {R"({"op":"init.more"})", nullptr},
        {R"({"op":"tiktok"})", nullptr},
        {R"({"op":"Chat.get"})", nullptr},
        {R"({"op":"no.such"})", nullptr},
        {R"({"op":""})", nullptr},
        {R"({"op":7})", nullptr},
        {R"({"to":"engine","cmd":"init"})", nullptr},
    };
    for (const Case& c : cases) {
        taken.clear();
        const bool handled = table.dispatch(Json::parse(c.request));
        EXPECT_EQ(handled, c.row != nullptr) << c.request;
        EXPECT_EQ(taken, c.row ? std::vector<std::string>{c.row} : std::vector<std::string>{}) << c.request;
    }
}

// What a module posts, as the shell's hooks would carry it.
struct Posts {
    std::mutex mutex;
    std::vector<std::string> lines;
    void push(const Json& j) {
        std::lock_guard lock(mutex);
        lines.push_back(j.dump());
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return lines.size();
    }
};

// A prefix row hands every name under it to the module: the module's own
// table ignores the names it does not know, so they are not answered, as
// they were not when the shell listed each name.
TEST(RequestTable, ModulesIgnoreNamesTheyDoNotKnow) {
    Posts posts;
    TiktokModule tiktok(TiktokEndpoints{}, nullptr);
    HostHooks host;
    host.post = [&](Json j) { posts.push(j); };
    host.credRead = [](const std::string&, std::string&) { return false; };
    tiktok.init(host);
    ChatRelay chat;
    ChatHooks hooks;
    hooks.post = host.post;
    chat.init(hooks);

    tiktok.handle(Json::parse(R"({"op":"tiktok.nosuch","rid":1})"));
    tiktok.handle(Json::parse(R"({"op":"tiktok.link","rid":2})"));  // the shell's, not the module's
    EXPECT_FALSE(chat.handle(Json::parse(R"({"op":"chat.nosuch","rid":3})")));
    EXPECT_FALSE(tiktok.busy());
    EXPECT_EQ(chat.socketCount(), 0u);
    // A known name is answered; nothing came before it.
    tiktok.handle(Json::parse(R"({"op":"tiktok.status","rid":4})"));
    ASSERT_EQ(posts.count(), 1u);
    EXPECT_EQ(posts.lines[0], R"({"ok":true,"linked":false,"ev":"host.reply","rid":4})");
}

}  // namespace
