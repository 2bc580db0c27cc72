#include "shell/tiktok_replies.h"

#include "shell/tiktok_api.h"

#include <array>

std::string jsonText(const Json& value) {
    if (value.isString()) return value.str();
    if (value.isNumber()) return formatNumber(value.asNumber(0));
    return {};
}

bool isTiktokId(std::string_view text) {
    if (text.empty() || text.size() > 30 || text == "0") return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

namespace {

// The first of the members that reads as text.
std::string firstText(const Json& object, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const Json& v = object.get(name);
        if (v.isString() || v.isNumber()) return jsonText(v);
    }
    return {};
}

}  // namespace

void collectHashtags(const Json& node, Json& out) {
    if (node.isArray()) {
        for (const Json& item : node.items()) collectHashtags(item, out);
        return;
    }
    if (!node.isObject()) return;
    const std::string id = firstText(node, {"id_str", "hashtag_id", "game_tag_id", "id"});
    const std::string title = firstText(node, {"title", "name", "hashtag_name", "game_name"});
    if (!id.empty() && id != "0" && !title.empty()) out.push(Json::object().set("id", id).set("title", title));
    static constexpr std::array kChildren = {"hashtag_list", "list",      "sub_list",     "sub_hashtag_list",
                                             "children",     "games",     "game_list",    "categories",
                                             "category_list", "hashtags"};
    for (const char* name : kChildren)
        if (node.has(name)) collectHashtags(node.get(name), out);
}

PeopleList peopleListOf(const std::string& name) {
    if (name == "search") return PeopleList::Search;
    if (name == "followers") return PeopleList::Followers;
    return PeopleList::Friends;
}

Json readPeople(const Json& data, PeopleList kind, size_t& listed) {
    const char* member = kind == PeopleList::Search      ? "matched_user_list"
                         : kind == PeopleList::Followers ? "follower_list"
                                                         : "friend_list";
    Json users = Json::array();
    const Json& list = data.get(member);
    listed = list.isArray() ? list.items().size() : 0;
    for (const Json& element : list.items()) {
        const Json& info = element.get("user_info");
        const Json& user = info.isObject() ? info : element;
        const std::string id = jsonText(user.get("id_str"));
        if (!isTiktokId(id)) continue;
        const Json& urls = user.get("avatar_thumb").get("url_list");
        const std::string avatar = urls.isArray() && !urls.items().empty() ? jsonText(urls.items()[0]) : std::string();
        users.push(Json::object()
                       .set("id", id)
                       .set("nickname", jsonText(user.get("nickname")))
                       .set("username", jsonText(user.get("display_id")))
                       .set("avatar", avatar));
    }
    return users;
}

int privacyState(const Json& data, const std::string& audience) {
    const char* key = audience == "superfans" ? "live_sub_only" : "visible_scope_type";
    const double expected = audience == "people" ? 2 : 1;
    if (!data.isObject() || !data.has(key)) return -1;
    const Json& v = data.get(key);
    double value = -1;
    if (v.isNumber() || v.isBool() || (v.isString() && !v.str().empty())) value = v.asNumber(-1);
    return value == expected ? 1 : 0;
}

CreatedRoom readCreatedRoom(const Json& data) {
    CreatedRoom room;
    room.pushUrl = jsonText(data.get("stream_url").get("rtmp_push_url"));
    const Json& attrs = data.get("living_room_attrs").get("room_id_str");
    if (attrs.isString() || attrs.isNumber()) room.roomId = jsonText(attrs);
    else room.roomId = firstText(data, {"room_id_str", "id_str"});
    room.streamId = firstText(data, {"stream_id_str", "stream_id"});
    return room;
}

std::string streamKeyOf(const std::string& pushUrl) {
    const size_t slash = pushUrl.rfind('/');
    return slash == std::string::npos ? pushUrl : pushUrl.substr(slash + 1);
}

std::string sessionUidOf(std::string_view cookieHeader) {
    const std::string sid = cookieValue(cookieHeader, "sessionid");
    const std::string multi = cookieValue(cookieHeader, "multi_sids");
    if (sid.empty()) return {};
    const size_t at = multi.find(sid);
    if (at == std::string::npos) return {};
    auto digit = [&](size_t i) { return multi[i] >= '0' && multi[i] <= '9'; };
    // `end` walks back to just past the nearest digit before the session id.
    size_t end = at;
    while (end > 0 && !digit(end - 1)) --end;
    // The user id and the session id are joined by a URL-encoded "=".
    if (end >= 2 && multi[end - 2] == '%' && multi[end - 1] == '3') end -= 2;
    size_t begin = end;
    while (begin > 0 && digit(begin - 1)) --begin;
    const std::string candidate = multi.substr(begin, end - begin);
    return isTiktokId(candidate) ? candidate : std::string();
}

std::string accountInfoUsername(std::string_view body) {
    bool ok = false;
    const Json root = Json::parse(body, &ok);
    if (!ok) return {};
    const Json& name = root.get("data").get("username");
    if (!name.isString()) return {};
    const std::string& text = name.str();
    if (text.empty() || text.size() > 64) return {};
    for (char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-';
        if (!allowed) return {};
    }
    return text;
}

std::string cookieHeaderOf(const std::vector<std::pair<std::string, std::string>>& cookies, std::string& sessionId) {
    std::string header;
    for (const auto& [name, value] : cookies) {
        if (name.empty()) continue;
        if (!header.empty()) header += "; ";
        header += name;
        header += '=';
        header += value;
        if (name == "sessionid") sessionId = value;
    }
    return header;
}

std::string reducedSessionHeader(std::string_view header, size_t limit) {
    static constexpr std::array kSessionCookies = {
        "sessionid",  "sessionid_ss", "sid_tt",        "sid_guard",          "sid_ucp_v1",
        "ssid_ucp_v1", "uid_tt",      "uid_tt_ss",     "cmpl_token",         "multi_sids",
        "ttwid",      "odin_tt",      "tt_csrf_token", "store-idc",          "store-country-code",
        "store-country-code-src",     "tt-target-idc", "tt-target-idc-sign"};
    std::string out;
    size_t pos = 0;
    while (pos <= header.size()) {
        size_t next = header.find("; ", pos);
        if (next == std::string_view::npos) next = header.size();
        const std::string_view item = header.substr(pos, next - pos);
        const std::string_view name = item.substr(0, item.find('='));
        bool known = false;
        for (const char* k : kSessionCookies) known = known || name == k;
        if (known && out.size() + item.size() + 2 <= limit) {
            if (!out.empty()) out += "; ";
            out += item;
        }
        if (next == header.size()) break;
        pos = next + 2;
    }
    return out;
}
