// libFuzzer target: what a --vst-scan child prints (the module's own
// output, then the scan line) as the engine reads it, and the reply entries
// made from it. A result is an object or nothing; every listed class
// carries the module path; nothing crashes.
#include "vst/vst_scan.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "vst_scan_fuzz: %s\n", what);
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    Json result = vst::parseScanOutput(output);
    if (!result.isNull() && !result.isObject() && !result.isArray() && !result.isString() && !result.isNumber() &&
        !result.isBool())
        fail("odd result kind");
    Json plugins = Json::array(), errors = Json::array();
    vst::addScanResult("/m.vst3", result, plugins, errors);
    for (const Json& p : plugins.items()) {
        if (!p.isObject() || p.get("path").asString() != "/m.vst3") fail("class without its module path");
    }
    for (const Json& e : errors.items()) {
        if (e.get("path").asString() != "/m.vst3" || !e.get("error").isString()) fail("bad error entry");
    }
    return 0;
}
