// Folders of the running program and of the user (XDG), shared by every program.
#pragma once

#include <string>
#include <string_view>

// The running program's folder, without a trailing separator.
std::string exeDir();

// MIVORA_STUDIO_DATA overrides all of these with folders below it.
std::string dataDir();     // settings.json, scenes.json
std::string localDir();    // cache, logs, profiles
std::string videosDir();   // recordings ("Mivora Studio" below the user's Videos)
std::string tempDir();     // $TMPDIR or /tmp
// The private 0700 folder of FIFOs and sockets: $XDG_RUNTIME_DIR/mivora or
// /tmp/mivora-<uid>; created on first use. Empty when it cannot be made safe.
std::string runtimeDir();

bool fileExists(const std::string& path);
// Creates the folder and its parents (mode 0755 unless given).
bool makeDirs(const std::string& path, unsigned mode = 0755);
// Finds an executable on PATH; empty when none.
std::string searchPath(const std::string& name);
// Where an outside tool ("ffmpeg", "ffprobe") is run from: a copy in
// <appDir>/ffmpeg/, beside the program, or in <appDir>/../ffmpeg/, then the
// PATH; the bare name when none is found. A candidate counts only when it is
// a regular executable file (a folder named like the tool is passed over).
std::string findTool(const std::string& name, const std::string& appDir);

// A path the user may name for a file the engine writes: absolute, without
// control bytes and without a ".." component (which would climb out of the
// folder the path names).
bool isPlainAbsolutePath(std::string_view path);

// ffmpeg beside the program (ffmpeg/ffmpeg, ffmpeg, ../ffmpeg/ffmpeg), else
// the full path on PATH, else the bare name "ffmpeg". Never empty. Shared
// by the outputs (encoder) and the media players (decoder).
std::string findFfmpeg();
// The same lookup from another program folder (tests).
std::string findFfmpegFrom(const std::string& programDir);
