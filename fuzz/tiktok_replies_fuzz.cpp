// libFuzzer target: TikTok's answers and the cookies its site sets. The
// first byte picks the HTTP status of the answer (200 when even); the rest is
// the body, judged and then read by every reader of the module, and also
// taken as a cookie header.
//
// Whatever arrives: a refusal always carries a message, the two flags never
// come together, every id the readers hand on is a valid id, and a reduced
// session header never passes its limit.
#include "shell/tiktok_api.h"
#include "shell/tiktok_replies.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    TiktokResponse response;
    response.status = (data[0] & 1) ? 400 + data[0] : 200;
    response.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

    Json replyData;
    std::string message;
    bool relink = false, needAuth = false;
    const bool accepted = checkTiktokReply(response, replyData, message, relink, needAuth);
    if (!accepted && message.empty()) std::abort();
    if (relink && needAuth) std::abort();

    Json hashtags = Json::array();
    collectHashtags(replyData, hashtags);
    for (const Json& h : hashtags.items()) {
        const std::string id = h.get("id").asString();
        if (id.empty() || id == "0" || h.get("title").asString().empty()) std::abort();
    }
    for (PeopleList kind : {PeopleList::Search, PeopleList::Followers, PeopleList::Friends}) {
        size_t listed = 0;
        const Json users = readPeople(replyData, kind, listed);
        if (users.items().size() > listed) std::abort();
        for (const Json& u : users.items())
            if (!isTiktokId(u.get("id").asString())) std::abort();
    }
    for (const char* audience : {"friends", "people", "superfans"}) {
        const int state = privacyState(replyData, audience);
        if (state < -1 || state > 1) std::abort();
    }
    const CreatedRoom room = readCreatedRoom(replyData);
    if (streamKeyOf(room.pushUrl).size() > room.pushUrl.size()) std::abort();
    accountInfoUsername(response.body);

    const std::string& header = response.body;
    cookieValue(header, "sessionid");
    const std::string uid = sessionUidOf(header);
    if (!uid.empty() && !isTiktokId(uid)) std::abort();
    if (reducedSessionHeader(header, 64).size() > 64) std::abort();
    return 0;
}
