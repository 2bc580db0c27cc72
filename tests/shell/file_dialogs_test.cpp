// The pickers: titles and filters by kind as zenity gets them, and the
// answer read back from a stand-in zenity (chosen, cancelled, noisy).
#include "shell/file_dialogs.h"
#include "support/engine_process.h"

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) out += a + "\n";
    return out;
}

TEST(FileDialogs, TitlesAndFiltersByKind) {
    const std::string all = "--file-filter=كل الملفات | *\n";
    const struct {
        const char* kind;
        std::string args;
    } cases[] = {
        {"media",
         "--file-selection\n--title=اختر ملفًا\n--file-filter=وسائط | *.mp4 *.MP4 *.webm *.WEBM *.mov *.MOV *.mkv "
         "*.MKV *.avi *.AVI *.flv *.FLV *.ts *.TS *.m4v *.M4V *.gif *.GIF *.mp3 *.MP3 *.wav *.WAV *.ogg *.OGG *.m4a "
         "*.M4A *.flac *.FLAC *.aac *.AAC\n" + all},
        {"video",
         "--file-selection\n--title=اختر ملفًا\n--file-filter=فيديو | *.mp4 *.MP4 *.webm *.WEBM *.mov *.MOV *.mkv "
         "*.MKV *.avi *.AVI *.m4v *.M4V\n" + all},
        {"image",
         "--file-selection\n--title=اختر صورة\n--file-filter=صور | *.png *.PNG *.jpg *.JPG *.jpeg *.JPEG *.bmp *.BMP "
         "*.gif *.GIF *.webp *.WEBP\n"},
        {"html", "--file-selection\n--title=اختر ملفًا\n--file-filter=صفحات ويب | *.html *.HTML *.htm *.HTM *.svg *.SVG\n" + all},
        {"any", "--file-selection\n--title=اختر ملفًا\n" + all},
        {"", "--file-selection\n--title=اختر ملفًا\n" + all},
        {"Media", "--file-selection\n--title=اختر ملفًا\n" + all},  // kinds are exact
    };
    for (const auto& c : cases) EXPECT_EQ(joined(zenityArguments(filePicker(c.kind), 0)), c.args) << c.kind;

    // The image picker has no webp; the folder picker no filter.
    EXPECT_EQ(joined(zenityArguments(imagePicker(), 0)),
              "--file-selection\n--title=اختر صورة\n--file-filter=صور | *.png *.PNG *.jpg *.JPG *.jpeg *.JPEG *.bmp "
              "*.BMP *.gif *.GIF\n");
    // Owned by the main window when it is known.
    EXPECT_EQ(joined(zenityArguments(folderPicker(), 0x2a00005)),
              "--file-selection\n--title=اختر مجلد التسجيلات\n--modal\n--attach=44040197\n--directory\n");
}

TEST(FileDialogs, AnswerIsTheChosenAbsolutePathOnly) {
    EXPECT_EQ(chosenPath(0, "/home/u/a b.mp4\n"), "/home/u/a b.mp4");
    EXPECT_EQ(chosenPath(0, "/home/u/\xd9\x85.png"), "/home/u/\xd9\x85.png");
    EXPECT_EQ(chosenPath(1, ""), "") << "cancelled";
    EXPECT_EQ(chosenPath(1, "/x\n"), "");
    EXPECT_EQ(chosenPath(0, "relative\n"), "");
    EXPECT_EQ(chosenPath(0, ""), "");
}

class StandInZenity : public ::testing::Test {
protected:
    // A zenity that records its arguments, warns on standard error as GTK
    // does, and answers with `answer` and `code`.
    std::string program(const std::string& answer, int code) {
        const std::string path = dir.file("zenity");
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir.file("args")
                            << "'\necho 'Gtk-WARNING **: cannot open display' >&2\nprintf '%s' '" << answer
                            << "'\nexit " << code << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string args() {
        std::ifstream in(dir.file("args"));
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    TempDir dir;
};

TEST_F(StandInZenity, ChosenCancelledAndMissing) {
    ZenityDialogs::Options o;
    o.program = program("/media/clips/\xd9\x85 1.webm\n", 0);
    ZenityDialogs chosen(o);
    EXPECT_EQ(chosen.pickFile("video", 77), "/media/clips/\xd9\x85 1.webm");
    EXPECT_EQ(args(), joined(zenityArguments(filePicker("video"), 77)));

    o.program = program("", 1);
    EXPECT_EQ(ZenityDialogs(o).pickFolder(0), "");
    EXPECT_NE(args().find("--directory"), std::string::npos);

    o.program = dir.file("no-such-zenity");
    EXPECT_EQ(ZenityDialogs(o).pickImage(0), "");

    // Test mode shows nothing and answers the configured path.
    o.stub = true;
    o.stubAnswer = "/tmp/picked.png";
    EXPECT_EQ(ZenityDialogs(o).pickImage(0), "/tmp/picked.png");
}

// The shell's end closes a picker the user left open; one asked for after
// it never shows.
TEST_F(StandInZenity, CancelAllClosesOpenPickersAndAnswersLaterOnesAtOnce) {
    const std::string path = dir.file("zenity");
    std::ofstream(path) << "#!/bin/sh\nexec sleep 600\n";
    ::chmod(path.c_str(), 0755);
    ZenityDialogs::Options o;
    o.program = path;
    ZenityDialogs dialogs(o);
    auto open = std::async(std::launch::async, [&] { return dialogs.pickFolder(0); });
    EXPECT_EQ(open.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "the picker waits";
    dialogs.cancelAll();
    ASSERT_EQ(open.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(open.get(), "");
    EXPECT_EQ(dialogs.pickImage(0), "");
}

}  // namespace
