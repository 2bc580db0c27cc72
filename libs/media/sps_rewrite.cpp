/*
 * Parses an SPS field by field only to learn where its tail begins, then builds a new one from the
 * untouched leading bits and a freshly written bitstream_restriction. rewriteSps drives this:
 * unescapeRbsp strips the escaping, a BitReader walks the fields, a second BitReader and a
 * BitWriter copy and extend the bits, and insertEmulationPrevention escapes the result. Since
 * H.264 fields have no lengths or tags, one field skipped wrongly shifts everything after it, so
 * the order of reads has to follow the standard's syntax exactly.
 */
#include "libs/media/sps_rewrite.h"

#include <algorithm>

// The zero count restarts after a dropped byte, so 00 00 03 00 00 03 01 becomes 00 00 00 00 01.
std::vector<uint8_t> unescapeRbsp(const uint8_t* bytes, size_t count) {
    std::vector<uint8_t> out;
    out.reserve(count);
    int zeros = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (b == 3 && zeros >= 2) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The zero count starts afresh and does not look at what output already ends with, so the byte
// before the appended data should not be zero; rewriteSps puts the NAL header there. For example,
// 00 00 00 becomes 00 00 03 00.
void insertEmulationPrevention(const std::vector<uint8_t>& input, std::vector<uint8_t>& output) {
    int zeros = 0;
    for (uint8_t b : input) {
        if (b <= 3 && zeros >= 2) {
            output.push_back(3);
            zeros = 0;
        }
        output.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

// Bits taken before the end was hit stay consumed, but their value is discarded. With n of 0
// nothing is read and failed stays as it was, which readUe relies on for the code "1".
uint32_t BitReader::read(int n) {
    uint32_t v = 0;
    const uint64_t end = static_cast<uint64_t>(data_.size()) * 8;
    for (int i = 0; i < n; ++i) {
        if (bitPos >= end) {
            failed = true;
            return 0;
        }
        const uint32_t bit = (data_[bitPos >> 3] >> (7 - (bitPos & 7))) & 1u;
        ++bitPos;
        v = (v << 1) | bit;
    }
    return v;
}

// Counts leading zeros up to the first 1 bit, then reads that many more bits. For 00101 there are
// two zeros and the remaining bits are 01, so the value is 4 - 1 + 1 = 4.
uint32_t BitReader::readUe() {
    const uint64_t end = static_cast<uint64_t>(data_.size()) * 8;
    int zeros = 0;
    for (;;) {
        if (bitPos >= end) {
            failed = true;
            return 0;
        }
        const uint32_t bit = (data_[bitPos >> 3] >> (7 - (bitPos & 7))) & 1u;
        ++bitPos;
        if (bit) break;
        if (++zeros >= 32) {
            failed = true;
            return 0;
        }
    }
    const uint64_t value = (uint64_t{1} << zeros) - 1 + read(zeros);
    return static_cast<uint32_t>(value);
}

// Bytes are added as zero when the first bit of each is reached, so only 1 bits need to be stored
// and a 0 just moves bitPos on.
void BitWriter::write(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
        if ((bitPos >> 3) >= bytes.size()) bytes.push_back(0);
        if ((value >> i) & 1u) bytes[bitPos >> 3] |= static_cast<uint8_t>(0x80u >> (bitPos & 7));
        ++bitPos;
    }
}

// Writes value + 1 in binary behind one fewer zeros than it has digits: 16 gives 17, or 10001,
// written as 0000 10001. The sum is 64-bit because the largest value would otherwise wrap to 0.
void BitWriter::writeUe(uint32_t value) {
    const uint64_t v1 = static_cast<uint64_t>(value) + 1;
    int bits = 0;
    while ((v1 >> (bits + 1)) != 0) ++bits;  // floor(log2(v1))
    write(0, bits);
    // v1 has bits + 1 significant bits, at most 33: write the top one apart.
    if (bits >= 32) {
        write(1, 1);
        write(static_cast<uint32_t>(v1), 32);
    } else {
        write(static_cast<uint32_t>(v1), bits + 1);
    }
}

namespace {

// Profiles whose SPS carries the chroma format, bit depths and scaling lists right after its id. A
// profile missing here would have those fields read as the ones that follow them.
bool hasChromaInfo(uint32_t profile) {
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

// The entries have to be decoded because their values decide how many codes are present: once next
// becomes 0, no more are read for this list. Codes map to signed steps as 1 to +1, 2 to -1, 3 to
// +2; from the initial 8, code 16 is a step of -8 and ends the list at once.
void skipScalingList(BitReader& r, int size) {
    int64_t last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            const uint32_t k = r.readUe();
            const int64_t delta = (k & 1u) ? (static_cast<int64_t>(k) + 1) / 2 : -static_cast<int64_t>(k / 2);
            next = (last + delta + 256) % 256;
        }
        if (next != 0) last = next;
    }
}

// The count is coded minus one, hence the inclusive comparison; the limit of 32 is the most the
// standard allows and bounds the loop on damaged data.
void skipHrd(BitReader& r) {
    const uint32_t cpbCount = r.readUe();
    r.read(4);
    r.read(4);
    for (uint64_t i = 0; i <= cpbCount && i < 32 && !r.failed; ++i) {
        r.readUe();
        r.readUe();
        r.read(1);
    }
    r.read(5);
    r.read(5);
    r.read(5);
    r.read(5);
}

}  // namespace

// Reads go on after a failure and return 0, so the loops test r.failed themselves and the verdict
// falls after the walk. The NAL type is not checked; the caller must pass an SPS.
bool rewriteSps(const uint8_t* nal, size_t count, std::vector<uint8_t>& output, std::string& description) {
    if (count < 4) return false;
    const std::vector<uint8_t> rbsp = unescapeRbsp(nal + 1, count - 1);
    BitReader r(rbsp);
    const uint32_t profile = r.read(8);
    r.read(8);
    const uint32_t level = r.read(8);
    r.readUe();
    if (hasChromaInfo(profile)) {
        const uint32_t chroma = r.readUe();
        if (chroma == 3) r.read(1);
        r.readUe();
        r.readUe();
        r.read(1);
        if (r.read(1)) {
            const int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists && !r.failed; ++i)
                if (r.read(1)) skipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    r.readUe();
    const uint32_t pocType = r.readUe();
    if (pocType == 0) {
        r.readUe();
    } else if (pocType == 1) {
        r.read(1);
        r.readUe();
        r.readUe();
        const uint32_t cycle = r.readUe();
        for (uint32_t i = 0; i < cycle && i < 256 && !r.failed; ++i) r.readUe();
    }
    const uint32_t refFrames = r.readUe();
    r.read(1);
    r.readUe();
    r.readUe();
    // The extra macroblock-adaptive flag exists only when the stream is not restricted to frame
    // macroblocks.
    if (!r.read(1)) r.read(1);
    r.read(1);
    if (r.read(1)) {
        r.readUe();
        r.readUe();
        r.readUe();
        r.readUe();
    }
    // Everything before this position is copied unchanged. Here it stops short of the VUI flag, so
    // that flag can be written as 1 when there was no VUI; with a VUI it moves to just before
    // bitstream_restriction_flag.
    uint64_t keepBits = r.bitPos;
    const bool hasVui = r.read(1) != 0;
    if (!hasVui) {
        description = "VUI with bitstream_restriction added";
    } else {
        // An aspect ratio code of 255 means that explicit 16-bit width and height follow; other
        // codes stand alone.
        if (r.read(1) && r.read(8) == 255) {
            r.read(16);
            r.read(16);
        }
        if (r.read(1)) r.read(1);
        if (r.read(1)) {
            r.read(3);
            r.read(1);
            if (r.read(1)) {
                r.read(8);
                r.read(8);
                r.read(8);
            }
        }
        if (r.read(1)) {
            r.readUe();
            r.readUe();
        }
        if (r.read(1)) {
            r.read(32);
            r.read(32);
            r.read(1);
        }
        const bool nalHrd = r.read(1) != 0;
        if (nalHrd) skipHrd(r);
        const bool vclHrd = r.read(1) != 0;
        if (vclHrd) skipHrd(r);
        if (nalHrd || vclHrd) r.read(1);
        r.read(1);
        keepBits = r.bitPos;
        if (!r.read(1)) {
            description = "bitstream_restriction added";
        } else {
            r.read(1);
            r.readUe();
            r.readUe();
            r.readUe();
            r.readUe();
            const uint32_t reorder = r.readUe();
            const uint32_t buffering = r.readUe();
            // The SPS already declares no reordering, so there is nothing to gain from rewriting
            // it.
            if (!r.failed && reorder == 0) return false;
            description = "max_num_reorder_frames " + std::to_string(reorder) + " -> 0, max_dec_frame_buffering " +
                          std::to_string(buffering) + " -> " + std::to_string(std::max<uint32_t>(1, refFrames));
        }
    }
    if (r.failed) return false;

    BitWriter w;
    BitReader copy(rbsp);
    // Copied in pieces of at most 32 bits, the limit of read: 70 bits go as 32, 32 and 6. These
    // bits were all read successfully above, so this pass cannot run out.
    for (uint64_t left = keepBits; left > 0;) {
        const int n = static_cast<int>(std::min<uint64_t>(left, 32));
        w.write(copy.read(n), n);
        left -= static_cast<uint64_t>(n);
    }
    if (!hasVui) {
        w.write(1, 1);
        // Eight absent VUI parts, one 0 flag each, from aspect ratio to pic_struct; the low-delay
        // flag has no place here because neither HRD is present.
        w.write(0, 8);
    }
    w.write(1, 1);  // bitstream_restriction_flag
    w.write(1, 1);  // motion_vectors_over_pic_boundaries_flag
    w.writeUe(2);
    w.writeUe(1);
    w.writeUe(16);
    w.writeUe(16);
    w.writeUe(0);  // max_num_reorder_frames
    // The picture buffer must still hold all reference frames, so it is sized by their count and
    // not by the reorder depth of 0.
    w.writeUe(std::max<uint32_t>(1, refFrames));
    w.write(1, 1);  // rbsp_stop_one_bit
    // Fills the last byte: at bitPos 93, 93 & 7 is 5 and three zeros follow. The stop bit keeps
    // that byte from being zero.
    if (w.bitPos & 7) w.write(0, static_cast<int>(8 - (w.bitPos & 7)));

    output.clear();
    output.push_back(nal[0]);
    insertEmulationPrevention(w.bytes, output);
    description += " (profile " + std::to_string(profile) + ", level " + std::to_string(level) + ", " +
                   std::to_string(refFrames) + " reference frames)";
    return true;
}
