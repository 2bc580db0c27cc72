// Cameras: V4L2 devices that capture video.
#include "capture/capture.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <map>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// /dev/v4l/by-id names survive re-plugging and renumbering (by-path ones,
// for cameras without a serial, survive renumbering); map each device node
// to the first of them that points at it, by-id before by-path.
void addStableNames(const char* folder, std::map<std::string, std::string>& names) {
    DIR* dir = opendir(folder);
    if (!dir) return;
    std::vector<std::string> links;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') links.push_back(std::string(folder) + "/" + e->d_name);
    closedir(dir);
    std::sort(links.begin(), links.end());
    for (const std::string& link : links) {
        char resolved[PATH_MAX];
        if (realpath(link.c_str(), resolved)) names.emplace(resolved, link);
    }
}

std::map<std::string, std::string> stableNames() {
    std::map<std::string, std::string> names;
    addStableNames("/dev/v4l/by-id", names);
    addStableNames("/dev/v4l/by-path", names);
    return names;
}

}  // namespace

std::vector<CameraInfo> listCameras() {
    std::vector<CameraInfo> list;
    DIR* dir = opendir("/dev");
    if (!dir) return list;
    std::vector<int> numbers;
    while (dirent* e = readdir(dir)) {
        if (std::strncmp(e->d_name, "video", 5) != 0) continue;
        char* end = nullptr;
        long n = std::strtol(e->d_name + 5, &end, 10);
        if (end != e->d_name + 5 && *end == '\0' && n >= 0 && n < INT_MAX) numbers.push_back(static_cast<int>(n));
    }
    closedir(dir);
    std::sort(numbers.begin(), numbers.end());

    std::map<std::string, std::string> stable = stableNames();
    for (int n : numbers) {
        std::string node = "/dev/video" + std::to_string(n);
        int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        bool ok = ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
        close(fd);
        if (!ok) continue;
        // A device node carries one function (a camera's metadata node has
        // no video capture); the card's own capabilities describe all of
        // its nodes together.
        uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (!(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE))) continue;
        CameraInfo c;
        auto found = stable.find(node);
        c.id = found != stable.end() ? found->second : node;
        c.name.assign(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
        list.push_back(std::move(c));
    }
    return list;
}
