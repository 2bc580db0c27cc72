/*
 * Implements what the host and a plug-in exchange: class ids as text, parameter changes, messages
 * between component and controller, and audio buffers. ParamTransfer carries single changes from
 * one thread to another through a ring; moveTo sorts them into the per-parameter queues of
 * ParamChanges, and addFrom goes the other way. Rings, queue lists and buffers are sized
 * beforehand by resize and prepare, and a full one refuses an entry instead of growing.
 * ConnectionProxy deletes itself with its last reference.
 */
#include "vst/vst_interfaces.h"

#include "libs/common/text.h"

#include <pluginterfaces/base/ustring.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include <bit>
#include <cstring>

using namespace Steinberg;

namespace vsthost {

namespace {
// Text position of each byte of the id in COM order: the first three groups
// are little-endian numbers, written most significant byte first.
constexpr int kComOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
}  // namespace

// The inverse of parseCid. Text position 0 shows byte 3 of the id, so 0xA1 there makes the text
// start with "A1".
std::string cidText(const TUID cid) {
    constexpr char digits[] = "0123456789ABCDEF";
    std::string out(32, '0');
    for (int pos = 0; pos < 16; ++pos) {
        // TUID holds plain char, which may be signed; without the cast a byte from 0x80 up would
        // shift to a negative index into digits.
        const uint8_t b = uint8_t(cid[kComOrder[pos]]);
        out[size_t(pos) * 2] = digits[b >> 4];
        out[size_t(pos) * 2 + 1] = digits[b & 15];
    }
    return out;
}

bool parseCid(std::string_view text, TUID out) {
    if (text.size() != 32) return false;
    // Filled locally and copied at the end, so out is untouched when a later character turns out
    // not to be a hex digit.
    TUID id;
    for (int pos = 0; pos < 16; ++pos) {
        const int hi = hexDigitValue(text[size_t(pos) * 2]), lo = hexDigitValue(text[size_t(pos) * 2 + 1]);
        if (hi < 0 || lo < 0) return false;
        // "1F" gives 1 * 16 + 15 = 31. The pair at text position 4 goes to byte 5.
        id[kComOrder[pos]] = char(hi * 16 + lo);
    }
    std::memcpy(out, id, sizeof(TUID));
    return true;
}

// ---- ParamQueue

tresult PLUGIN_API ParamQueue::getPoint(int32 index, int32& sampleOffset, ParamValue& value) {
    if (index < 0 || index >= count_) return kInvalidArgument;
    sampleOffset = points_[size_t(index)].offset;
    value = points_[size_t(index)].value;
    return kResultOk;
}

tresult PLUGIN_API ParamQueue::addPoint(int32 sampleOffset, ParamValue value, int32& index) {
    // Points stay in offset order; a second point at an offset replaces it.
    int32 at = 0;
    while (at < count_ && points_[size_t(at)].offset < sampleOffset) ++at;
    // Tested before the capacity, so a value at an offset already present can be replaced even in
    // a full queue.
    if (at < count_ && points_[size_t(at)].offset == sampleOffset) {
        points_[size_t(at)].value = value;
        index = at;
        return kResultOk;
    }
    if (size_t(count_) >= points_.size()) return kResultFalse;
    // Moves from the back so that no point is overwritten before it was copied. With offsets 0 and
    // 64 present, adding 32 gives at = 1: 64 moves to index 2 and 32 takes index 1.
    for (int32 i = count_; i > at; --i) points_[size_t(i)] = points_[size_t(i) - 1];
    points_[size_t(at)] = Point{sampleOffset, value};
    ++count_;
    index = at;
    return kResultOk;
}

// The queue is an element of its ParamChanges' vector, so the pointer holds only until that vector
// is resized.
tresult PLUGIN_API ParamQueue::queryInterface(const TUID iid, void** obj) {
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Vst::IParamValueQueue::iid)) {
        *obj = static_cast<Vst::IParamValueQueue*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

// ---- ParamChanges

void ParamChanges::resize(int parameters) {
    // Clearing first makes every queue a new one and ends the pointers given out earlier. There is
    // at least one queue, even for zero parameters.
    queues_.clear();
    queues_.resize(size_t(std::max(parameters, 1)));
    used_ = 0;
}

Vst::IParamValueQueue* PLUGIN_API ParamChanges::getParameterData(int32 index) {
    if (index < 0 || index >= used_) return nullptr;
    return &queues_[size_t(index)];
}

// Keeps one queue per parameter: a known id gets its existing queue back, a new one takes the next
// free queue. With two in use, a third id gets index 2 and used_ becomes 3. Null means that none
// is left, and callers have to test for it.
Vst::IParamValueQueue* PLUGIN_API ParamChanges::addParameterData(const ParamID& id, int32& index) {
    for (int32 i = 0; i < used_; ++i) {
        if (queues_[size_t(i)].getParameterId() == id) {
            index = i;
            return &queues_[size_t(i)];
        }
    }
    if (size_t(used_) >= queues_.size()) return nullptr;
    queues_[size_t(used_)].reset(id);
    index = used_;
    return &queues_[size_t(used_++)];
}

tresult PLUGIN_API ParamChanges::queryInterface(const TUID iid, void** obj) {
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) ||
        FUnknownPrivate::iidEqual(iid, Vst::IParameterChanges::iid)) {
        *obj = static_cast<Vst::IParameterChanges*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

// ---- ParamTransfer

void ParamTransfer::resize(int capacity) {
    // Replaces the ring together with what it held, so neither thread may be using it at that
    // moment. Until the first call add and next return false.
    ring_ = std::make_unique<SpscRing<Change>>(size_t(std::max(capacity, 1)));
}

// One thread may write and one may read, as the ring has a single producer and a single consumer.
// When it is full the change is dropped and false returned; the caller does not wait.
bool ParamTransfer::add(ParamID id, ParamValue value, int32 offset) {
    if (!ring_) return false;
    auto room = ring_->prepareWrite(1);
    if (room.size() == 0) return false;
    room[0] = Change{id, value, offset};
    // Makes the slot visible to the reader, so it must be filled by then.
    ring_->finishWrite(1);
    return true;
}

// Sends one change per parameter. Points of 0.2 at offset 0, 0.5 at 64 and 0.9 at 200 become the
// single change 0.9 at 200.
void ParamTransfer::addFrom(Vst::IParameterChanges& changes) {
    const int32 n = changes.getParameterCount();
    for (int32 i = 0; i < n; ++i) {
        Vst::IParamValueQueue* q = changes.getParameterData(i);
        if (!q) continue;
        const int32 points = q->getPointCount();
        // The last point of the block is the value the parameter ends at.
        int32 offset = 0;
        ParamValue value = 0;
        if (points > 0 && q->getPoint(points - 1, offset, value) == kResultOk)
            add(q->getParameterId(), value, offset);
    }
}

bool ParamTransfer::next(ParamID& id, ParamValue& value, int32& offset) {
    if (!ring_) return false;
    auto filled = ring_->prepareRead(1);
    if (filled.size() == 0) return false;
    const Change& c = filled[0];
    id = c.id;
    value = c.value;
    offset = c.offset;
    // Gives the slot back to the writer. c refers into it, so its fields are copied out before.
    ring_->finishRead(1);
    return true;
}

// Empties the ring into the queues. Two edits of one parameter at offset 0, 0.3 and then 0.4, end
// as one point of 0.4, because addPoint replaces the value at an equal offset.
void ParamTransfer::moveTo(ParamChanges& changes) {
    ParamID id;
    ParamValue value;
    int32 offset, index;
    while (next(id, value, offset)) {
        if (Vst::IParamValueQueue* q = changes.addParameterData(id, index)) q->addPoint(offset, value, index);
    }
}

// ---- ConnectionProxy

ConnectionProxy::ConnectionProxy(Vst::IConnectionPoint* source) : source_(source) {
    if (source_) source_->addRef();
}

ConnectionProxy::~ConnectionProxy() {
    if (dest_) dest_->release();
    if (source_) source_->release();
}

uint32 PLUGIN_API ConnectionProxy::release() {
    uint32 left = --refs_;
    if (left == 0) delete this;
    return left;
}

// Takes one destination at a time. The source is given this proxy as its peer, not other, so its
// messages pass through notify.
tresult PLUGIN_API ConnectionProxy::connect(Vst::IConnectionPoint* other) {
    if (!other || dest_) return kInvalidArgument;
    // Set before the source is called, so that a message it sends while connecting already has a
    // destination; a refusal takes it back.
    dest_ = other;
    dest_->addRef();
    tresult r = source_ ? source_->connect(this) : kResultFalse;
    if (r != kResultOk) {
        dest_->release();
        dest_ = nullptr;
    }
    return r;
}

tresult PLUGIN_API ConnectionProxy::disconnect(Vst::IConnectionPoint* other) {
    if (!other || other != dest_) return kInvalidArgument;
    // The source knows the proxy as its peer, so the proxy is what it has to be disconnected from.
    if (source_) source_->disconnect(this);
    dest_->release();
    dest_ = nullptr;
    return kResultOk;
}

tresult PLUGIN_API ConnectionProxy::notify(Vst::IMessage* message) {
    // Messages are passed on as they come, on the plug-in thread.
    return dest_ ? dest_->notify(message) : kResultFalse;
}

tresult PLUGIN_API ConnectionProxy::queryInterface(const TUID iid, void** obj) {
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) ||
        FUnknownPrivate::iidEqual(iid, Vst::IConnectionPoint::iid)) {
        addRef();
        *obj = static_cast<Vst::IConnectionPoint*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

// ---- ProcessBuffers

bool ProcessBuffers::prepare(Vst::IAudioProcessor* processor, int inputBuses, int outputBuses, int maxSamples) {
    free();
    auto channelsOf = [&](Vst::BusDirection dir, int bus) {
        Vst::SpeakerArrangement arr = 0;
        // A bus that does not answer counts as having no channels but keeps its place, so the bus
        // indices still match the plug-in's.
        if (processor->getBusArrangement(dir, bus, arr) != kResultOk) return 0;
        return std::popcount(uint64_t(arr));
    };
    try {
        inputs_.resize(size_t(inputBuses));
        outputs_.resize(size_t(outputBuses));
        std::vector<int> counts;
        int total = 0;
        for (int b = 0; b < inputBuses; ++b) counts.push_back(channelsOf(Vst::kInput, b));
        for (int b = 0; b < outputBuses; ++b) counts.push_back(channelsOf(Vst::kOutput, b));
        for (int c : counts) total += c;
        // Bounds the memory: 1024 channels of 512 samples would take 2 MiB.
        if (total > 1024) return false;
        // Both vectors get their final size before addresses into them are taken; growing later
        // would move the storage.
        pointers_.assign(size_t(total), nullptr);
        samples_.assign(size_t(total) * size_t(maxSamples), 0.0f);
        size_t next = 0;
        // Inputs come first, then outputs, in one run of channels. With one stereo bus each way
        // and 480 samples, counts is {2, 2}; b = 1 is output bus 0, and its first channel starts
        // at samples_[960].
        for (size_t b = 0; b < counts.size(); ++b) {
            Vst::AudioBusBuffers& bus =
                b < size_t(inputBuses) ? inputs_[b] : outputs_[b - size_t(inputBuses)];
            bus.numChannels = counts[b];
            bus.silenceFlags = 0;
            bus.channelBuffers32 = counts[b] ? &pointers_[next] : nullptr;
            for (int c = 0; c < counts[b]; ++c, ++next) pointers_[next] = &samples_[next * size_t(maxSamples)];
        }
    } catch (const std::bad_alloc&) {
        free();
        return false;
    }
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = 0;
    data.numInputs = inputBuses;
    data.numOutputs = outputBuses;
    data.inputs = inputs_.empty() ? nullptr : inputs_.data();
    data.outputs = outputs_.empty() ? nullptr : outputs_.data();
    return true;
}

// data is reset before the vectors it points into are cleared. The parameter and context pointers
// set by load are not touched.
void ProcessBuffers::free() {
    data.inputs = data.outputs = nullptr;
    data.numInputs = data.numOutputs = 0;
    inputs_.clear();
    outputs_.clear();
    pointers_.clear();
    samples_.clear();
}

// ---- MivoraHost

tresult PLUGIN_API MivoraHost::getName(Vst::String128 name) {
    // Widens the text to the 16-bit characters of String128, whose 128 places are the limit.
    return UString(name, 128).fromAscii("Mivora Studio") ? kResultOk : kInternalError;
}

}  // namespace vsthost
