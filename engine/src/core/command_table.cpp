#include "core/command_table.h"

CommandTable::CommandTable(std::vector<CommandDef> defs) : defs_(std::move(defs)) {
    // The index points into defs_, which is never resized after this.
    for (const CommandDef& d : defs_) {
        if (d.prefix)
            prefixes_.push_back(&d);
        else
            byName_.emplace(d.name, &d);
    }
}

const CommandDef* CommandTable::find(std::string_view name) const {
    auto it = byName_.find(name);
    if (it != byName_.end()) return it->second;
    for (const CommandDef* d : prefixes_)
        if (name.starts_with(d->name)) return d;
    return nullptr;
}
