#include "support/pulse_server.h"

#include "libs/common/clock.h"
#include "libs/common/paths.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <unistd.h>

PulseServer::PulseServer() : PulseServer(Options{}) {}

PulseServer::PulseServer(const Options& options) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mivora-pulse-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = tmpl;
    socket_ = dir_ + "/pa.sock";
    ok_ = startServer(options);
}

PulseServer::~PulseServer() {
    if (daemon_) {
        daemon_->sendSignal(SIGTERM);
        if (!daemon_->wait(3000)) daemon_->kill();
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool PulseServer::startServer(const Options& o) {
    SpawnOptions so;
    so.err = Stdio::Pipe;
    so.errToOut = false;
    // A private home and runtime folder: nothing of a user's own server is
    // touched, and the daemon finds no configuration but ours.
    so.env = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config",
              "PULSE_RUNTIME_PATH=" + dir_ + "/runtime", "PULSE_STATE_PATH=" + dir_ + "/state"};
    std::vector<std::string> argv = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
        "--disallow-exit", "--log-target=stderr", "--log-level=error",
        "-L", "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
        "-L", std::string("module-null-sink sink_name=") + kSink + " rate=48000 channels=2",
    };
    if (getuid() == 0) argv.insert(argv.begin() + 1, "--system=no");
    std::string error;
    daemon_ = ChildProcess::spawn(argv, so, &error);
    if (!daemon_) {
        error_ = "pulseaudio did not start: " + error;
        return false;
    }
    // Ready once pactl answers on the socket.
    int64_t deadline = monotonicTicks() + 10 * ticksPerSecond();
    bool up = false;
    while (monotonicTicks() < deadline) {
        if (daemon_->wait(0)) break;
        if (pactl({"info"})) {
            up = true;
            break;
        }
        usleep(50 * 1000);
    }
    if (!up) {
        std::string log;
        char buf[4096];
        setNonBlocking(daemon_->stderrFd(), true);
        ssize_t n;
        while ((n = ::read(daemon_->stderrFd(), buf, sizeof buf)) > 0) log.append(buf, static_cast<size_t>(n));
        error_ = "pulseaudio did not answer: " + log;
        return false;
    }
    daemon_->closeStderr();
    pactl({"set-default-sink", kSink});
    if (o.toneSource) {
        // module-sine-source delivers its tone in 2-second blocks; a sine
        // playing into a null sink, remapped as a source, is steady.
        if (loadModule("module-null-sink", std::string("sink_name=") + kToneSink + " rate=48000 channels=2") < 0 ||
            loadModule("module-sine", std::string("sink=") + kToneSink + " frequency=" + std::to_string(o.toneHz)) <
                0 ||
            loadModule("module-remap-source", std::string("source_name=") + kToneSource + " master=" + kToneSink +
                                                  ".monitor") < 0) {
            error_ = "tone modules did not load";
            return false;
        }
        pactl({"set-default-sink", kSink});
    }
    return true;
}

bool PulseServer::pactl(const std::vector<std::string>& args, std::string* output) const {
    std::vector<std::string> argv = {"pactl", "--server=unix:" + socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = runProcess(argv, 10000, true);
    if (output) *output = r.output;
    return r.started && !r.timedOut && r.exitCode == 0;
}

int PulseServer::loadModule(const std::string& name, const std::string& args) const {
    std::string out;
    if (!pactl({"load-module", name, args}, &out)) return -1;
    return std::atoi(out.c_str());
}

bool PulseServer::unloadModule(int index) const { return pactl({"unload-module", std::to_string(index)}); }

std::vector<float> PulseServer::record(const std::string& source, double seconds) const {
    SpawnOptions so;
    so.out = Stdio::Pipe;
    auto child = ChildProcess::spawn({"parec", "--server=unix:" + socket_, "-d", source, "--format=float32le",
                                      "--rate=48000", "--channels=2", "--raw", "--latency-msec=10"},
                                     so);
    std::vector<float> samples;
    if (!child) return samples;
    size_t wanted = static_cast<size_t>(seconds * 48000) * 2 * sizeof(float);
    std::string bytes;
    int64_t deadline = monotonicTicks() + static_cast<int64_t>((seconds + 10) * ticksPerSecond());
    char buf[16384];
    while (bytes.size() < wanted && monotonicTicks() < deadline) {
        pollfd p{child->stdoutFd(), POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = ::read(child->stdoutFd(), buf, sizeof buf);
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    child->kill();
    size_t count = std::min(bytes.size(), wanted) / sizeof(float);
    samples.resize(count);
    std::memcpy(samples.data(), bytes.data(), count * sizeof(float));
    return samples;
}
