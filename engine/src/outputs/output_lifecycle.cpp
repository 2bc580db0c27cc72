/*
 * Moves an output from Idle through Starting, Running and Stopping to StoppedByUser or Ended, one
 * atomic compare-and-exchange per step, so racing threads need no lock. A step asked from a state
 * it does not leave changes nothing and returns false.
 */
#include "outputs/output_lifecycle.h"

#include <algorithm>

namespace {

bool isOneOf(OutputState s, std::initializer_list<OutputState> states) {
    return std::find(states.begin(), states.end(), s) != states.end();
}

}  // namespace

int statsNumber(OutputState state) {
    switch (state) {
    case OutputState::Idle: return 0;
    case OutputState::StoppedByUser: return 0;
    case OutputState::Starting: return 1;
    case OutputState::Running: return 2;
    case OutputState::Stopping: return 3;
    case OutputState::Ended: return 4;
    }
    return 0;
}

bool OutputLifecycle::running() const {
    return isOneOf(state(), {OutputState::Starting, OutputState::Running, OutputState::Stopping});
}

// An abort refuses input even while the state still reads Starting or Running.
bool OutputLifecycle::acceptsInput() const {
    return !aborted() && isOneOf(state(), {OutputState::Starting, OutputState::Running});
}

// A weak exchange may also fail with s unchanged; the loop then just retries.
bool OutputLifecycle::move(std::initializer_list<OutputState> from, OutputState to) {
    OutputState s = state_.load();
    // A failed exchange reloads s: the state may have moved meanwhile to one
    // this transition also leaves from.
    while (isOneOf(s, from))
        if (state_.compare_exchange_weak(s, to)) return true;
    return false;
}

bool OutputLifecycle::start() { return move({OutputState::Idle}, OutputState::Starting); }

bool OutputLifecycle::connect() { return move({OutputState::Starting}, OutputState::Running); }

// False when end() won the race: Output::stop then reports no Stopping.
bool OutputLifecycle::askStop() { return move({OutputState::Starting, OutputState::Running}, OutputState::Stopping); }

// The first end stands: a second call finds a final state and returns false.
bool OutputLifecycle::end(bool clean) {
    return move({OutputState::Starting, OutputState::Running, OutputState::Stopping},
                clean ? OutputState::StoppedByUser : OutputState::Ended);
}
