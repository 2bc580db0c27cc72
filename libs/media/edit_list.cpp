/*
 * Works out how far the edit lists of an MP4-family file shift its picture and its sound, in
 * seconds. readEditList filters by extension, opens the file and wraps it in a positioned reader;
 * readEditListFrom does the parsing through that reader alone. The Walker steps through nested
 * boxes, and the callbacks gather one Track per "trak" before its offset is computed. Unreadable
 * or malformed data ends the walk of that box, and what was found before it is kept.
 */
#include "libs/media/edit_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kMaxEntries = 64;

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

bool isType(const uint8_t* t, const char* name) { return std::memcmp(t, name, 4) == 0; }

// Gathers what one "trak" says, since its boxes may come in either order. emptyTotal counts in the
// movie's timescale and mediaTime in the track's own, so they cannot be combined before each is
// divided.
struct Track {
    uint32_t timescale = 0;
    char handler[4] = {};
    uint64_t emptyTotal = 0;
    int64_t mediaTime = 0;
    bool mediaTimeFound = false;
};

class Walker {
public:
    Walker(const EditListReader& read) : read_(read) {}

    // Calls visit(type, payload start, box end) for each box of [start, end)
    // until a box does not fit its parent or its header cannot be read.
    template <typename Visit>
    void walk(uint64_t start, uint64_t end, Visit visit) {
        uint64_t off = start;
        while (off < end && end - off >= 8) {
            uint8_t h[16];
            if (!read_(off, h, 8)) return;
            uint64_t size = be32(h);
            uint64_t header = 8;
            // A size of 1 means the real size follows as 64 bits, making the header 16 bytes long.
            // A size of 0 means the box runs to the end of its parent.
            if (size == 1) {
                if (end - off < 16 || !read_(off + 8, h + 8, 8)) return;
                size = be64(h + 8);
                header = 16;
            } else if (size == 0) {
                size = end - off;
            }
            // Compares with the room left rather than adding to `off`, which could wrap. The lower
            // bound also guarantees progress, as each accepted box moves `off` by at least 8.
            if (size < header || size > end - off) return;
            visit(h + 4, off + header, off + size);
            off += size;
        }
    }

    // The timescale of an "mvhd" or "mdhd" payload; 0 when unreadable.
    uint32_t timescale(uint64_t payload, uint64_t end) {
        uint8_t b[24];
        if (end - payload < 24 || !read_(payload, b, 24)) return 0;
        // Version 1 stores the two dates before the timescale as 64 bits each, so it sits at 4 +
        // 16 = 20 instead of 4 + 8 = 12.
        return b[0] == 1 ? be32(b + 20) : be32(b + 12);
    }

    void handler(uint64_t payload, uint64_t end, Track& t) {
        uint8_t b[12];
        if (end - payload < 12 || !read_(payload, b, 12)) return;
        std::memcpy(t.handler, b + 8, 4);
    }

    // Adds up the empty edits at the front and stops at the first entry that plays media; later
    // entries do not affect the start. An entry that cannot be read ends the list but keeps the
    // sum so far.
    void elst(uint64_t payload, uint64_t end, Track& t) {
        uint8_t b[20];
        if (end - payload < 8 || !read_(payload, b, 8)) return;
        const int version = b[0];
        const uint32_t count = be32(b + 4);
        const uint64_t entry = version == 1 ? 20 : 12;
        uint64_t off = payload + 8;
        for (uint32_t i = 0; i < count && i < kMaxEntries; ++i, off += entry) {
            if (off > end || end - off < entry || !read_(off, b, entry)) return;
            uint64_t duration;
            int64_t mediaTime;
            if (version == 1) {
                duration = be64(b);
                mediaTime = static_cast<int64_t>(be64(b + 8));
            } else {
                duration = be32(b);
                // The cast through int32_t keeps the sign, so 0xFFFFFFFF becomes -1, the mark of
                // an empty edit, and not 4294967295.
                mediaTime = static_cast<int32_t>(be32(b + 4));
            }
            if (mediaTime == -1) {
                // Saturates instead of wrapping on hostile durations.
                t.emptyTotal = duration > UINT64_MAX - t.emptyTotal ? UINT64_MAX : t.emptyTotal + duration;
                continue;
            }
            t.mediaTime = mediaTime;
            t.mediaTimeFound = true;
            return;
        }
    }

private:
    // Only a reference: the reader must outlive the Walker.
    const EditListReader& read_;
};

}  // namespace

EditListOffsets readEditListFrom(const EditListReader& read, uint64_t size) {
    EditListOffsets r;
    Walker w(read);
    w.walk(0, size, [&](const uint8_t* type, uint64_t payload, uint64_t end) {
        if (!isType(type, "moov")) return;
        uint32_t movieScale = 0;
        w.walk(payload, end, [&](const uint8_t* type, uint64_t payload, uint64_t end) {
            if (isType(type, "mvhd")) {
                // Tracks that come before "mvhd" see a movie timescale of 0, and their empty edits
                // then count as no delay.
                movieScale = w.timescale(payload, end);
                return;
            }
            if (!isType(type, "trak")) return;
            Track t;
            w.walk(payload, end, [&](const uint8_t* type, uint64_t payload, uint64_t end) {
                if (isType(type, "mdia")) {
                    w.walk(payload, end, [&](const uint8_t* type, uint64_t payload, uint64_t end) {
                        if (isType(type, "mdhd")) t.timescale = w.timescale(payload, end);
                        if (isType(type, "hdlr")) w.handler(payload, end, t);
                    });
                } else if (isType(type, "edts")) {
                    w.walk(payload, end, [&](const uint8_t* type, uint64_t payload, uint64_t end) {
                        if (isType(type, "elst")) w.elst(payload, end, t);
                    });
                }
            });
            // Skips tracks without edits, and also those without a timescale, which would divide
            // by zero below. The found flags stay unset, so a later track of the same kind can
            // still supply the offset.
            if (t.timescale == 0 || (!t.mediaTimeFound && t.emptyTotal == 0)) return;
            const double empty = movieScale ? static_cast<double>(t.emptyTotal) / movieScale : 0;
            // Empty edits delay the track and a media start skips into it. With 500 empty units at
            // 1000 per second and a media time of 2400 at 48000, the offset is 0.5 - 0.05 = 0.45
            // seconds.
            const double offset = empty - static_cast<double>(t.mediaTime) / t.timescale;
            // The first track of each kind with usable edits wins.
            if (isType(reinterpret_cast<const uint8_t*>(t.handler), "vide") && !r.pictureFound) {
                r.pictureOffset = offset;
                r.pictureFound = true;
            } else if (isType(reinterpret_cast<const uint8_t*>(t.handler), "soun") && !r.soundFound) {
                r.soundOffset = offset;
                r.soundFound = true;
            }
        });
    });
    return r;
}

EditListOffsets readEditList(const std::string& path) {
    const size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    // Lower-cased so that "Clip.MP4" matches; other extensions return an empty result without the
    // file being opened.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != "mp4" && ext != "m4v" && ext != "mov" && ext != "m4a" && ext != "3gp") return {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st;
    EditListOffsets r;
    // Only a regular file has a size that can bound the walk and supports reads at any offset.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        auto read = [fd](uint64_t offset, void* buffer, size_t n) {
            size_t done = 0;
            // pread may return fewer bytes than asked, so it repeats until the request is full. An
            // interrupted call is retried, while an error or the end of the file fails the whole
            // read.
            while (done < n) {
                ssize_t got = ::pread(fd, static_cast<char*>(buffer) + done, n - done,
                                      static_cast<off_t>(offset + done));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return false;
                done += static_cast<size_t>(got);
            }
            return true;
        };
        r = readEditListFrom(read, static_cast<uint64_t>(st.st_size));
    }
    ::close(fd);
    return r;
}
