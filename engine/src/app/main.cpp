// mivora-engine: entry point and tool modes.
#include "app/engine.h"
#include "vst/vst_scan.h"
#include "libs/common/log.h"

#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "--usbdrv") == 0) {
        logLine("usbdrv: the USB driver tool is not part of this build");
        return 1;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--vst-scan") == 0) return vst::scanModule(argv[2]);
    // Never destroyed: detached threads (a worker, the encoder announcement)
    // may still use it, so the process ends without running destructors
    // under them.
    static Engine* engine = new Engine();
    _exit(engine->run());
}
