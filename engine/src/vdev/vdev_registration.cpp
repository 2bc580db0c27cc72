/*
 * Registers the reader programs by writing, reading back and deleting systemd user unit files.
 * Every operation starts from vdevUnitPath, and an empty path means that no configuration folder
 * is known. The file itself is the only record of a registration: registeredProgramPath parses the
 * ExecStart line that unitText wrote. Nothing here talks to systemd, so the caller has to make it
 * reload its units.
 */
#include "vdev/vdev_registration.h"

#include "libs/common/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* programName(VdevProgram p) { return p == VdevProgram::Camera ? "mivora-vcam" : "mivora-vaudio"; }

std::string configHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored, as the XDG rules ask, and HOME is tried next.
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config";
    return {};
}

}  // namespace

std::string vdevProgramPath(VdevProgram program) { return exeDir() + "/" + programName(program); }

std::string vdevUnitPath(VdevProgram program) {
    const std::string home = configHome();
    if (home.empty()) return {};
    return home + "/systemd/user/" + programName(program) + ".service";
}

// stat follows symbolic links, so a link to a regular file counts.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only the first ExecStart line counts. From `ExecStart="/opt/my apps/mivora-vcam" --v4l2 auto` it
// gives /opt/my apps/mivora-vcam; a quote that is never closed gives an empty path.
std::string registeredProgramPath(VdevProgram program) {
    const std::string unit = vdevUnitPath(program);
    if (unit.empty()) return {};
    std::ifstream in(unit);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("ExecStart=", 0) != 0) continue;
        std::string cmd = line.substr(10);
        // The path is quoted when it holds blanks.
        if (!cmd.empty() && cmd[0] == '"') {
            const size_t end = cmd.find('"', 1);
            return end == std::string::npos ? std::string() : cmd.substr(1, end - 1);
        }
        return cmd.substr(0, cmd.find(' '));
    }
    return {};
}

std::string unitText(VdevProgram program, const std::string& programPath) {
    const bool camera = program == VdevProgram::Camera;
    std::string text = "[Unit]\nDescription=";
    text += camera ? "Mivora Studio Camera (v4l2loopback feeder)\n" : "Mivora Studio Microphone (sound server source)\n";
    if (!camera) text += "After=pulseaudio.service pipewire-pulse.service\n";
    // The quotes keep a path with blanks in one piece, for systemd and for registeredProgramPath.
    text += "\n[Service]\nExecStart=\"" + programPath + "\" ";
    text += camera ? "--v4l2 auto" : "--pulse";
    text += "\nRestart=on-failure\nRestartSec=2\n\n[Install]\nWantedBy=default.target\n";
    return text;
}

bool installUnit(VdevProgram program, const std::string& programPath, std::string* reason) {
    const std::string unit = vdevUnitPath(program);
    if (unit.empty()) {
        *reason = "no configuration folder (HOME and XDG_CONFIG_HOME unset)";
        return false;
    }
    const std::string dir = unit.substr(0, unit.rfind('/'));
    if (!makeDirs(dir, 0700)) {
        *reason = "cannot make " + dir + ": " + std::strerror(errno);
        return false;
    }
    // The temporary file lies in the unit's own folder, so the rename stays on one file system and
    // replaces the old unit in one step.
    const std::string temp = unit + ".tmp";
    // O_TRUNC reuses a file left by an earlier run, and O_NOFOLLOW refuses a symbolic link in its
    // place.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *reason = "cannot write " + temp + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = unitText(program, programPath);
    // A short write counts as a failure, so a cut-off unit never replaces a good one.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The mode given to open applies only to a newly created file; this also sets it on a
    // left-over one.
    fchmod(fd, 0600);
    // Closed before the rename, because close can still report a write error.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temp.c_str(), unit.c_str()) != 0) {
        *reason = "cannot write " + unit + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool removeUnit(VdevProgram program, std::string* reason) {
    const std::string unit = vdevUnitPath(program);
    // Without a configuration folder there can be no unit, so that counts as removed too.
    if (unit.empty() || ::unlink(unit.c_str()) == 0 || errno == ENOENT) return true;
    *reason = "cannot remove " + unit + ": " + std::strerror(errno);
    return false;
}
