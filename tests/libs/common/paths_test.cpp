#include "libs/common/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

TEST(Paths, PlainAbsolutePaths) {
    struct Case {
        const char* path;
        bool plain;
    } cases[] = {
        {"/home/u/Videos/shot.png", true},
        {"/a/..b/c..", true},      // dots inside a name are a name
        {"/a/./b.png", true},      // "." stays where it is
        {"/", true},
        {"relative.png", false},
        {"./x.png", false},
        {"", false},
        {"/a/../etc/passwd", false},
        {"/a/b/..", false},
        {"/..", false},
        {"/a/b\n.png", false},
        {"/a/b\x7f.png", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isPlainAbsolutePath(c.path), c.plain) << c.path;
}

TEST(PathsTest, FindToolPrefersTheFfmpegFolderAndSkipsWhatIsNotAnExecutableFile) {
    char tmpl[] = "/tmp/mivora-findtool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string app = std::string(tmpl) + "/app";
    ASSERT_TRUE(makeDirs(app + "/ffmpeg"));
    auto makeTool = [](const std::string& path, bool executable) {
        std::ofstream(path) << "#!/bin/sh\n";
        chmod(path.c_str(), executable ? 0755 : 0644);
    };
    // A folder named like the tool in the preferred place, a file without the
    // execute bit beside the program: both passed over for the third place.
    ASSERT_TRUE(makeDirs(app + "/ffmpeg/mivora-test-tool"));
    makeTool(app + "/mivora-test-tool", false);
    ASSERT_TRUE(makeDirs(std::string(tmpl) + "/ffmpeg"));
    makeTool(std::string(tmpl) + "/ffmpeg/mivora-test-tool", true);
    EXPECT_EQ(findTool("mivora-test-tool", app), app + "/../ffmpeg/mivora-test-tool");
    makeTool(app + "/mivora-test-tool", true);
    EXPECT_EQ(findTool("mivora-test-tool", app), app + "/mivora-test-tool");
    // Unknown tools come back bare; known ones from the PATH.
    EXPECT_EQ(findTool("mivora-no-such-tool", app), "mivora-no-such-tool");
    EXPECT_EQ(findTool("sh", app).front(), '/');
    std::filesystem::remove_all(tmpl);
}
