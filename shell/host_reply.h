// The answer to one request of the UI ("op"): the one writer of the
// "host.reply" envelope, which the shell and its modules all use.
#pragma once

#include "libs/common/json.h"

// The payload's keys, then "ev": "host.reply" and the request's "rid" (null
// when it had none), which the page matches to its request.
inline Json hostReplyMessage(const Json& request, Json payload) {
    payload.set("ev", "host.reply");
    payload.set("rid", request.get("rid"));
    return payload;
}
