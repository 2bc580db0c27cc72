// Rewriting of H.264 sequence parameter sets, on sets built field by field.
#include "libs/media/sps_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SpsFields {
    uint32_t profile = 66;
    uint32_t level = 31;
    uint32_t refFrames = 1;
    bool scalingMatrix = false;  // High profiles: one 4x4 list and one 8x8 list present
    uint32_t pocType = 2;
    bool vui = false;
    bool timing = false;
    bool nalHrd = false;
    bool restriction = false;
    uint32_t reorder = 0;
    uint32_t buffering = 0;
    uint32_t widthMbs = 80, heightMbs = 45;  // big values put zero runs in the RBSP
};

// Writes the RBSP of an SPS from its fields; `keep` gets the bit count in
// front of the part the rewrite replaces.
std::vector<uint8_t> buildRbsp(const SpsFields& f, uint64_t* keep) {
    BitWriter w;
    w.write(f.profile, 8);
    w.write(0, 8);
    w.write(f.level, 8);
    w.writeUe(0);
    if (f.profile == 100) {
        w.writeUe(1);  // 4:2:0
        w.writeUe(0);
        w.writeUe(0);
        w.write(0, 1);
        w.write(f.scalingMatrix, 1);
        if (f.scalingMatrix) {
            for (int i = 0; i < 8; ++i) {
                const bool present = i == 0 || i == 6;
                w.write(present, 1);
                if (!present) continue;
                // delta_scale +1 then 0s; a -8 ends the list early (nextScale 0).
                const int size = i < 6 ? 16 : 64;
                w.writeUe(1);  // se +1
                for (int j = 1; j < size - 1; ++j) w.writeUe(0);
                w.writeUe(18);  // se -9: 9 + (-9) = 0, the rest of the list repeats
            }
        }
    }
    w.writeUe(0);  // log2_max_frame_num_minus4
    w.writeUe(f.pocType);
    if (f.pocType == 0) w.writeUe(2);
    if (f.pocType == 1) {
        w.write(0, 1);
        w.writeUe(3);
        w.writeUe(4);
        w.writeUe(2);
        w.writeUe(5);
        w.writeUe(6);
    }
    w.writeUe(f.refFrames);
    w.write(0, 1);
    w.writeUe(f.widthMbs - 1);
    w.writeUe(f.heightMbs - 1);
    w.write(1, 1);  // frame_mbs_only
    w.write(1, 1);  // direct_8x8
    w.write(1, 1);  // cropping
    w.writeUe(0);
    w.writeUe(0);
    w.writeUe(0);
    w.writeUe(4);
    if (!f.vui) {
        *keep = w.bitPos;
        w.write(0, 1);
    } else {
        w.write(1, 1);
        w.write(1, 1);  // aspect ratio: Extended_SAR
        w.write(255, 8);
        w.write(1, 16);
        w.write(1, 16);
        w.write(0, 1);  // overscan
        w.write(1, 1);  // video signal type with colour description
        w.write(5, 3);
        w.write(0, 1);
        w.write(1, 1);
        w.write(1, 8);
        w.write(1, 8);
        w.write(1, 8);
        w.write(0, 1);  // chroma location
        w.write(f.timing, 1);
        if (f.timing) {
            w.write(1, 32);
            w.write(120, 32);
            w.write(0, 1);
        }
        w.write(f.nalHrd, 1);
        if (f.nalHrd) {
            w.writeUe(1);  // two CPB specifications
            w.write(4, 4);
            w.write(6, 4);
            for (int i = 0; i < 2; ++i) {
                w.writeUe(1000);
                w.writeUe(2000);
                w.write(0, 1);
            }
            w.write(23, 5);
            w.write(23, 5);
            w.write(23, 5);
            w.write(24, 5);
        }
        w.write(0, 1);  // VCL HRD
        if (f.nalHrd) w.write(0, 1);  // low_delay_hrd_flag
        w.write(0, 1);  // pic_struct_present_flag
        *keep = w.bitPos;
        w.write(f.restriction, 1);
        if (f.restriction) {
            w.write(1, 1);
            w.writeUe(0);
            w.writeUe(0);
            w.writeUe(15);
            w.writeUe(15);
            w.writeUe(f.reorder);
            w.writeUe(f.buffering);
        }
    }
    w.write(1, 1);
    if (w.bitPos & 7) w.write(0, static_cast<int>(8 - (w.bitPos & 7)));
    return w.bytes;
}

std::vector<uint8_t> nalOf(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> nal = {0x67};
    insertEmulationPrevention(rbsp, nal);
    return nal;
}

struct Case {
    const char* name;
    SpsFields fields;
    bool rewritten;
    std::string description;
};

TEST(SpsRewrite, RewritesOrRefusesAsTheSetAsks) {
    SpsFields baseline;
    SpsFields highTiming;
    highTiming.profile = 100;
    highTiming.level = 40;
    highTiming.refFrames = 4;
    highTiming.vui = true;
    highTiming.timing = true;
    highTiming.pocType = 0;
    SpsFields highRestricted = highTiming;
    highRestricted.level = 41;
    highRestricted.restriction = true;
    highRestricted.reorder = 2;
    highRestricted.buffering = 4;
    highRestricted.nalHrd = true;
    highRestricted.scalingMatrix = true;
    SpsFields noRefs = baseline;
    noRefs.refFrames = 0;
    noRefs.pocType = 1;
    SpsFields alreadyZero = highRestricted;
    alreadyZero.reorder = 0;

    const Case cases[] = {
        {"baseline without VUI", baseline, true,
         "VUI with bitstream_restriction added (profile 66, level 31, 1 reference frames)"},
        {"high with timing, no restriction", highTiming, true,
         "bitstream_restriction added (profile 100, level 40, 4 reference frames)"},
        {"high with restriction, HRD and scaling lists", highRestricted, true,
         "max_num_reorder_frames 2 -> 0, max_dec_frame_buffering 4 -> 4 (profile 100, level 41, 4 reference frames)"},
        {"no reference frames", noRefs, true,
         "VUI with bitstream_restriction added (profile 66, level 31, 0 reference frames)"},
        {"reordering already off", alreadyZero, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t keep = 0;
        const std::vector<uint8_t> rbsp = buildRbsp(c.fields, &keep);
        const std::vector<uint8_t> nal = nalOf(rbsp);
        std::vector<uint8_t> out = {9, 9};
        std::string description;
        ASSERT_EQ(rewriteSps(nal.data(), nal.size(), out, description), c.rewritten);
        if (!c.rewritten) continue;
        EXPECT_EQ(description, c.description);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], 0x67);
        const std::vector<uint8_t> got = unescapeRbsp(out.data() + 1, out.size() - 1);
        // Everything in front of the replaced part is the same bits.
        BitReader a(rbsp), b(got);
        for (uint64_t i = 0; i < keep; ++i) ASSERT_EQ(a.read(1), b.read(1)) << "bit " << i;
        if (!c.fields.vui) {
            EXPECT_EQ(b.read(1), 1u);  // vui_parameters_present_flag
            EXPECT_EQ(b.read(8), 0u);  // eight absent parts
        }
        EXPECT_EQ(b.read(1), 1u);  // bitstream_restriction_flag
        EXPECT_EQ(b.read(1), 1u);
        EXPECT_EQ(b.readUe(), 2u);
        EXPECT_EQ(b.readUe(), 1u);
        EXPECT_EQ(b.readUe(), 16u);
        EXPECT_EQ(b.readUe(), 16u);
        EXPECT_EQ(b.readUe(), 0u);  // max_num_reorder_frames
        EXPECT_EQ(b.readUe(), std::max<uint32_t>(1, c.fields.refFrames));
        EXPECT_EQ(b.read(1), 1u);  // stop bit
        EXPECT_FALSE(b.failed);
        EXPECT_EQ(got.size(), (b.bitPos + 7) / 8) << "alignment bits only behind the stop bit";
        // The rewritten set is accepted again and now refused: nothing to change.
        std::string again;
        std::vector<uint8_t> twice;
        EXPECT_FALSE(rewriteSps(out.data(), out.size(), twice, again));
    }
}

TEST(SpsRewrite, SetOfARealEncoder) {
    // libx264's SPS of a 1080 x 2340 High picture with B-frames (VUI with a
    // restriction of 2 reordered pictures, as ffmpeg's trace_headers reads it).
    const std::vector<uint8_t> nal = {0x67, 0x64, 0x00, 0x32, 0xac, 0xd9, 0x40, 0x44, 0x01, 0x27, 0xe5, 0x9f, 0x01,
                                      0x6c, 0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x1e, 0x07, 0x8c, 0x18,
                                      0xcb};
    std::vector<uint8_t> out;
    std::string description;
    ASSERT_TRUE(rewriteSps(nal.data(), nal.size(), out, description));
    EXPECT_EQ(description,
              "max_num_reorder_frames 2 -> 0, max_dec_frame_buffering 4 -> 4 (profile 100, level 50, 4 reference frames)");
    // Its timing information (num_units_in_tick 1, time_scale 60) survives.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 20), std::vector<uint8_t>(nal.begin(), nal.begin() + 20));
}

TEST(SpsRewrite, RefusesEverySetCutShort) {
    SpsFields f;
    f.profile = 100;
    f.vui = true;
    f.timing = true;
    f.nalHrd = true;
    f.restriction = true;
    f.reorder = 1;
    f.buffering = 2;
    uint64_t keep = 0;
    const std::vector<uint8_t> nal = nalOf(buildRbsp(f, &keep));
    std::vector<uint8_t> out;
    std::string description;
    ASSERT_TRUE(rewriteSps(nal.data(), nal.size(), out, description));
    // Up to the last byte, which holds only max_dec_frame_buffering's end
    // and the stop bit, every cut leaves a field unread.
    for (size_t n = 0; n + 1 < nal.size(); ++n) {
        std::vector<uint8_t> cut(nal.begin(), nal.begin() + static_cast<long>(n));
        EXPECT_FALSE(rewriteSps(cut.data(), cut.size(), out, description)) << n << " bytes";
    }
}

TEST(SpsRewrite, ExpGolombOfThirtyTwoZerosFails) {
    std::vector<uint8_t> zeros(5, 0);
    zeros.push_back(0xFF);
    BitReader r(zeros);
    EXPECT_EQ(r.readUe(), 0u);
    EXPECT_TRUE(r.failed);
    const std::vector<uint8_t> longest = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE};  // 31 zeros, value 2^32-2
    BitReader big(longest);
    EXPECT_EQ(big.readUe(), 0xFFFFFFFEu);
    EXPECT_FALSE(big.failed);
}

TEST(SpsRewrite, EmulationPreventionBothWays) {
    struct Escape {
        std::vector<uint8_t> raw, escaped;
    };
    const Escape table[] = {
        {{0, 0, 0}, {0, 0, 3, 0}},
        {{0, 0, 1}, {0, 0, 3, 1}},
        {{0, 0, 3}, {0, 0, 3, 3}},
        {{0, 0, 4}, {0, 0, 4}},
        {{0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0}},
        {{5, 0, 7, 0, 0, 2, 0}, {5, 0, 7, 0, 0, 3, 2, 0}},
    };
    for (const Escape& e : table) {
        std::vector<uint8_t> out = {0x67};
        insertEmulationPrevention(e.raw, out);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), e.escaped);
        EXPECT_EQ(unescapeRbsp(e.escaped.data(), e.escaped.size()), e.raw);
    }
    // A rewritten set whose new bits hold 00 00 0x gets escaped: a frame
    // width of 2^16 macroblocks writes a long run of zero bits.
    SpsFields wide;
    wide.widthMbs = 1u << 16;
    wide.heightMbs = 1u << 16;
    uint64_t keep = 0;
    const std::vector<uint8_t> rbsp = buildRbsp(wide, &keep);
    const std::vector<uint8_t> nal = nalOf(rbsp);
    std::vector<uint8_t> out;
    std::string description;
    ASSERT_TRUE(rewriteSps(nal.data(), nal.size(), out, description));
    for (size_t i = 1; i + 2 < out.size(); ++i)
        EXPECT_FALSE(out[i] == 0 && out[i + 1] == 0 && out[i + 2] <= 2) << i;
    EXPECT_GT(out.size(), unescapeRbsp(out.data() + 1, out.size() - 1).size() + 1) << "an escape byte was added";
}

}  // namespace
