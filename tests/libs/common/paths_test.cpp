#include "libs/common/paths.h"

#include <gtest/gtest.h>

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
