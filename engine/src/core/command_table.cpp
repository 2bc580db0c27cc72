#include "core/command_table.h"

CommandTable::CommandTable(std::vector<CommandDef> defs) : defs_(std::move(defs)) {
    // The index points into defs_, which is never resized after this.
    for (const CommandDef& d : defs_) byName_.emplace(d.name, &d);
}

const CommandDef* CommandTable::find(std::string_view name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}
