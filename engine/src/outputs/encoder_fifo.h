// The two FIFOs that carry pictures and sound into an encoder child.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

// "<runtime dir>/mivora-<pid>-<output name>-<n>-<suffix>", n from one
// process-wide counter (1 for the first name ever made). Empty when the
// private runtime folder is unusable.
std::string fifoPath(const std::string& outputName, const char* suffix);

// Creates the FIFO (mode 0600), replacing a stale one of the same name.
bool createFifo(const std::string& path);

// Opens the writing end once the reader has opened it: -1 when `abort` is
// set or timeoutMs pass first. The descriptor is non-blocking, close-on-exec,
// with a 1 MiB buffer (the most Linux grants without privileges).
int connectFifo(const std::string& path, const std::atomic<bool>& abort, int timeoutMs = 20000);

enum class FifoWrite {
    Done,        // every byte is in the FIFO
    ReaderGone,  // EPIPE or another write error
    Aborted,     // `abort` was set
    Stalled,     // the reader took no byte for stallMs
};

// Writes the whole buffer, or says why it could not.
FifoWrite writeFifo(int fd, const void* data, size_t size, const std::atomic<bool>& abort, int stallMs = 30000);

// Removes the FIFOs "mivora-<pid>-..." in dir that a dead engine left (its
// process no longer exists, or the pid is ours before we made any). FIFOs
// of engines that still run are kept. Returns how many were removed.
int removeStaleFifos(const std::string& dir);

constexpr int kFifoBufferBytes = 1 << 20;
