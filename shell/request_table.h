// The UI's requests by their "op": the shell's table and each module's. A
// row takes one exact name, or, as a prefix row ("tiktok."), every name
// that begins with it and that no exact row takes, and hands the request
// whole to its handler. A name that no row takes is ignored: no answer, no
// event, no log line, as the engine ignores unknown commands.
//
// Threads: made once by its owner and never changed afterwards; dispatch
// runs on the thread that owns the handlers (the UI thread).
#pragma once

#include "libs/common/json.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct RequestRow {
    std::string name;
    std::function<void(const Json& request)> handler;
    bool prefix = false;
};

// A row whose handler is a member function of owner.
template <typename Owner>
RequestRow memberRow(const char* name, Owner* owner, void (Owner::*handler)(const Json&)) {
    return RequestRow{name, [owner, handler](const Json& request) { (owner->*handler)(request); }};
}

class RequestTable {
public:
    explicit RequestTable(std::vector<RequestRow> rows);
    RequestTable(const RequestTable&) = delete;
    RequestTable& operator=(const RequestTable&) = delete;

    // The row of that exact name, else the first prefix row the name begins
    // with, or null.
    const RequestRow* find(std::string_view name) const;
    // Hands the request to the row of its "op" (a string); false when none
    // takes it.
    bool dispatch(const Json& request) const;

private:
    std::vector<RequestRow> rows_;
    std::unordered_map<std::string_view, const RequestRow*> byName_;
    std::vector<const RequestRow*> prefixes_;
};
