// MivoraStudio: the program the user starts. Start-up reads the settings,
// keeps one shell per data root, and runs the Studio (shell/studio.h) until
// its window is gone.
#include "libs/common/log.h"
#include "shell/studio.h"

#include <cstdio>
#include <unistd.h>

int main() {
    prepareProcess();
    const StudioSettings settings = studioSettingsFromEnvironment();
    Result<DataRootClaim> claim = claimDataRoot(settings);
    if (!claim) {
        logLine("shell: %s", claim.failure().reason.c_str());
        return 1;
    }
    if (claim->otherShellRuns) return 0;
    int code;
    {
        Studio studio(settings, std::move(claim->instance));
        code = studio.run();
    }
    // Not a return: a worker left behind in a call it cannot interrupt (a
    // transcode) must not meet the static destructors.
    std::fflush(nullptr);
    _exit(code);
}
