/*
 * Runs external tools as the far end of a stream: ffmpeg listens for one RTMP or SRT publisher and
 * writes what arrives to a file, and socat can put TLS in front of a plain TCP port. Both
 * constructors return only once the port is taken, the child has exited or the wait has run out,
 * and the result is kept in ok_. A test publishes to url() and then calls waitEnd() to learn how
 * ffmpeg ended.
 */
#include "support/ingest_server.h"

#include "libs/common/clock.h"
#include "support/media_probe.h"

#include <csignal>
#include <thread>

namespace {

bool waitForPort(int port, bool udp, ChildProcess* child) {
    int64_t deadline = monotonicTicks() + 15 * ticksPerSecond();
    while (monotonicTicks() < deadline) {
        if (portInUse(port, udp)) return true;
        // A child that has already exited will never open the port, so this fails at once instead
        // of using up the 15 seconds.
        if (child->wait(0)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

IngestServer::IngestServer(Kind kind, const std::string& outFile, const std::string& key, int port)
    : kind_(kind), key_(key) {
    const bool srt = kind == Kind::Srt;
    // SRT runs over UDP, so the free port is looked for there; RTMP needs a TCP one.
    port_ = port ? port : freePort(srt);
    std::string listen = srt ? "srt://127.0.0.1:" + std::to_string(port_) + "?mode=listener"
                             : "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + key_;
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
    if (!srt) argv.insert(argv.end(), {"-listen", "1"});
    // Stream copy puts the publisher's encoded packets in the file without encoding them again.
    // Options before -i apply to the input, so -listen has to come earlier.
    argv.insert(argv.end(), {"-i", listen, "-c", "copy", "-f", srt ? "mpegts" : "flv", "-y", outFile});
    SpawnOptions so;
    so.err = Stdio::Inherit;
    child_ = ChildProcess::spawn(argv, so);
    ok_ = child_ && waitForPort(port_, srt, child_.get());
}

IngestServer::~IngestServer() {
    if (child_ && !child_->wait(0)) {
        // SIGTERM lets ffmpeg finish its file; the kill is for one that has not ended after 3
        // seconds.
        child_->sendSignal(SIGTERM);
        if (!child_->wait(3000)) child_->kill();
    }
}

std::string IngestServer::url() const {
    if (kind_ == Kind::Srt) return "srt://127.0.0.1:" + std::to_string(port_) + "?mode=caller";
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + key_;
}

int IngestServer::waitEnd(int timeoutMs) {
    int code = -1;
    if (!child_) return -1;
    if (!child_->wait(timeoutMs, &code)) {
        // A time-out ends the child too, and gives -1 just as a child that never started does.
        child_->kill();
        return -1;
    }
    return code;
}

TlsFront::TlsFront(int targetPort, const std::string& dir, bool manyConnections) {
    const std::string key = dir + "/front-key.pem", crt = dir + "/front-cert.pem";
    // The certificate has to exist before socat starts. The address is also given as a
    // subjectAltName because TLS clients check IP hosts against that, and -nodes leaves the key
    // without a passphrase, which nobody could type here.
    RunResult cert = runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", crt},
                                30000, true);
    if (!cert.started || cert.exitCode != 0) return;
    port_ = freePort(false);
    SpawnOptions so;
    so.err = Stdio::Inherit;
    child_ = ChildProcess::spawn({"socat", "openssl-listen:" + std::to_string(port_) +
                                               ",bind=127.0.0.1,reuseaddr,verify=0,cert=" + crt + ",key=" + key +
                                                   (manyConnections ? ",fork" : ""),
                                  "tcp:127.0.0.1:" + std::to_string(targetPort)},
                                 so);
    ok_ = child_ && waitForPort(port_, false, child_.get());
}

TlsFront::~TlsFront() {
    if (child_) child_->kill();
}
