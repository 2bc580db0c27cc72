// PNG writing of premultiplied pictures: straight alpha in the file, and
// replacement of an existing file only by a complete one.
#include "compositor/snapshot.h"
#include "support/engine_process.h"
#include "support/png_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// Writes small pictures into a temporary folder and reads them back to check pixel values, the
// fate of a file already there and the permission bits. The result of writePremultipliedPng tests
// false on failure and then holds a reason.
TEST(Snapshot, PremultipliedPixelsAreStoredWithStraightAlpha) {
    TempDir dir;
    struct Case {
        uint8_t in[4];
        uint8_t out[4];
    };
    // Each colour is divided by alpha and rounded: 64 * 255 / 128 = 127.5 gives 128, and 32 * 255
    // / 128 = 63.75 gives 64. 50 * 255 / 40 would be 318.75 and stops at 255.
    const Case cases[] = {
        {{64, 32, 0, 128}, {128, 64, 0, 128}},
        {{0, 0, 0, 0}, {0, 0, 0, 0}},
        {{255, 255, 255, 255}, {255, 255, 255, 255}},
        {{1, 0, 1, 2}, {128, 0, 128, 2}},
        {{10, 200, 30, 255}, {10, 200, 30, 255}},
        {{50, 50, 50, 40}, {255, 255, 255, 40}},  // invalid (rgb > a) saturates
    };
    const int n = static_cast<int>(std::size(cases));
    std::vector<uint8_t> rgba;
    for (const Case& c : cases) rgba.insert(rgba.end(), c.in, c.in + 4);
    // Two rows: the second row is the first reversed, so row order shows.
    for (int i = n - 1; i >= 0; --i) rgba.insert(rgba.end(), cases[i].in, cases[i].in + 4);
    Result<> written = writePremultipliedPng(dir.file("a.png"), rgba.data(), n, 2);
    ASSERT_TRUE(written) << written.failure().reason;
    PngImage img;
    ASSERT_TRUE(readPng(dir.file("a.png"), &img));
    ASSERT_EQ(img.w, n);
    ASSERT_EQ(img.h, 2);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(img.at(i, 0)[c], cases[i].out[c]) << i << "/" << c;
            // Row 1 is mirrored, so case i sits in column n - 1 - i.
            EXPECT_EQ(img.at(n - 1 - i, 1)[c], cases[i].out[c]) << i << "/" << c;
        }
}

TEST(Snapshot, ExistingFileIsReplacedOnlyByACompleteOne) {
    TempDir dir;
    std::string path = dir.file("shot.png");
    std::ofstream(path) << "old contents";
    uint8_t px[4] = {0, 0, 255, 255};
    // Nothing to write: the old file stays as it was.
    EXPECT_FALSE(writePremultipliedPng(path, px, 0, 1));
    std::stringstream old;
    old << std::ifstream(path).rdbuf();
    EXPECT_EQ(old.str(), "old contents");
    Result<> written = writePremultipliedPng(path, px, 1, 1);
    ASSERT_TRUE(written) << written.failure().reason;
    PngImage img;
    ASSERT_TRUE(readPng(path, &img));
    EXPECT_EQ(img.at(0, 0)[2], 255);
}

TEST(Snapshot, TheFileGetsTheModeOfTheUmask) {
    TempDir dir;
    uint8_t px[4] = {0, 0, 255, 255};
    // The masks give the modes 0644, 0600 and 0640.
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(027)}) {
        mode_t old = umask(mask);
        std::string path = dir.file("m" + std::to_string(mask) + ".png");
        Result<> written = writePremultipliedPng(path, px, 1, 1);
        // The umask belongs to the whole process, so it is restored before the first check that
        // could leave the test.
        umask(old);
        ASSERT_TRUE(written) << written.failure().reason;
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
    }
}

}  // namespace
