// The readers' registration files: the units name the programs (paths with
// blanks too), the ALSA block is replaced, never repeated, and the user's
// own lines around it survive installing and removing.
#include "support/engine_process.h"
#include "vdev/vdev_registration.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

// A file that can't be opened reads as an empty string, so the checks see a missing file and an
// empty one alike.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Overlapping hits count too, because the search resumes one character after each: "aa" is found
// twice in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(VdevRegistration, UnitsAndTheAlsaBlockRoundTrip) {
    TempDir dir;
    // Set before the first install, so the temporary folder stands in for the user's own
    // configuration folder.
    setenv("XDG_CONFIG_HOME", dir.file("cfg").c_str(), 1);
    const std::string program = dir.file("a folder/mivora-vcam");
    std::string reason;
    ASSERT_TRUE(installUnit(VdevProgram::Camera, program, &reason)) << reason;
    EXPECT_EQ(registeredProgramPath(VdevProgram::Camera), program);
    EXPECT_EQ(registeredProgramPath(VdevProgram::Audio), "");
    struct stat st {};
    ASSERT_EQ(stat(vdevUnitPath(VdevProgram::Camera).c_str(), &st), 0);
    // st_mode also carries the file type; the mask leaves the permission bits, here read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(removeUnit(VdevProgram::Camera, &reason));
    EXPECT_EQ(registeredProgramPath(VdevProgram::Camera), "");
    EXPECT_TRUE(removeUnit(VdevProgram::Camera, &reason));  // already gone

    ASSERT_TRUE(installAlsaConfig("/opt/one.so", &reason)) << reason;
    {
        // The foreign line lands after the installed block, so the second install has to replace
        // text with a user's line behind it.
        std::ofstream out(alsaConfigPath(), std::ios::app);
        out << "pcm.after { type null }\n";
    }
    ASSERT_TRUE(installAlsaConfig("/opt/two.so", &reason)) << reason;
    std::string text = readFile(alsaConfigPath());
    EXPECT_EQ(count(text, "pcm.mivora_studio_microphone"), 1);
    EXPECT_EQ(count(text, "/opt/one.so"), 0);
    EXPECT_EQ(count(text, "lib \"/opt/two.so\""), 1);
    EXPECT_EQ(count(text, "pcm.after { type null }"), 1);
    ASSERT_TRUE(removeAlsaConfig(&reason));
    // Exact equality: not even a blank line of the block may stay behind.
    EXPECT_EQ(readFile(alsaConfigPath()), "pcm.after { type null }\n");
    unsetenv("XDG_CONFIG_HOME");
}
