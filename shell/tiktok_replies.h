// Readers of what TikTok answers (and of the cookies its site sets): pure
// functions over parsed trees and texts from outside, so each reads only
// what it needs and tolerates every other shape.
#pragma once

#include "libs/common/json.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A string unchanged, a number as Json prints it, "" for anything else.
std::string jsonText(const Json& value);
// A user or room id: 1 to 30 decimal digits, and not "0".
bool isTiktokId(std::string_view text);

// Hashtag entries {"id","title"} found anywhere in the tree, in walk order.
void collectHashtags(const Json& node, Json& out);

enum class PeopleList { Search, Followers, Friends };
PeopleList peopleListOf(const std::string& name);
// The users {"id","nickname","username","avatar"} of one page of a people
// answer's data; `listed` is the number of elements in the answer's list,
// skipped ones included (the next page's offset counts them).
Json readPeople(const Json& data, PeopleList kind, size_t& listed);

// What a room's data says of the audience asked for: 1 confirmed, 0 another
// setting, -1 not told.
int privacyState(const Json& data, const std::string& audience);

struct CreatedRoom {
    std::string pushUrl;  // a secret: it holds the stream key
    std::string roomId;
    std::string streamId;
};
CreatedRoom readCreatedRoom(const Json& data);
// The text after the push URL's last "/" (the whole URL when it has none).
std::string streamKeyOf(const std::string& pushUrl);

// The linked account's numeric user id, read from its "multi_sids" cookie
// next to its session id; "" when it cannot be found.
std::string sessionUidOf(std::string_view cookieHeader);
// "data" -> "username" of the account-info answer when it is a plausible
// user name (1 to 64 of letters, digits, "._-"); "" otherwise.
std::string accountInfoUsername(std::string_view body);

// The cookie header of a window's cookies ("a=1; b=2"), leaving out
// cookies without a name; `sessionId` gets the last "sessionid" value.
std::string cookieHeaderOf(const std::vector<std::pair<std::string, std::string>>& cookies, std::string& sessionId);
// The session cookies alone, in header order, at most `limit` bytes: what
// is stored when the whole header does not fit the credential store.
std::string reducedSessionHeader(std::string_view header, size_t limit = 2560);
