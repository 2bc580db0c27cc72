// Where the test plug-ins lie and the class id of each kind, as the
// engine's commands name them.
#pragma once

#include "test_plugin_ids.h"
#include "vst/vst_interfaces.h"

#include <pluginterfaces/base/funknown.h>

#include <string>

inline std::string bundle(const char* name) {
    return std::string(MIVORA_TEST_VST3_DIR) + "/mivora-test-" + name + ".vst3";
}

inline std::string cidOf(int kind) {
    Steinberg::FUID f(MIVORA_TP_PROCESSOR_UID(kind));
    Steinberg::TUID t;
    f.toTUID(t);
    return vsthost::cidText(t);
}
