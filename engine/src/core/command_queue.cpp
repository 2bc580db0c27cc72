/*
 * Swapping the queue out under the lock keeps the handlers outside it, so a handler may push a
 * command without deadlock.
 */
#include "core/command_queue.h"

void CommandQueue::push(const CommandDef* def, Json cmd) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(QueuedCommand{def, std::move(cmd)});
}

size_t CommandQueue::runAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch_.swap(pending_);
    }
    for (const QueuedCommand& q : batch_) q.def->handler(q.cmd);
    size_t ran = batch_.size();
    batch_.clear();
    return ran;
}
