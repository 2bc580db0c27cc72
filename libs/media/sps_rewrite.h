// H.264 sequence parameter sets rewritten so that a decoder hands every
// picture out the moment it is decoded: the VUI's bitstream_restriction is
// made to declare max_num_reorder_frames 0. Live phone streams carry no
// B-frames, but many encoders leave the restriction out, and a decoder
// without it may hold pictures back for reordering that never comes.
//
// Pure functions over bytes that come from outside (a phone's stream):
// every read is bounded by the data, and a damaged or cut SPS is refused
// (the caller then sends it unchanged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The RBSP of a NAL unit's payload: emulation prevention bytes (a 0x03
// after two zero bytes) removed.
std::vector<uint8_t> unescapeRbsp(const uint8_t* bytes, size_t count);

// Appends `input` to `output` with an emulation prevention byte in front of
// every 0x00..0x03 that follows two zero bytes.
void insertEmulationPrevention(const std::vector<uint8_t>& input, std::vector<uint8_t>& output);

// Reads bits most significant first. A read past the end (or an
// Exp-Golomb code of 32 or more leading zeros) sets `failed`, yields 0, and
// reading goes on, so a parser checks once at the end.
class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t>& data) : data_(data) {}
    uint32_t read(int n);  // n in 0..32
    uint32_t readUe();
    uint64_t bitPos = 0;
    bool failed = false;

private:
    const std::vector<uint8_t>& data_;
};

class BitWriter {
public:
    void write(uint32_t value, int n);  // the n low bits of value, most significant first
    void writeUe(uint32_t value);
    std::vector<uint8_t> bytes;
    uint64_t bitPos = 0;
};

// `nal`: one SPS NAL unit from its header byte on, escaped, without a start
// code. True with the rewritten NAL unit in `output` and what changed in
// `description` (for the log); false when the SPS is to be sent as it is
// (`output` is then left to the caller).
bool rewriteSps(const uint8_t* nal, size_t count, std::vector<uint8_t>& output, std::string& description);
