/*
 * Owns one capture thread: start launches it with the given body or captureLoop, and stopAndJoin
 * raises the stop flag, then waits for that body to return.
 */
#include "audio/channel_capture.h"

ChannelCapture::ChannelCapture(std::string kind_, std::string device_, std::string exe_, std::string id_)
    : kind(std::move(kind_)), device(std::move(device_)), exe(std::move(exe_)), id(std::move(id_)) {}

ChannelCapture::~ChannelCapture() { stopAndJoin(); }

void ChannelCapture::start(const CaptureBody& body) {
    // Assigning over a joinable std::thread would terminate the program, so a call while one is
    // held does nothing.
    if (thread_.joinable()) return;
    if (body)
        thread_ = std::thread([this, body] { body(*this); });
    else
        thread_ = std::thread([this] { captureLoop(*this); });
}

void ChannelCapture::stopAndJoin() {
    stop.store(true);
    if (thread_.joinable()) thread_.join();
}

void ChannelCapture::setMessage(const std::string& text) {
    std::lock_guard<std::mutex> lock(messageMutex_);
    message_ = text;
}

std::string ChannelCapture::message() {
    std::lock_guard<std::mutex> lock(messageMutex_);
    return message_;
}
