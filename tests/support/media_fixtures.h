// Small media files made by ffmpeg at test time (pictures, clips, sounds).
#pragma once

#include <string>
#include <vector>

// Runs "ffmpeg -v error -nostdin -y <args...> <out>"; false (with a test
// failure recorded) when ffmpeg fails.
bool makeMedia(const std::vector<std::string>& args, const std::string& out);

// Reads or writes a whole file; false on any error.
bool readFileBytes(const std::string& path, std::string* bytes);
bool writeFileBytes(const std::string& path, const std::string& bytes);
