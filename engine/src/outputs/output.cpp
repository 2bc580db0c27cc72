#include "outputs/output.h"

// Placeholder until the encoder outputs are built: no output ever starts,
// and the record/stream commands are not routed.

std::unique_ptr<Output> recordOutput;
std::unique_ptr<Output> streamOutput;
Json lastStreamStart;
int streamRetryCount = 0;
int64_t streamRetryAt = 0;

struct Output::Impl {};

Output::Output(std::string name) : name_(std::move(name)) {}
Output::~Output() = default;

bool Output::start(const Json&, int, int, int, std::string& error) {
    error = "المخرج غير متاح في هذه النسخة";
    return false;
}

void Output::stop() {}
void Output::freeze(int) {}
void Output::pushFrame(const Nv12Frame&) {}
void Output::adaptBitrate() {}
Json Output::stats() { return Json::object().set("state", state.load()); }
void Output::onAudio(const float*, int, int64_t) {}

bool startStream(const Json&) { return false; }
