// Where an output is, and the one place that moves it on.
//
//   Idle --start--> Starting --connect--> Running
//   Starting, Running --askStop--> Stopping
//   Starting, Running, Stopping --end--> StoppedByUser (a clean stop) | Ended
//
// Beside the state, one fact of its own: the abort. It tells every thread
// of the output to give up its waits at once and drain nothing, and is the
// flag the blocking calls (FIFO connect and write, the encoder's output
// lock, the queues) watch. It is raised when ffmpeg has ended, when a start
// fails half-way and when the output is torn down, while the state still
// says where the output was: the state moves to its end only once those
// threads are joined, and "stats" and the reaping keep seeing it as running
// until then.
#pragma once

#include <atomic>
#include <initializer_list>

enum class OutputState {
    Idle,           // made, never started
    Starting,       // child started, inputs not yet open
    Running,        // pictures flow
    Stopping,       // a stop was asked: no more input; the writers drain what is queued
    StoppedByUser,  // ended after a clean stop
    Ended,          // ended on its own (crash, kill, dropped stream), or a stop had to kill ffmpeg
};

// The number "stats" reports for a state (a never-started output as 0).
int statsNumber(OutputState state);

// Written by the render thread (start, askStop), the video writer (connect),
// the watcher (end, abort) and the destructor; read by any thread. Lock-free:
// every transition is a compare-and-swap, so two threads that race (a
// stop against ffmpeg's end) never both win.
class OutputLifecycle {
public:
    OutputState state() const { return state_.load(); }
    // Between a start and the watcher's end: Starting, Running or Stopping.
    bool running() const;
    // Pictures and sound are taken: Starting or Running, and not aborted.
    bool acceptsInput() const;
    // The input has closed: a stop was asked, the output ended or aborted.
    bool inputClosed() const { return !acceptsInput(); }
    bool stopAsked() const { return state() == OutputState::Stopping; }

    // Each true when it moved the state.
    bool start();    // Idle -> Starting
    bool connect();  // Starting -> Running
    bool askStop();  // Starting or Running -> Stopping
    // Starting, Running or Stopping -> StoppedByUser (clean) or Ended.
    bool end(bool clean);

    void abort() { aborted_.store(true); }
    bool aborted() const { return aborted_.load(); }
    // For the blocking calls that watch a flag.
    const std::atomic<bool>& abortFlag() const { return aborted_; }

private:
    // Moves to `to` from any of the states `from`.
    bool move(std::initializer_list<OutputState> from, OutputState to);

    std::atomic<OutputState> state_{OutputState::Idle};
    std::atomic<bool> aborted_{false};
};
