// Whole-file reads and atomic replacement of the files the shell keeps for
// the UI (settings.json, scenes.json) and its workers.
#pragma once

#include <string>
#include <string_view>

// The file's bytes; empty when it is missing or cannot be read.
std::string readWholeFile(const std::string& path);

// Writes path + ".tmp", flushes it to the disk, renames it over the path and
// flushes the folder, so a reader (or a power cut) sees the old file or the
// new one, never a part. False when any step fails (the temporary file is
// then removed).
bool writeFileAtomic(const std::string& path, std::string_view text);
