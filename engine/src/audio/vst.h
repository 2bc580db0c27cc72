// VST 3 plug-ins: what the rest of the engine uses. The filter of type
// "vst" comes from makeAudioFilter; the "vst." commands, the scan tool mode
// and the end of all plug-ins at shut-down are here.
#pragma once

#include "libs/common/json.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AudioFilter;
class EventSink;

std::unique_ptr<AudioFilter> makeVstFilter();

namespace vst {

// Where "vst.state" and "vst.editor" events go; once at start-up.
void setEvents(EventSink* sink);

// Worker threads of the "vst." commands. Each waits for the plug-in thread
// a bounded time (15 s for the editor, 5 s otherwise).
bool editor(const std::string& channel, const std::string& filter, bool open, std::string* error);
Json params(const std::string& channel, const std::string& filter);
bool setParam(const std::string& channel, const std::string& filter, uint32_t id, double value,
              std::string* error);

// Main thread, after the mixer stopped: closes every editor, unloads every
// plug-in and ends the plug-in thread (at most 3 s per plug-in).
void shutdown();

// The plug-in thread's 50 ms tick: forwards the processor's parameter
// changes to the controller and saves the state after edits.
void idleTick();

// Should the idle tick save now? pendingSave < 0: nothing pending.
bool saveIsDue(int64_t pendingSave, int64_t appliedEditCount, uint64_t lastEditMs, uint64_t nowMs);

// "vst.scan": every effect class of the modules found, the failures apart.
Json scan(const Json& folders, bool rescan, bool standard);
// Module paths (".vst3" files and bundles) of the standard folders and the
// given ones, sorted and distinct.
std::vector<std::string> collectModules(const Json& folders, bool standard);
// The standard folders: ~/.vst3, /usr/lib/vst3, /usr/local/lib/vst3, and
// "VST3" beside the engine.
std::vector<std::string> standardFolders();
// Change stamp of a module file or bundle (latest modification time, in
// 100 ns units).
int64_t moduleStamp(const std::string& path);
// Scans one module in a child copy of the engine (15 s limit).
Json runScanChild(const std::string& path);
// Reads a child's output: its last scan line, or null when there is none.
Json parseScanOutput(const std::string& output);
// Adds one module's scan result to the reply: its classes, each with
// "path", when it is ok, else an entry of "errors".
void addScanResult(const std::string& path, const Json& result, Json& plugins, Json& errors);
// The --vst-scan tool mode: loads the module, prints one line, returns the
// exit code.
int scanModule(const std::string& path);

}  // namespace vst
