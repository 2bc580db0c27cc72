// Local ingest servers for stream tests: an ffmpeg child listening for one
// RTMP or SRT publisher on 127.0.0.1 and copying what it receives to a file,
// and a TLS front (socat) that turns it into an RTMPS server.
#pragma once

#include "libs/common/process.h"

#include <memory>
#include <string>

class IngestServer {
public:
    enum class Kind { Rtmp, Srt };
    // Listens on the port (a free one when 0); ok() once the port is open.
    IngestServer(Kind kind, const std::string& outFile, const std::string& key = "live/testkey", int port = 0);
    ~IngestServer();

    bool ok() const { return ok_; }
    int port() const { return port_; }
    // The address a publisher uses (the key is part of an RTMP address).
    std::string url() const;
    // Waits for the listener to end (the publisher went away); its exit code
    // or -1 on time-out (then it is killed).
    int waitEnd(int timeoutMs);

private:
    Kind kind_;
    std::string key_;
    int port_ = 0;
    bool ok_ = false;
    std::unique_ptr<ChildProcess> child_;
};

// socat accepting TLS on a free port and forwarding plain TCP to a port.
// Its certificate (CN and address 127.0.0.1) is dir + "/front-cert.pem".
class TlsFront {
public:
    // One connection, or (manyConnections) one forwarded process per connection.
    TlsFront(int targetPort, const std::string& dir, bool manyConnections = false);
    ~TlsFront();
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    int port_ = 0;
    bool ok_ = false;
    std::unique_ptr<ChildProcess> child_;
};
