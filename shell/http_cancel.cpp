/*
 * Keeps the set of live streams under one lock, so a joining stream is either listed for
 * cancelAll() or cancelled by its own constructor.
 */
#include "shell/http_cancel.h"

#include "libs/net/http_client.h"

HttpCancelGroup::Member::Member(HttpCancelGroup* group, HttpStream& stream) : group_(group), stream_(stream) {
    if (!group_) return;
    std::lock_guard lock(group_->mutex_);
    if (group_->cancelled_) stream_.cancel();
    else group_->open_.insert(&stream_);
}

HttpCancelGroup::Member::~Member() {
    if (!group_) return;
    // Waits out a running cancelAll(), which may be using this stream's pointer.
    std::lock_guard lock(group_->mutex_);
    group_->open_.erase(&stream_);
}

void HttpCancelGroup::cancelAll() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (HttpStream* stream : open_) stream->cancel();
}
