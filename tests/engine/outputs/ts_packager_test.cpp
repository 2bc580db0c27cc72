/*
 * Checks the MPEG transport stream writer at three depths. Fixed bytes pin the CRC and the tables;
 * parsePackets takes generated packets apart again to check cutting, time stamps, counters and
 * refusals; and a round trip packs real H.264 and lets ffprobe and ffmpeg judge it. TsCounters is
 * the state that links the calls: it has to be carried from one picture to the next, or the
 * receiver sees gaps. The parser here is written independently of the packager, so an error in one
 * is not hidden by the other.
 */
#include "outputs/ts_packager.h"

#include "libs/common/process.h"
#include "support/engine_process.h"
#include "support/h264_access_units.h"
#include "support/media_fixtures.h"
#include "support/media_probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One transport packet taken apart, checking on the way the rules every
// packet must keep whatever it carries.
struct Packet {
    uint16_t pid = 0;
    // Marks the packet in which a PES or table section begins.
    bool unitStart = false;
    int counter = 0;
    bool hasField = false;
    int fieldLength = -1;  // -1 without an adaptation field
    int flags = -1;        // -1 when the field has no flags byte
    // The 33-bit, 90 kHz part of the clock reference; it stays 0 when the packet carries none, so
    // look at flag 0x10 to tell the two apart.
    uint64_t pcrBase = 0;
    bool stuffingOk = true;  // every byte after the flags (and PCR) is 0xFF
    Bytes payload;
};

// Uses EXPECT throughout, so a bad packet is reported and parsing goes on. A tail shorter than one
// packet fails the first check and is not read.
std::vector<Packet> parsePackets(const Bytes& ts) {
    std::vector<Packet> packets;
    EXPECT_EQ(ts.size() % kTsPacketSize, 0u);
    for (size_t at = 0; at + kTsPacketSize <= ts.size(); at += kTsPacketSize) {
        const uint8_t* p = ts.data() + at;
        Packet k;
        EXPECT_EQ(p[0], 0x47) << "packet at " << at;
        EXPECT_EQ(p[1] & 0x80, 0) << "transport error bit";
        k.unitStart = (p[1] & 0x40) != 0;
        // The PID has 13 bits: five from the second byte, eight from the third. 0x41 0x00 has the
        // unit-start bit set and gives PID 0x100.
        k.pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        EXPECT_EQ(p[3] & 0xC0, 0) << "scrambled";
        EXPECT_TRUE(p[3] & 0x10) << "every packet carries payload";
        k.counter = p[3] & 0x0F;
        size_t payloadAt = 4;
        // Bit 0x20 announces an adaptation field, whose first byte is its length without that byte
        // itself. A length of 7 puts the payload at 5 + 7 = 12 and leaves 188 - 12 = 176 bytes.
        if (p[3] & 0x20) {
            k.hasField = true;
            k.fieldLength = p[4];
            payloadAt = 5 + static_cast<size_t>(p[4]);
            EXPECT_LE(payloadAt, kTsPacketSize);
            size_t stuffFrom = 5;
            // With length 0 there is no flags byte at all; reading one would take the first
            // payload byte for it.
            if (k.fieldLength > 0) {
                k.flags = p[5];
                stuffFrom = 6;
                if (k.flags & 0x10) {
                    // The base is spread over five bytes as 8 + 8 + 8 + 8 + 1 bits, the last being
                    // the top bit of p[10]. Below it come six reserved bits, which must be ones,
                    // and a nine-bit extension, expected to be zero here.
                    k.pcrBase = (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) |
                                (uint64_t{p[9]} << 1) | (p[10] >> 7);
                    EXPECT_EQ(p[10] & 0x7E, 0x7E) << "reserved PCR bits";
                    EXPECT_EQ(p[10] & 0x01, 0);
                    EXPECT_EQ(p[11], 0);
                    stuffFrom = 12;
                }
            }
            // The second bound matters if the length byte is wrong: a field claiming to run past
            // the packet has already failed a check and must not cause a read beyond it.
            for (size_t i = stuffFrom; i < payloadAt && i < kTsPacketSize; ++i) k.stuffingOk &= p[i] == 0xFF;
        }
        if (payloadAt < kTsPacketSize) k.payload.assign(p + payloadAt, p + kTsPacketSize);
        packets.push_back(std::move(k));
    }
    return packets;
}

// A PES time stamp: checks the prefix and the three marker bits.
uint64_t readTimestamp(const uint8_t* p, int prefix) {
    // The prefix is 3 for a PTS that is followed by a DTS, and 1 for that DTS.
    EXPECT_EQ(p[0] >> 4, prefix);
    EXPECT_EQ(p[0] & 1, 1);
    EXPECT_EQ(p[2] & 1, 1);
    EXPECT_EQ(p[4] & 1, 1);
    // The 33 bits lie in groups of 3, 15 and 15, each closed by a marker bit. The masks remove
    // prefix and markers, and the shifts move the groups to bits 32-30, 29-15 and 14-0.
    return (uint64_t{static_cast<uint8_t>(p[0] & 0x0E)} << 29) | (uint64_t{p[1]} << 22) |
           (uint64_t{static_cast<uint8_t>(p[2] & 0xFE)} << 14) | (uint64_t{p[3]} << 7) | (p[4] >> 1);
}

// Multiplying by 7 gives 256 different values before the pattern repeats. A payload lost, repeated
// or shifted by one packet of 184 bytes therefore does not compare equal.
Bytes pictureBytes(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

Bytes hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

}  // namespace

TEST(TsPackagerTest, CrcIsTheMpegTwoCrc) {
    const char* check = "123456789";
    // The standard check string and its published result for this variant, which starts from all
    // ones and does not invert at the end. That is also why no input returns 0xFFFFFFFF.
    EXPECT_EQ(crc32Mpeg(reinterpret_cast<const uint8_t*>(check), 9), 0x0376E6E7u);
    EXPECT_EQ(crc32Mpeg(nullptr, 0), 0xFFFFFFFFu);
}

TEST(TsPackagerTest, TablesAreTheWorkedPatAndPmt) {
    TsCounters c;
    Bytes out;
    writeTsTables(c, out);
    ASSERT_EQ(out.size(), 2 * kTsPacketSize);
    // Read as fields: PID 0, unit start, counter 0, pointer 0, table 0 with length 0x0D. Program 1
    // points to 0xF000, which without its three reserved bits is PID 0x1000. The last four bytes
    // are the CRC.
    const Bytes pat = hex({0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01,
                           0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2});
    // Sent on PID 0x1000 as table 2 with length 0x12. It names PID 0x100 both as the carrier of
    // the clock and as the one stream, of type 0x1B, which is H.264.
    const Bytes pmt = hex({0x47, 0x50, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00,
                           0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x15, 0xBD, 0x4D, 0x56});
    EXPECT_EQ(Bytes(out.begin(), out.begin() + pat.size()), pat);
    EXPECT_EQ(Bytes(out.begin() + kTsPacketSize, out.begin() + kTsPacketSize + pmt.size()), pmt);
    // After the section the packet is filled with 0xFF, which a receiver skips; other bytes would
    // be read as the start of another table.
    for (size_t i = pat.size(); i < kTsPacketSize; ++i) ASSERT_EQ(out[i], 0xFF) << i;
    for (size_t i = kTsPacketSize + pmt.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0xFF) << i;
    // Each table moves its own counter by one, and the video counter must stay untouched.
    EXPECT_EQ(c.pat, 1);
    EXPECT_EQ(c.pmt, 1);
    EXPECT_EQ(c.video, 0);
}

TEST(TsPackagerTest, PsiPacketRefusesWhatDoesNotFit) {
    // One byte more than fits: 188 less a header of 4 and a pointer of 1 leaves 183 for the
    // section.
    const Bytes section(184, 0xAB);
    struct Case {
        uint16_t pid;
        size_t length;
        bool ok;
    };
    const Case cases[] = {
        {0x0000, 183, true},   // fills the packet to its last byte
        {0x1FFF, 1, true},
        {0x0000, 184, false},  // one byte past the packet
        {0x2000, 10, false},   // not a 13-bit PID
        {0x0000, 0, false},
    };
    for (const Case& k : cases) {
        // The bytes already in the vector show that a packet is appended after them, and that a
        // refusal leaves them alone.
        Bytes out = {1, 2, 3};
        // The last value before the wrap. The packet must carry 15, and the stored counter moves
        // on to 16, whose low four bits are 0 in the next packet.
        uint8_t counter = 15;
        EXPECT_EQ(writeTsPacket(out, k.pid, counter, section.data(), k.length), k.ok) << k.pid << " " << k.length;
        if (k.ok) {
            ASSERT_EQ(out.size(), 3 + kTsPacketSize);
            // Index 3 skips the bytes put there beforehand, and the other 3 reaches the fourth
            // header byte. 0x1F is payload only (0x10) with counter 15.
            EXPECT_EQ(out[3 + 3], 0x1F);  // the counter's low four bits
            EXPECT_EQ(counter, 16);
            EXPECT_EQ(out.back(), k.length == 183 ? 0xAB : 0xFF);
        } else {
            EXPECT_EQ(out, (Bytes{1, 2, 3}));
            EXPECT_EQ(counter, 15);
        }
    }
    uint8_t counter = 0;
    Bytes out;
    // A missing section is refused even when its length would fit.
    EXPECT_FALSE(writeTsPacket(out, 0, counter, nullptr, 4));
    EXPECT_TRUE(out.empty());
}

// Each case: the access unit's size and kind, and how its PES must be cut
// (payload bytes and adaptation-field length of every video packet).
TEST(TsPackagerTest, AccessUnitsAreCutIntoTheRightPackets) {
    struct Case {
        const char* what;
        size_t length;
        bool key;
        std::vector<size_t> chunks;
        std::vector<int> fieldLengths;  // -1: no adaptation field
        std::vector<int> flags;         // -1: no flags byte
    };
    // The 1000-byte case: with 19 header bytes the PES has 1019. The first packet has 184 - 8 =
    // 176 left beside the clock, 843 remain, four full packets take 736, and 107 are left over.
    // The last packet must fill 184 - 107 = 77 bytes, one of them the length byte, hence 76. Flags
    // 0x50 are the clock (0x10) plus random access (0x40), which marks a key picture.
    const Case cases[] = {
        {"key picture of 1000 bytes", 1000, true, {176, 184, 184, 184, 184, 107}, {7, -1, -1, -1, -1, 76},
         {0x50, -1, -1, -1, -1, 0x00}},
        {"157 bytes fill the first packet", 157, false, {176}, {7}, {0x10}},
        {"one byte, mostly stuffing", 1, false, {20}, {163}, {0x10}},
        {"158 bytes spill one byte", 158, false, {176, 1}, {7, 182}, {0x10, 0x00}},
        {"183 payload bytes: field of its length byte alone", 340, false, {176, 183}, {7, 0}, {0x10, -1}},
        {"182 payload bytes: flags byte only", 339, false, {176, 182}, {7, 1}, {0x10, 0x00}},
        {"exactly two packets", 341, true, {176, 184}, {7, -1}, {0x50, -1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Bytes au = pictureBytes(k.length);
        TsCounters c;
        Bytes out;
        ASSERT_TRUE(writePes(c, out, au.data(), au.size(), 123456, 120000, k.key));
        std::vector<Packet> packets = parsePackets(out);
        // Key pictures come with PAT and PMT in front, so video packets are counted from index 2
        // there.
        const size_t tables = k.key ? 2 : 0;
        ASSERT_EQ(packets.size(), tables + k.chunks.size());
        if (k.key) {
            EXPECT_EQ(packets[0].pid, kTsPatPid);
            EXPECT_EQ(packets[1].pid, kTsPmtPid);
        }
        Bytes pes;
        for (size_t i = 0; i < k.chunks.size(); ++i) {
            const Packet& p = packets[tables + i];
            SCOPED_TRACE(i);
            EXPECT_EQ(p.pid, kTsVideoPid);
            EXPECT_EQ(p.unitStart, i == 0);
            EXPECT_EQ(p.payload.size(), k.chunks[i]);
            EXPECT_EQ(p.fieldLength, k.fieldLengths[i]);
            EXPECT_EQ(p.flags, k.flags[i]);
            EXPECT_TRUE(p.stuffingOk);
            // The clock sits in the first packet of a picture and equals the DTS, not the PTS.
            if (i == 0) {
                EXPECT_EQ(p.pcrBase, 120000u);
            }
            pes.insert(pes.end(), p.payload.begin(), p.payload.end());
        }
        // 19 is 9 fixed header bytes plus two time stamps of 5. Checked with ASSERT because the
        // reads below depend on that length.
        ASSERT_EQ(pes.size(), 19 + k.length);
        // Stream id 0xE0 is video. The length of 0 means unbounded, which the standard permits for
        // video in a transport stream. 0xC0 says that both PTS and DTS follow, and 0x0A counts
        // their 10 bytes.
        EXPECT_EQ(Bytes(pes.begin(), pes.begin() + 9), hex({0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0xC0, 0x0A}));
        EXPECT_EQ(readTimestamp(pes.data() + 9, 3), 123456u);
        EXPECT_EQ(readTimestamp(pes.data() + 14, 1), 120000u);
        EXPECT_EQ(Bytes(pes.begin() + 19, pes.end()), au);
    }
}

TEST(TsPackagerTest, TimestampsAndPcrWrapAtThirtyThreeBits) {
    constexpr int64_t k33 = int64_t{1} << 33;
    struct Case {
        int64_t pts, dts;
        uint64_t wantPts, wantDts;
    };
    // In the second case PTS has passed 2^33 but DTS has not, so the written PTS, 3000, is smaller
    // than the written DTS. The input is still valid, which means the order has to be judged
    // before the values are cut to 33 bits.
    const Case cases[] = {
        {k33 + 5, k33 + 5, 5, 5},
        {k33 + 3000, k33 - 3000, 3000, static_cast<uint64_t>(k33 - 3000)},
        {k33 - 1, k33 - 1, static_cast<uint64_t>(k33 - 1), static_cast<uint64_t>(k33 - 1)},
        {3 * k33 + 90000, 3 * k33 + 84000, 90000, 84000},
        {0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.pts);
        // Small enough for a single packet, 50 + 19 bytes, so clock and both stamps can be read
        // from packets[0].
        const Bytes au = pictureBytes(50);
        TsCounters c;
        Bytes out;
        ASSERT_TRUE(writePes(c, out, au.data(), au.size(), k.pts, k.dts, false));
        std::vector<Packet> packets = parsePackets(out);
        ASSERT_EQ(packets.size(), 1u);
        const Bytes& pes = packets[0].payload;
        EXPECT_EQ(readTimestamp(pes.data() + 9, 3), k.wantPts);
        EXPECT_EQ(readTimestamp(pes.data() + 14, 1), k.wantDts);
        EXPECT_EQ(packets[0].pcrBase, k.wantDts);
    }
}

TEST(TsPackagerTest, BadInputIsRefusedWithoutWriting) {
    const Bytes au = pictureBytes(400);
    struct Case {
        const char* what;
        const uint8_t* data;
        size_t length;
        int64_t pts, dts;
    };
    // The oversized lengths come with a buffer of only 400 bytes, so they must be refused before
    // the data is touched. SIZE_MAX - 5 plus the 19 header bytes would wrap round to 13 and look
    // like a tiny picture if the sum were tested instead of the length.
    const Case cases[] = {
        {"no bytes", au.data(), 0, 0, 0},
        {"missing bytes", nullptr, 400, 0, 0},
        {"size past the limit", au.data(), kTsMaxAccessUnit + 1, 0, 0},
        {"size that would overflow", au.data(), SIZE_MAX - 5, 0, 0},
        {"negative PTS", au.data(), au.size(), -1, -1},
        {"negative DTS", au.data(), au.size(), 100, -3000},
        {"DTS after PTS", au.data(), au.size(), 3000, 3001},
    };
    for (const Case& k : cases) {
        // Key pictures matter here because their tables come first: the input has to be checked
        // before these are written, or a refusal would leave two packets behind.
        for (bool key : {false, true}) {
            SCOPED_TRACE(k.what);
            // Three different values show which counter moved if one does. A counter changed by a
            // refused picture would appear to the receiver as lost packets.
            TsCounters c{5, 6, 7};
            Bytes out = {9, 9};
            EXPECT_FALSE(writePes(c, out, k.data, k.length, k.pts, k.dts, key));
            EXPECT_EQ(out, (Bytes{9, 9}));
            EXPECT_EQ(c.pat, 5);
            EXPECT_EQ(c.pmt, 6);
            EXPECT_EQ(c.video, 7);
        }
    }
}

// A run of pictures as the encoder hands them out, each packed into a fresh
// vector: tables only in front of key pictures, every PID counting its own
// packets and wrapping at 16, the video count running on across pictures.
TEST(TsPackagerTest, CountersRunPerPidAndTablesPrecedeOnlyKeyPictures) {
    struct Picture {
        size_t length;
        bool key;
    };
    std::vector<Picture> pictures;
    // Lengths run from 100 to 100 + 97 * 8 = 876 bytes, giving pictures of one to five packets.
    // Every seventh is a key picture: 0, 7, 14, 21, 28 and 35, six in all.
    for (int i = 0; i < 40; ++i) pictures.push_back({static_cast<size_t>(100 + 97 * (i % 9)), i % 7 == 0});
    TsCounters c;
    // One running count for each possible 13-bit PID, so a packet on an unexpected PID is also
    // counted from zero.
    int expected[0x2000] = {};
    int tablesSeen = 0;
    int64_t pts = 90000;
    for (const Picture& pic : pictures) {
        const Bytes au = pictureBytes(pic.length);
        Bytes out;
        ASSERT_TRUE(writePes(c, out, au.data(), au.size(), pts, pts, pic.key));
        pts += 3000;
        std::vector<Packet> packets = parsePackets(out);
        ASSERT_FALSE(packets.empty());
        const size_t tables = pic.key ? 2 : 0;
        if (pic.key) {
            ++tablesSeen;
            EXPECT_EQ(packets[0].pid, kTsPatPid);
            EXPECT_EQ(packets[1].pid, kTsPmtPid);
        }
        for (size_t i = 0; i < packets.size(); ++i) {
            if (i >= tables) {
                EXPECT_EQ(packets[i].pid, kTsVideoPid) << "table in front of a later picture";
            }
            int& want = expected[packets[i].pid];
            // The packet holds four bits, so the 17th packet of a PID shows 0 again.
            EXPECT_EQ(packets[i].counter, want % 16) << "PID " << packets[i].pid;
            ++want;
        }
    }
    EXPECT_GT(expected[kTsVideoPid], 32) << "the video counter must have wrapped more than once";
    EXPECT_EQ(expected[kTsPatPid], tablesSeen);
    EXPECT_EQ(expected[kTsPmtPid], tablesSeen);
    EXPECT_EQ(c.pat, tablesSeen);
    // The stored counter is compared as eight bits, since it runs on past 15 and only its low four
    // bits reach the packet.
    EXPECT_EQ(c.video, static_cast<uint8_t>(expected[kTsVideoPid]));
}

// Real H.264 from libx264 (with B-frames, so PTS and DTS differ), packed into
// a transport stream and read back by ffprobe and ffmpeg.
class TsPackagerRoundTripTest : public ::testing::Test {
protected:
    // One picture as writePes needs it: where its bytes lie in stream_, its times in 90 kHz ticks
    // and whether it is a key picture.
    struct Unit {
        H264AccessUnit span;
        int64_t pts = 0, dts = 0;
        bool key = false;
    };

    // Encodes `frames` pictures once; the raw stream and ffmpeg's own packet
    // list (framecrc: DTS, PTS, size, flags in 1/30 s) come from the same
    // encoder through the tee muxer.
    void encode(int frames) {
        const std::string raw = dir_.file("in.h264"), list = dir_.file("in.txt");
        // "aud=1" puts a delimiter before each picture, which splitAccessUnits relies on, and "-bf
        // 2" allows B-frames. A single encoder run feeds both outputs, so the packet list
        // describes exactly these bytes.
        ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-frames:v", std::to_string(frames),
                               "-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "30", "-x264-params",
                               "aud=1", "-map", "0:v", "-f", "tee"},
                              "[f=h264]" + raw + "|[f=framecrc]" + list));
        ASSERT_TRUE(readFileBytes(raw, &stream_));
        std::string text;
        ASSERT_TRUE(readFileBytes(list, &text));
        std::vector<H264AccessUnit> spans = splitAccessUnits(stream_);
        std::istringstream lines(text);
        std::string line;
        size_t n = 0;
        while (std::getline(lines, line)) {
            // Skips the header lines that framecrc writes before its packets.
            if (line.empty() || line[0] == '#') continue;
            // Times are in 1/30 s, so one step becomes 90000 / 30 = 3000 ticks below. The added
            // 90000 matters too: with B-frames the first DTS can be negative, which writePes
            // refuses. A DTS of -2 becomes -6000 + 90000 = 84000.
            long long dts = 0, pts = 0, duration = 0, size = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "0, %lld, %lld, %lld, %lld", &dts, &pts, &duration, &size), 4) << line;
            ASSERT_LT(n, spans.size());
            // ffmpeg's own packet size confirms the splitter's result, so a wrong cut is caught
            // here and not blamed on the packager.
            ASSERT_EQ(spans[n].size, static_cast<size_t>(size)) << "unit " << n;
            size_t f = line.find("F=0x");
            // The flags column is missing when the packet is simply a key picture; when it is
            // there, bit 0 is the key flag.
            bool key = f == std::string::npos || (std::strtol(line.c_str() + f + 4, nullptr, 16) & 1);
            // As the encoder stamps them: 90 kHz, the stream a second late.
            units_.push_back({spans[n], pts * 3000 + 90000, dts * 3000 + 90000, key});
            ++n;
        }
        ASSERT_EQ(n, spans.size());
        ASSERT_EQ(static_cast<int>(n), frames);
    }

    Bytes pack() {
        Bytes ts, one;
        // A single set of counters for the whole stream, because continuity has to hold across
        // pictures.
        TsCounters c;
        for (const Unit& u : units_) {
            one.clear();
            EXPECT_TRUE(writePes(c, one, reinterpret_cast<const uint8_t*>(stream_.data()) + u.span.offset, u.span.size,
                                 u.pts, u.dts, u.key));
            ts.insert(ts.end(), one.begin(), one.end());
        }
        return ts;
    }

    // ffprobe's packets as "pts,dts" lines, and everything it logged.
    void probe(const std::string& path, std::vector<std::string>* packets, std::string* log) {
        const std::string listPath = dir_.file("probe.csv");
        // The packet rows go to a file through "-o", which keeps them apart from the log in
        // r.output. Debug level is needed so that the demuxer's remarks on continuity are not
        // filtered out.
        RunResult r = runProcess({"ffprobe", "-v", "debug", "-show_entries", "packet=pts,dts", "-of", "csv=p=0", "-o",
                                  listPath, path},
                                 30000, true);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        *log = r.output;
        std::string text;
        ASSERT_TRUE(readFileBytes(listPath, &text));
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // csv ends a packet's row with an empty column for its side data.
            while (!line.empty() && line.back() == ',') line.pop_back();
            if (!line.empty()) packets->push_back(line);
        }
    }

    TempDir dir_;
    std::string stream_;
    std::vector<Unit> units_;
};

TEST_F(TsPackagerRoundTripTest, FfprobeReadsTheTimestampsAsWrittenAndFfmpegCopiesEveryFrame) {
    // An ASSERT inside encode() ends only that function; this wrapper ends the test as well,
    // before units_.front() could be used on an empty list.
    ASSERT_NO_FATAL_FAILURE(encode(48));
    ASSERT_TRUE(units_.front().key);
    bool reordered = false;
    for (const Unit& u : units_) reordered |= u.pts != u.dts;
    // If PTS and DTS were equal everywhere, swapping them in the packager would go unnoticed.
    ASSERT_TRUE(reordered) << "the stream should have B-frames";

    const Bytes ts = pack();
    const std::string tsPath = dir_.file("out.ts");
    ASSERT_TRUE(writeFileBytes(tsPath, std::string(ts.begin(), ts.end())));

    std::vector<std::string> packets;
    std::string log;
    ASSERT_NO_FATAL_FAILURE(probe(tsPath, &packets, &log));
    // Built in stream order, which is decoding order, so the comparison covers the sequence of
    // packets as well as their times.
    std::vector<std::string> want;
    for (const Unit& u : units_) want.push_back(std::to_string(u.pts) + "," + std::to_string(u.dts));
    EXPECT_EQ(packets, want);
    EXPECT_EQ(log.find("Continuity check failed"), std::string::npos) << log;

    const std::string mp4 = dir_.file("out.mp4");
    // Copies without decoding, so the count of 48 below shows that each picture was recognised as
    // a separate frame in the transport stream.
    ASSERT_TRUE(makeMedia({"-i", tsPath, "-c", "copy"}, mp4));
    ProbedMedia m = probeMedia(mp4);
    ASSERT_TRUE(m.ok) << m.error;
    const ProbedStream* v = m.first("video");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->codec, "h264");
    EXPECT_EQ(v->width, 320);
    EXPECT_EQ(v->height, 240);
    EXPECT_EQ(v->frames, 48);
}

// The probe above must be able to see a broken counter, or its silence
// proves nothing.
TEST_F(TsPackagerRoundTripTest, FfprobeNoticesABrokenCounter) {
    ASSERT_NO_FATAL_FAILURE(encode(12));
    Bytes ts = pack();
    size_t video = 0;
    for (size_t at = 0; at + kTsPacketSize <= ts.size(); at += kTsPacketSize) {
        // A second byte of exactly 0x01 means PID 0x100 without the unit-start bit, so only
        // packets that continue a picture are counted. Damaging one of these leaves the PES
        // headers intact.
        if (ts[at + 1] == 0x01 && ts[at + 2] == 0x00 && ++video == 5) {
            // Replaces the low four bits and keeps the flags above them, so 14 becomes 17 & 15 =
            // 1. Adding 3 also avoids the previous packet's value, which the standard would let
            // pass as a repeated packet.
            ts[at + 3] = static_cast<uint8_t>((ts[at + 3] & 0xF0) | ((ts[at + 3] + 3) & 0x0F));
            break;
        }
    }
    // Fails if the stream was too short to contain a fifth such packet, in which case nothing
    // would have been damaged.
    ASSERT_EQ(video, 5u);
    const std::string tsPath = dir_.file("broken.ts");
    ASSERT_TRUE(writeFileBytes(tsPath, std::string(ts.begin(), ts.end())));
    std::vector<std::string> packets;
    std::string log;
    ASSERT_NO_FATAL_FAILURE(probe(tsPath, &packets, &log));
    EXPECT_NE(log.find("Continuity check failed"), std::string::npos);
}

TEST(H264AccessUnitsTest, SplitsAtDelimitersOnly) {
    using namespace std::string_literals;
    // The s suffix keeps the length of the literal; as plain C strings these would end at their
    // first zero byte. The lengths are 6, 5 and 6 bytes.
    const std::string aud4 = "\0\0\0\1\x09\xf0"s, aud3 = "\0\0\1\x09\xf0"s, slice = "\0\0\1\x65\x88\x84"s;
    struct Case {
        const char* what;
        std::string stream;
        std::vector<size_t> sizes;
    };
    // Sizes follow from the parts: 6 + 6 = 12 with the long delimiter, 5 + 6 = 11 with the short
    // one. A start code cut off at the end belongs to the last unit, 12 + 3 = 15. Bytes before the
    // first delimiter void the whole result, so nothing is dropped silently.
    const Case cases[] = {
        {"two units", aud4 + slice + aud4 + slice, {12, 12}},
        {"three-byte delimiter", aud4 + slice + aud3 + slice, {12, 11}},
        {"no delimiter", slice + slice, {}},
        {"bytes before the first delimiter", slice + aud4 + slice, {}},
        {"start code cut at the end", aud4 + slice + "\0\0\1"s, {15}},
        {"empty", "", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<H264AccessUnit> units = splitAccessUnits(k.stream);
        std::vector<size_t> sizes;
        size_t end = 0;
        for (const H264AccessUnit& u : units) {
            // Each unit must begin where the one before ended, starting at 0. Together with the
            // check on the last end, this shows that the units cover the stream without gap or
            // overlap.
            EXPECT_EQ(u.offset, end);
            end = u.offset + u.size;
            sizes.push_back(u.size);
        }
        EXPECT_EQ(sizes, k.sizes);
        if (!units.empty()) {
            EXPECT_EQ(end, k.stream.size());
        }
    }
}
