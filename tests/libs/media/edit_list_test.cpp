// Edit lists of MP4/MOV files: files ffmpeg writes, box trees built here,
// and hostile sizes.
#include "libs/media/edit_list.h"

#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// MP4 numbers are big-endian: 1000 becomes the bytes 00 00 03 E8. Each cast keeps the low eight
// bits of the shifted value.
std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }

// The size counts its own eight header bytes, so a payload of four bytes gives 12. The type must
// be exactly four characters, which is not checked.
std::string box(const char* type, const std::string& payload) { return be32(uint32_t(8 + payload.size())) + type + payload; }
// A box with the 64-bit size form.
std::string bigBox(const char* type, const std::string& payload) {
    // A 32-bit size of 1 says that the real size follows the type as 64 bits. The header is then
    // 16 bytes long, and these are counted too.
    return be32(1) + type + be64(16 + payload.size()) + payload;
}

// In version 0 the timescale follows four bytes of version and flags and two 32-bit times, hence
// the 12 zeros. They are built by count because a literal would end at its first zero.
std::string mvhd(uint32_t timescale) { return box("mvhd", std::string(12, '\0') + be32(timescale) + std::string(80, '\0')); }
std::string mdhd(uint32_t timescale) { return box("mdhd", std::string(12, '\0') + be32(timescale) + std::string(8, '\0')); }
// The handler kind sits eight bytes into the payload and tells a picture track ("vide") from a
// sound track ("soun").
std::string hdlr(const char* kind) { return box("hdlr", std::string(8, '\0') + kind + std::string(13, '\0')); }

// The two fields use different clocks: the duration counts in the movie's timescale, the media
// time in the track's own. A media time of -1 marks an empty edit, which delays the track.
struct Entry {
    uint64_t duration;
    int64_t mediaTime;
};
// A negative count writes the true number of entries. Any other value is written as given, so that
// a test can claim more entries than the box holds.
std::string elst(const std::vector<Entry>& entries, int version = 0, int count = -1) {
    std::string p(1, char(version));
    p += std::string(3, '\0') + be32(count < 0 ? uint32_t(entries.size()) : uint32_t(count));
    // Version 1 has 64-bit fields and 20 bytes per entry, version 0 has 12. The casts keep the
    // sign bits, so -1 becomes all ones in either width. The closing 0x10000 is a rate of 1.0 in
    // 16.16 fixed point.
    for (const Entry& e : entries)
        p += version == 1 ? be64(e.duration) + be64(uint64_t(e.mediaTime)) + be32(0x10000)
                          : be32(uint32_t(e.duration)) + be32(uint32_t(int32_t(e.mediaTime))) + be32(0x10000);
    return box("elst", p);
}
std::string trak(const char* kind, uint32_t timescale, const std::string& list) {
    // The edit list stands before the media header, so the track's timescale and kind are still
    // unknown when a reader walking forward meets the list.
    return box("trak", box("edts", list) + box("mdia", mdhd(timescale) + hdlr(kind)));
}

EditListOffsets parse(const std::string& bytes) {
    return readEditListFrom(
        [&](uint64_t off, void* buf, size_t n) {
            // The offset is compared first so that the subtraction cannot wrap below zero, and
            // adding n to the offset is avoided because a hostile size could overflow it. A read
            // that does not fit fails whole.
            if (off > bytes.size() || bytes.size() - off < n) return false;
            std::memcpy(buf, bytes.data() + off, n);
            return true;
        },
        bytes.size());
}

// The expected offset is the sum of the leading empty edits in movie time minus the first media
// time in track time. For the version 1 case that is 300/600 - 250/1000 = 0.25 s.
TEST(EditList, OffsetsOfBuiltBoxTrees) {
    struct Case {
        const char* name;
        std::string file;
        bool picture, sound;
        double pictureMs, soundMs;
    } cases[] = {
        {"media time 1024 at 15360", box("moov", mvhd(1000) + trak("vide", 15360, elst({{1000, 1024}}))), true, false,
         -66.667, 0},
        {"empty edit then media time 0",
         box("ftyp", "isom") + box("moov", mvhd(1000) + trak("soun", 48000, elst({{500, -1}, {1000, 0}}))), false, true,
         0, 500},
        {"only empty edits", box("moov", mvhd(1000) + trak("vide", 90000, elst({{200, -1}, {300, -1}}))), true, false,
         500, 0},
        {"entry count 0", box("moov", mvhd(1000) + trak("vide", 90000, elst({}, 0, 0))), false, false, 0, 0},
        {"version 1", box("moov", mvhd(600) + trak("vide", 1000, elst({{300, -1}, {10, 250}}, 1))), true, false, 250,
         0},
        {"trak before mvhd", box("moov", trak("vide", 1000, elst({{500, -1}, {1, 100}})) + mvhd(1000)), true, false,
         -100, 0},
        {"second video track ignored",
         box("moov", mvhd(1000) + trak("vide", 1000, elst({{1, 10}})) + trak("vide", 1000, elst({{1, 900}}))), true,
         false, -10, 0},
        {"64-bit box size", bigBox("moov", mvhd(1000) + trak("vide", 1000, elst({{1, 40}}))), true, false, -40, 0},
        {"size 0 reaches the end", be32(0) + "moov" + mvhd(1000) + trak("soun", 1000, elst({{1, 20}})), false, true, 0,
         -20},
    };
    // With the track ahead of mvhd, the expected -100 ms comes from the media time alone: the
    // empty edit of 500 is not added there.
    for (const Case& c : cases) {
        EditListOffsets r = parse(c.file);
        // An offset of 0 is also a valid result, so the found flags tell it from a track without a
        // usable list.
        EXPECT_EQ(r.pictureFound, c.picture) << c.name;
        EXPECT_EQ(r.soundFound, c.sound) << c.name;
        EXPECT_NEAR(r.pictureOffset * 1000, c.pictureMs, 0.01) << c.name;
        EXPECT_NEAR(r.soundOffset * 1000, c.soundMs, 0.01) << c.name;
    }
    // 100 entries: only the first 64 are read.
    std::vector<Entry> many(100, Entry{10, -1});
    EditListOffsets r = parse(box("moov", mvhd(1000) + trak("vide", 1000, elst(many))));
    // 64 entries of 10/1000 s make 0.64 s, while all 100 would make 1 s.
    EXPECT_NEAR(r.pictureOffset, 0.64, 1e-9);
}

// Sizes that are cut off, too small or too large must neither crash the walk nor lead it into
// bytes outside the enclosing box.
TEST(EditList, HostileSizesEndTheWalkWithoutReadingPastTheirParent) {
    const std::string good = trak("vide", 1000, elst({{1, 40}}));
    const std::string cases[] = {
        be32(1) + "moov",                                          // 64-bit size cut off
        be32(1) + "moov" + be64(8) + good,                         // 64-bit size below its header
        be32(1) + "moov" + be64(UINT64_MAX) + good,                // 64-bit size past everything
        be32(4) + "moov" + good,                                   // below the header
        be32(0xFFFFFFF0u) + "moov" + good,                         // past the file
        box("moov", mvhd(1000) + be32(0x7FFFFFFF) + "trak" + good),  // a child past its parent
        box("moov", mvhd(1000) + box("trak", box("edts", be32(100) + "elst" + std::string(1, '\0')))),
        box("moov", box("mvhd", "x") + trak("vide", 1000, elst({{1, 1}}, 0, 0x7FFFFFFF))),  // count beyond the box
        box("moov", mvhd(1000) + trak("vide", 0, elst({{1, 5}}))),  // timescale 0
    };
    for (const std::string& c : cases) {
        EditListOffsets r = parse(c);
        // No case holds a sound track, so a sound result would have to come from misread bytes.
        // The picture flag is left unchecked.
        EXPECT_FALSE(r.soundFound);
        // A step of seven shifts the cut against the four-byte fields, so it falls inside sizes
        // and types as well as between them.
        for (size_t cut = 0; cut < c.size(); cut += 7) parse(c.substr(0, cut));  // truncations must not crash
    }
    // A count larger than the box holds reads the entries that are there.
    EditListOffsets r = parse(box("moov", mvhd(1000) + trak("vide", 1000, elst({{1, 30}}, 0, 1000))));
    EXPECT_TRUE(r.pictureFound);
    // The one entry present gives -30/1000 s, although the count claims 1000 entries.
    EXPECT_NEAR(r.pictureOffset, -0.03, 1e-9);
}

TEST(EditList, FilesWrittenByFfmpeg) {
    TempDir dir;
    // The upper-case extension checks that the file type is recognised whatever the case of its
    // letters.
    const std::string mp4 = dir.file("clip.MP4"), mov = dir.file("clip.mov"), mkv = dir.file("clip.mkv");
    const std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=s=64x64:r=30:d=1", "-f", "lavfi", "-i",
                                           "sine=r=48000:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2",
                                           "-pix_fmt", "yuv420p", "-c:a", "aac"};
    ASSERT_TRUE(makeMedia(args, mp4));
    ASSERT_TRUE(makeMedia(args, mov));
    ASSERT_TRUE(makeMedia(args, mkv));
    for (const std::string& path : {mp4, mov}) {
        EditListOffsets r = readEditList(path);
        // B-frames delay the picture's times by two frames (the edit list
        // starts it early again); AAC's priming samples the same way.
        EXPECT_TRUE(r.pictureFound) << path;
        // Two frames at 30 fps last 66.67 ms. The offset is negative because playback starts that
        // far into the track's media time.
        EXPECT_NEAR(r.pictureOffset * 1000, -66.67, 0.5) << path;
        EXPECT_TRUE(r.soundFound) << path;
        // The priming is 1024 samples, which at 48000 Hz last 21.33 ms.
        EXPECT_NEAR(r.soundOffset * 1000, -21.33, 0.5) << path;
    }
    // The Matroska file is made with the same arguments, so only the container decides that there
    // is no result.
    EXPECT_FALSE(readEditList(mkv).pictureFound);  // not opened at all
    // A file that cannot be opened gives the same empty result, and the caller gets no separate
    // error.
    EXPECT_FALSE(readEditList(dir.file("missing.mp4")).pictureFound);
}

}  // namespace
