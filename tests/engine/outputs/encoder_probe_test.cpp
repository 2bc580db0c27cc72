/*
 * Checks the search order of findFfmpegFrom by adding programs from the lowest priority upwards,
 * so that each new file must change the answer.
 */
#include "libs/common/paths.h"
#include "outputs/encoder_probe.h"
#include "support/engine_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An empty file with the execute bits is enough, as the lookup never runs it.
void makeProgram(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

}  // namespace

TEST(EncoderProbeTest, FfmpegIsLookedForBesideTheProgramFirst) {
    TempDir root;
    const std::string bin = root.file("bin");
    ASSERT_TRUE(makeDirs(bin + "/ffmpeg"));
    const std::string onPath = searchPath("ffmpeg");
    // An "ffmpeg" folder without the program is not the program.
    EXPECT_EQ(findFfmpegFrom(bin), onPath.empty() ? "ffmpeg" : onPath);
    ASSERT_TRUE(makeDirs(root.file("ffmpeg")));
    makeProgram(root.file("ffmpeg/ffmpeg"));
    EXPECT_EQ(findFfmpegFrom(bin), bin + "/../ffmpeg/ffmpeg");
    makeProgram(bin + "/ffmpeg/ffmpeg");
    EXPECT_EQ(findFfmpegFrom(bin), bin + "/ffmpeg/ffmpeg");

    // A fresh folder, because in bin the name "ffmpeg" is already a directory. Its
    // "../ffmpeg/ffmpeg" exists from above, so this also shows that a program directly beside wins
    // over that one.
    const std::string flat = root.file("flat");
    ASSERT_TRUE(makeDirs(flat));
    makeProgram(flat + "/ffmpeg");
    EXPECT_EQ(findFfmpegFrom(flat), flat + "/ffmpeg");
}
