// The requests of one owner that are still in flight, so the owner can
// break them all off when it stops: a request joins the group for as long
// as its stream lives, and one that joins after cancelAll() is broken off
// at once.
//
// Threads: any. `mutex_` guards open_ and cancelled_; a leaf lock, held
// while cancelAll() reaches the streams (HttpStream::cancel never blocks).
#pragma once

#include <mutex>
#include <set>

class HttpStream;

class HttpCancelGroup {
public:
    // One stream's place in the group, from its construction to its end.
    // `group` may be null: nothing is tracked.
    class Member {
    public:
        Member(HttpCancelGroup* group, HttpStream& stream);
        ~Member();
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

    private:
        HttpCancelGroup* group_;
        HttpStream& stream_;
    };

    // Breaks off every stream of the group, and every later one.
    void cancelAll();

private:
    std::mutex mutex_;
    std::set<HttpStream*> open_;
    bool cancelled_ = false;
};
