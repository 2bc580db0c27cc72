// The engine's commands by name: where each runs and its handler. The table
// is made once by the engine and read by the command reader and the render
// thread; it never changes afterwards.
#pragma once

#include "libs/common/json.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

enum class RunsOn {
    Reader,  // at once on the reading thread (quick answers)
    Worker,  // on a thread of its own (slow work), joined at the engine's end; replies once
    Render,  // queued for the render thread, at the start of the next frame
};

struct CommandDef {
    std::string name;
    RunsOn runsOn;
    std::function<void(const Json& cmd)> handler;
    // The row takes every name that begins with `name` ("vst.") and that
    // no exact row takes.
    bool prefix = false;
};

class CommandTable {
public:
    explicit CommandTable(std::vector<CommandDef> defs);
    // The command of that exact name, else the prefix row the name begins
    // with, or null (unknown names are ignored).
    const CommandDef* find(std::string_view name) const;

private:
    std::vector<CommandDef> defs_;
    std::unordered_map<std::string_view, const CommandDef*> byName_;
    std::vector<const CommandDef*> prefixes_;
};
