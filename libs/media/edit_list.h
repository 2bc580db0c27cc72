// MP4 and QuickTime edit lists: where the first video track and the first
// sound track of a file start against its time zero. Decoders that apply
// edit lists themselves need none of this; the in-process player turns the
// demuxer's own handling off and shifts pictures and sound by these offsets,
// so the shift is applied exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct EditListOffsets {
    double pictureOffset = 0;  // seconds; positive delays the track
    double soundOffset = 0;
    bool pictureFound = false;
    bool soundFound = false;
};

// Reads the offsets from the box tree with plain reads (the file is never
// loaded whole). Never fails: what cannot be read leaves zeros and false.
// Only names ending in .mp4, .m4v, .mov, .m4a or .3gp (any case) are opened.
EditListOffsets readEditList(const std::string& path);

// The same walk over any byte source: read(offset, buffer, n) fills n bytes
// or answers false. Every box size is checked against its parent before use.
using EditListReader = std::function<bool(uint64_t offset, void* buffer, size_t n)>;
EditListOffsets readEditListFrom(const EditListReader& read, uint64_t size);
