// One shell per data root: a lock (flock) on a file in the user's private
// runtime folder, and beside it a unix socket on which the running shell
// hears a second start and raises its window. Both live in a 0700 folder of
// this user, never in an abstract socket name that every user shares.
#pragma once

#include <memory>
#include <string>

class SingleInstance {
public:
    enum class Result { Acquired, Running, Failed };

    // Takes the lock `dir`/`name`.lock and listens on `dir`/`name`.sock.
    // Running: another shell holds the lock. Failed: the folder or the lock
    // file cannot be used (error says why).
    static Result acquire(const std::string& dir, const std::string& name, std::unique_ptr<SingleInstance>& out,
                          std::string* error = nullptr);
    // Asks the running shell to raise its window; false when it cannot be reached.
    static bool askToRaise(const std::string& dir, const std::string& name);

    ~SingleInstance();  // releases the lock, removes the socket
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The listening socket, for the event loop (readable: a connection waits).
    int listenFd() const { return listenFd_; }
    // Accepts waiting connections; true when one of them asked for a raise.
    bool takeRaiseRequests();

private:
    SingleInstance() = default;
    int lockFd_ = -1;
    int listenFd_ = -1;
    std::string socketPath_;
};
