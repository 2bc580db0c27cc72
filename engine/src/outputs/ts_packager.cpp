#include "outputs/ts_packager.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

constexpr uint64_t kTimestampMask = (uint64_t{1} << 33) - 1;
constexpr size_t kPesHeaderSize = 19;
constexpr size_t kPsiMaxSection = kTsPacketSize - 5;  // after the 4-byte header and the pointer field
// Payload of a video packet: 184 bytes without an adaptation field; the first
// packet of a PES always has one with flags and PCR (8 bytes with its length).
constexpr size_t kFullPayload = 184;
constexpr size_t kFirstPayload = kFullPayload - 8;

// Sections without their CRC; writeTsTables appends it.
constexpr uint8_t kPatSection[] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
constexpr uint8_t kPmtSection[] = {0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1,
                                   0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00};

// The five-byte time stamp of a PES header: prefix, then 33 bits split
// 3/15/15 with a marker bit after each part.
void putTimestamp(uint8_t* p, uint8_t prefix, uint64_t ts) {
    ts &= kTimestampMask;
    p[0] = static_cast<uint8_t>((prefix << 4) | ((ts >> 29) & 0x0E) | 0x01);
    p[1] = static_cast<uint8_t>(ts >> 22);
    p[2] = static_cast<uint8_t>(((ts >> 14) & 0xFE) | 0x01);
    p[3] = static_cast<uint8_t>(ts >> 7);
    p[4] = static_cast<uint8_t>(((ts << 1) & 0xFE) | 0x01);
}

template <size_t N>
void writeSectionWithCrc(std::vector<uint8_t>& out, uint16_t pid, uint8_t& counter, const uint8_t (&section)[N]) {
    uint8_t full[N + 4];
    std::memcpy(full, section, N);
    uint32_t crc = crc32Mpeg(section, N);
    full[N] = static_cast<uint8_t>(crc >> 24);
    full[N + 1] = static_cast<uint8_t>(crc >> 16);
    full[N + 2] = static_cast<uint8_t>(crc >> 8);
    full[N + 3] = static_cast<uint8_t>(crc);
    writeTsPacket(out, pid, counter, full, N + 4);
}

}  // namespace

uint32_t crc32Mpeg(const uint8_t* bytes, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ bytes[i]) & 0xFF];
    return crc;
}

bool writeTsPacket(std::vector<uint8_t>& out, uint16_t pid, uint8_t& counter, const uint8_t* section,
                   size_t length) {
    if (pid > 0x1FFF || section == nullptr || length == 0 || length > kPsiMaxSection) return false;
    size_t at = out.size();
    out.resize(at + kTsPacketSize, 0xFF);
    uint8_t* p = out.data() + at;
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(0x40 | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid & 0xFF);
    p[3] = static_cast<uint8_t>(0x10 | (counter & 0x0F));
    p[4] = 0x00;
    std::memcpy(p + 5, section, length);
    ++counter;
    return true;
}

void writeTsTables(TsCounters& counters, std::vector<uint8_t>& out) {
    writeSectionWithCrc(out, kTsPatPid, counters.pat, kPatSection);
    writeSectionWithCrc(out, kTsPmtPid, counters.pmt, kPmtSection);
}

bool writePes(TsCounters& counters, std::vector<uint8_t>& out, const uint8_t* data, size_t length, int64_t pts,
              int64_t dts, bool key) {
    if (data == nullptr || length == 0 || length > kTsMaxAccessUnit) return false;
    if (pts < 0 || dts < 0 || dts > pts) return false;

    if (key) writeTsTables(counters, out);

    // The PES header stays on the stack and the access unit is copied straight
    // into the packets: the payload is read from header and picture as one
    // sequence, so the picture is copied once and nothing is allocated besides
    // the output's growth.
    uint8_t header[kPesHeaderSize] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0xC0, 0x0A};
    putTimestamp(header + 9, 0x3, static_cast<uint64_t>(pts));
    putTimestamp(header + 14, 0x1, static_cast<uint64_t>(dts));

    const size_t pesSize = kPesHeaderSize + length;
    const size_t packets =
        pesSize <= kFirstPayload ? 1 : 1 + (pesSize - kFirstPayload + kFullPayload - 1) / kFullPayload;
    size_t at = out.size();
    out.resize(at + packets * kTsPacketSize);
    uint8_t* p = out.data() + at;

    const uint64_t pcrBase = static_cast<uint64_t>(dts) & kTimestampMask;
    size_t pos = 0;  // bytes of the PES written so far
    for (size_t i = 0; i < packets; ++i, p += kTsPacketSize) {
        const bool first = i == 0;
        const size_t chunk = std::min(pesSize - pos, first ? kFirstPayload : kFullPayload);
        p[0] = 0x47;
        p[1] = static_cast<uint8_t>((first ? 0x40 : 0x00) | (kTsVideoPid >> 8));
        p[2] = static_cast<uint8_t>(kTsVideoPid & 0xFF);
        p[3] = static_cast<uint8_t>((chunk == kFullPayload ? 0x10 : 0x30) | (counters.video & 0x0F));
        ++counters.video;
        if (chunk < kFullPayload) {
            const size_t fieldLength = kFullPayload - 1 - chunk;
            p[4] = static_cast<uint8_t>(fieldLength);
            size_t filled = 0;  // bytes of the field after its length byte
            if (fieldLength > 0) {
                if (first) {
                    p[5] = key ? 0x50 : 0x10;
                    p[6] = static_cast<uint8_t>(pcrBase >> 25);
                    p[7] = static_cast<uint8_t>(pcrBase >> 17);
                    p[8] = static_cast<uint8_t>(pcrBase >> 9);
                    p[9] = static_cast<uint8_t>(pcrBase >> 1);
                    p[10] = static_cast<uint8_t>(((pcrBase & 1) << 7) | 0x7E);
                    p[11] = 0x00;
                    filled = 7;
                } else {
                    p[5] = 0x00;
                    filled = 1;
                }
            }
            std::memset(p + 5 + filled, 0xFF, fieldLength - filled);
        }
        // The payload fills the packet's last `chunk` bytes.
        uint8_t* dst = p + kTsPacketSize - chunk;
        size_t left = chunk;
        if (pos < kPesHeaderSize) {
            size_t n = std::min(left, kPesHeaderSize - pos);
            std::memcpy(dst, header + pos, n);
            dst += n;
            left -= n;
            pos += n;
        }
        std::memcpy(dst, data + (pos - kPesHeaderSize), left);
        pos += left;
    }
    return true;
}
