// The control channel's input: JSON commands on a descriptor (standard
// input), one object per line, each routed by the command table.
#pragma once

#include "core/command_queue.h"
#include "core/command_table.h"
#include "core/command_workers.h"
#include "core/events.h"

#include <atomic>
#include <cstddef>
#include <string_view>

class CommandReader {
public:
    // Longest input line accepted; a longer one is dropped whole and logged,
    // so input without line feeds cannot exhaust memory.
    static constexpr size_t kMaxLine = 8u << 20;

    // workers: where worker rows run (the engine's, joined at its end).
    // maxLine: the engine keeps kMaxLine; tests reach the cap with short input.
    CommandReader(const CommandTable& table, CommandQueue& queue, CommandWorkers& workers, EventSink& events,
                  size_t maxLine = kMaxLine)
        : table_(table), queue_(queue), workers_(workers), events_(events), maxLine_(maxLine) {}

    // Reads until `running` is cleared (by "quit" or by the engine), the end
    // of input or a read error. Main thread.
    void run(int fd, const std::atomic<bool>& running);

    // One line as run handles it: one CR dropped, parsed, then run at once,
    // started on a worker or queued for the render thread by its table row.
    // Unknown names are ignored.
    void dispatchLine(std::string_view line);

private:
    void startWorker(const CommandDef& def, const Json& cmd);

    const CommandTable& table_;
    CommandQueue& queue_;
    CommandWorkers& workers_;
    EventSink& events_;
    const size_t maxLine_;
};
