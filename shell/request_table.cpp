/*
 * Finds the row for a request's "op" in an index built once, exact names before prefixes, and runs
 * its handler.
 */
#include "shell/request_table.h"

RequestTable::RequestTable(std::vector<RequestRow> rows) : rows_(std::move(rows)) {
    // The index points into rows_, which is never resized after this.
    for (const RequestRow& row : rows_) {
        // emplace keeps the first of two exact rows with the same name.
        if (row.prefix) prefixes_.push_back(&row);
        else byName_.emplace(row.name, &row);
    }
}

const RequestRow* RequestTable::find(std::string_view name) const {
    auto it = byName_.find(name);
    if (it != byName_.end()) return it->second;
    // Of two prefixes that both fit, the row given earlier wins.
    for (const RequestRow* row : prefixes_)
        if (name.starts_with(row->name)) return row;
    return nullptr;
}

bool RequestTable::dispatch(const Json& request) const {
    const Json& op = request.get("op");
    if (!op.isString()) return false;
    const RequestRow* row = find(op.str());
    if (!row) return false;
    row->handler(request);
    return true;
}
