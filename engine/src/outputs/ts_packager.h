// MPEG-2 transport stream packets (ISO/IEC 13818-1) around encoded H.264
// pictures, for the native encoder path: ffmpeg reads these bytes from the
// video pipe as an MPEG-TS input and only copies the stream.
//
// The stream is the smallest one ffmpeg accepts: one PAT, one PMT, one H.264
// elementary stream on PID 0x0100 that also carries the PCR. No audio (ffmpeg
// takes the sound from its own pipe), no other tables.
//
// Pure functions; the only state is the continuity counters, owned by the
// caller (one TsCounters per stream, used from one thread at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr size_t kTsPacketSize = 188;
inline constexpr uint16_t kTsPatPid = 0x0000;
inline constexpr uint16_t kTsPmtPid = 0x1000;
inline constexpr uint16_t kTsVideoPid = 0x0100;
// Largest access unit accepted: far above any picture an encoder hands out at
// the bitrates we stream or record, small enough that a corrupt size cannot
// make the output vector grow without bound.
inline constexpr size_t kTsMaxAccessUnit = size_t{64} << 20;

// Continuity counters, one per PID. Each counts the packets written on its
// PID; only the low four bits go into the packets, so they wrap at 16.
struct TsCounters {
    uint8_t pat = 0;    // PID 0x0000
    uint8_t pmt = 0;    // PID 0x1000
    uint8_t video = 0;  // PID 0x0100
};

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection,
// no final xor): the CRC that ends every PSI section.
uint32_t crc32Mpeg(const uint8_t* bytes, size_t length);

// Appends one 188-byte packet carrying one complete PSI section (with its
// CRC) on `pid` and increments `counter`. False, with nothing appended and the
// counter unchanged, when the PID is not a 13-bit value, the section is
// missing or it does not fit in one packet (183 bytes after the pointer field).
bool writeTsPacket(std::vector<uint8_t>& out, uint16_t pid, uint8_t& counter, const uint8_t* section,
                   size_t length);

// Appends the PAT packet and then the PMT packet.
void writeTsTables(TsCounters& counters, std::vector<uint8_t>& out);

// Appends the packets of one access unit: for a key picture (I or IDR) the
// PAT and PMT first, then the PES (PTS and DTS in 90 kHz units, written modulo
// 2^33) split over as many packets as it needs; the first of them carries a
// PCR equal to the DTS, and for a key picture the random-access flag.
//
// False, with nothing appended and the counters unchanged, when the access
// unit is empty, missing or larger than kTsMaxAccessUnit, or a time stamp is
// negative or the DTS comes after the PTS (ffmpeg would reorder a picture
// before it was decoded).
bool writePes(TsCounters& counters, std::vector<uint8_t>& out, const uint8_t* data, size_t length, int64_t pts,
              int64_t dts, bool key);
