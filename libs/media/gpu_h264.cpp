/*
 * Decodes a live H.264 stream one access unit at a time and converts the pictures to BGRA.
 * decode() replaces a sequence parameter set with its rewritten form, sends the unit to decoder_
 * and lets drainOutput() pass every ready picture to the callback. blit() converts whatever
 * picture decoder_ holds at that moment, so it belongs inside the callback, before the next
 * picture is received. open() has to succeed before the first decode(). The counts of units in and
 * pictures out show how many units the decoder is holding back.
 */
#include "libs/media/gpu_h264.h"

#include "libs/common/log.h"
#include "libs/media/sps_rewrite.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Where the NAL unit that begins at `from` (its header byte) ends: at the
// next three- or four-byte start code, or at the end of the data.
size_t nalEnd(const uint8_t* data, size_t size, size_t from) {
    for (size_t i = from; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0) {
            if (data[i + 2] == 1) return i;
            // Catches the four-byte code at its first zero; otherwise the three-byte test would
            // match one step later and leave that zero in the unit. For 67 42 00 00 00 01 searched
            // from 0 the answer is 2, not 3.
            if (i + 4 <= size && data[i + 2] == 0 && data[i + 3] == 1) return i;
        }
    }
    return size;
}

}  // namespace

GpuRect letterboxRect(int32_t pw, int32_t ph, uint32_t boxWidth, uint32_t boxHeight) {
    // The smaller ratio makes both sides fit; pw and ph must be above zero. A 1080 x 1920 picture
    // in a 1920 x 1080 box gets 0.5625, which gives 608 x 1080 with left 656 and right 1264.
    const double scale = std::min(static_cast<double>(boxWidth) / pw, static_cast<double>(boxHeight) / ph);
    auto side = [&](int32_t v) {
        int32_t d = static_cast<int32_t>(scale * v + 0.5) & ~1;
        return d < 2 ? 2 : d;
    };
    const int32_t dw = side(pw), dh = side(ph);
    GpuRect r;
    r.left = (static_cast<int32_t>(boxWidth) - dw) / 2;
    r.top = (static_cast<int32_t>(boxHeight) - dh) / 2;
    r.right = r.left + dw;
    r.bottom = r.top + dh;
    return r;
}

bool GpuH264::open(std::string& error) {
    // VA-API only where it may answer: MIVORA_LIVE_HWDEC=0 keeps decoding
    // in software (a driver that misbehaves).
    const char* hw = std::getenv("MIVORA_LIVE_HWDEC");
    // Only the first character counts: an unset or empty variable, or one starting with anything
    // but 0, leaves VA-API allowed.
    const int rc = decoder_.open(!(hw && hw[0] == '0'));
    if (rc < 0) {
        error = "no H.264 decoder " + avErrorCode(rc);
        return false;
    }
    return true;
}

bool GpuH264::decode(const uint8_t* data, size_t size, int64_t time, const PictureCallback& onPicture,
                     std::string& error) {
    // Off during the nested call below, whose unit already carries the replacement. Scanned again,
    // that set would differ from lastSps_ and be rewritten once more.
    if (!rewriting_) {
        // The parameter sets in front of the first slice.
        size_t pos = 0;
        while (pos + 5 <= size) {
            // A four-byte start code matches at its last three bytes; its leading zero is stepped
            // over here and kept by the copy below.
            if (!(data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 1)) {
                ++pos;
                continue;
            }
            const size_t header = pos + 3;
            // The low five bits of the header byte are the unit type: 0x67 gives 7, a sequence
            // parameter set, and 0x65 gives 5, a slice.
            const int type = data[header] & 0x1F;
            const size_t end = nalEnd(data, size, header + 1);
            if (type >= 1 && type <= 5) break;
            if (type == 7) {
                const std::vector<uint8_t> nal(data + header, data + end);
                // A stream may repeat the same set many times; the rewrite and its log line run
                // only when the bytes change.
                if (nal != lastSps_) {
                    lastSps_ = nal;
                    std::string description;
                    if (rewriteSps(nal.data(), nal.size(), spsToSend_, description)) {
                        logLine("live decoder: SPS %s", description.c_str());
                    } else {
                        // Making the two equal switches the replacement below off, so the unit
                        // goes to the decoder unchanged.
                        spsToSend_ = lastSps_;
                        logLine("live decoder: SPS kept as it is");
                    }
                }
                // Also true for a repeated set, as each incoming unit carries the original again
                // and needs the stored replacement.
                if (spsToSend_ != lastSps_) {
                    // The start code is kept and the set exchanged from its header byte on. In a
                    // 1000-byte unit with a 20-byte set at offset 4, a 24-byte replacement gives 4
                    // + 24 + 976 = 1004 bytes.
                    rebuilt_.assign(data, data + header);
                    rebuilt_.insert(rebuilt_.end(), spsToSend_.begin(), spsToSend_.end());
                    rebuilt_.insert(rebuilt_.end(), data + end, data + size);
                    rewriting_ = true;
                    const std::vector<uint8_t> unit = std::move(rebuilt_);
                    const bool ok = decode(unit.data(), unit.size(), time, onPicture, error);
                    rewriting_ = false;
                    rebuilt_ = std::move(unit);
                    return ok;
                }
            }
            pos = end;
        }
    }
    int rc = decoder_.send(data, size, time);
    // The decoder takes no input until its finished pictures are collected. This unit was not
    // accepted, so it is sent again after draining.
    if (rc == kAvAgain) {
        if (!drainOutput(onPicture, error)) return false;
        rc = decoder_.send(data, size, time);
    }
    if (rc < 0) {
        error = "ProcessInput " + avErrorCode(rc);
        return false;
    }
    // Counted after acceptance; a rebuilt unit is counted in the nested call alone, because the
    // outer one returns its result directly.
    ++unitsIn_;
    const bool drained = drainOutput(onPicture, error);
    // Measured after draining: 10 units in and 8 pictures out means 2 are held. The peak is logged
    // every 600 units and then starts again from 0.
    maxHeld_ = std::max(maxHeld_, unitsIn_ - picturesOut_);
    if (unitsIn_ - reportedAt_ > 599) {
        logLine("live decoder: holds up to %lld access units before their picture comes out",
                static_cast<long long>(maxHeld_));
        reportedAt_ = unitsIn_;
        maxHeld_ = 0;
    }
    return drained;
}

void GpuH264::noteOutputType() {
    const AvPictureInfo i = decoder_.info();
    const GpuRect visible{0, 0, i.width, i.height};
    // Runs for each picture but goes on only for the first one or after a change, so the log gets
    // one line per format.
    if (typeKnown_ && visible == visible_ && i.codedWidth == codedWidth_ && i.codedHeight == codedHeight_ &&
        i.bt709 == bt709_ && i.fullRange == fullRange_)
        return;
    typeKnown_ = true;
    visible_ = visible;
    codedWidth_ = i.codedWidth;
    codedHeight_ = i.codedHeight;
    bt709_ = i.bt709;
    fullRange_ = i.fullRange;
    logLine("live decoder: %ux%u (picture %ldx%ld), %s %s range", static_cast<unsigned>(codedWidth_),
            static_cast<unsigned>(codedHeight_), static_cast<long>(i.width), static_cast<long>(i.height),
            bt709_ ? "BT.709" : "BT.601", fullRange_ ? "full" : "limited");
}

bool GpuH264::drainOutput(const PictureCallback& onPicture, std::string& error) {
    for (;;) {
        const int rc = decoder_.receive();
        // Both answers are the normal way out: nothing more is ready now. The loop is needed
        // because one unit can release several pictures.
        if (rc == kAvAgain || rc == kAvEof) return true;
        if (rc < 0) {
            error = "ProcessOutput " + avErrorCode(rc);
            return false;
        }
        // Must come before the callback, since the Pic below is filled from the fields it updates.
        noteOutputType();
        const int64_t stamp = decoder_.info().stamp;
        const int64_t t = stamp == kNoStamp ? 0 : stamp;
        // lastTime_ starts at the lowest value, so the first picture cannot trigger this. The
        // warning is given once, and the picture is still handed out.
        if (t < lastTime_ && !orderWarned_) {
            logLine("live decoder: pictures out of order (B-frames?): the stream needs reordering");
            orderWarned_ = true;
        }
        lastTime_ = t;
        ++picturesOut_;
        onPicture(Pic{visible_, t, bt709_, fullRange_});
    }
}

bool GpuH264::blit(const Pic&, uint8_t* target, int targetWidth, int targetHeight, const GpuRect& rect,
                   std::string& error) {
    // right and bottom are exclusive, so they may equal the target's size. Empty rectangles are
    // refused along with those reaching outside.
    if (!target || rect.left < 0 || rect.top < 0 || rect.right > targetWidth || rect.bottom > targetHeight ||
        rect.right <= rect.left || rect.bottom <= rect.top) {
        error = "video processor rectangle outside the target";
        return false;
    }
    if (!decoder_.toBgraRect(target, targetWidth * 4, rect.left, rect.top, rect.right - rect.left,
                             rect.bottom - rect.top)) {
        error = "VideoProcessorBlt conversion failed";
        return false;
    }
    return true;
}
