#include "support/media_fixtures.h"

#include "libs/common/process.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

bool makeMedia(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out);
    RunResult r = runProcess(argv, 60000, true);
    if (!r.started || r.exitCode != 0) {
        ADD_FAILURE() << "ffmpeg could not make " << out << ": " << r.output;
        return false;
    }
    return true;
}

bool readFileBytes(const std::string& path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool writeFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}
