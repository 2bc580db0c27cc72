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
    Engine engine;
    const int code = engine.run();
    // A worker left behind at shut-down still uses the engine (and the
    // process-wide state static destructors would free): the process ends
    // under it, as its children end with the process.
    if (engine.workerLeftBehind()) _exit(code);
    return code;
}
