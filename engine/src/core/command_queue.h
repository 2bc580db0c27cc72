// Commands waiting for the render thread, in arrival order.
#pragma once

#include "libs/common/json.h"
#include "core/command_table.h"

#include <cstddef>
#include <deque>
#include <mutex>

struct QueuedCommand {
    const CommandDef* def;  // points into the engine's table
    Json cmd;
};

class CommandQueue {
public:
    // Reading thread: one append under the lock.
    void push(const CommandDef* def, Json cmd);

    // Render thread: swaps the whole queue out (one short lock) and runs each
    // command's handler in arrival order without the lock; commands queued
    // meanwhile wait for the next call. Returns how many ran.
    size_t runAll();

private:
    // mutex_ guards pending_; held only for one append or one swap. A leaf lock.
    std::mutex mutex_;
    std::deque<QueuedCommand> pending_;
    // Render thread only. Keeps its storage between frames and hands it back
    // to the reader in the swap, so an idle frame allocates nothing.
    std::deque<QueuedCommand> batch_;
};
