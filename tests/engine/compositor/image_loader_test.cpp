// The image loader's hand-over between the render thread and its own: the
// newest request wins, and a closed source's load is thrown away.
#include "compositor/image_loader.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace {

// A decode that records its paths and can be held back.
struct HeldDecode {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> decoded;
    bool held = false;
    bool started = false;

    ImageLoadResult operator()(const std::string& path) {
        std::unique_lock<std::mutex> lock(mutex);
        decoded.push_back(path);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !held; });
        ImageLoadResult r;
        r.ok = true;
        r.detail = path;
        return r;
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex);
        held = true;
        started = false;
    }
    void awaitStart() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return started; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        held = false;
        cv.notify_all();
    }
};

TEST(ImageLoader, TheNewestRequestWins) {
    HeldDecode decode;
    ImageLoader loader([&](const std::string& p) { return decode(p); });
    auto slot = std::make_shared<ImageLoadSlot>();

    loader.request(slot, "/a.png");
    loader.waitIdle();
    auto r = loader.take(*slot);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->detail, "/a.png");
    EXPECT_FALSE(loader.take(*slot)) << "taken once";

    // While /first decodes, /second is replaced by /third before it starts;
    // the result of /first is dropped as out of date.
    decode.hold();
    loader.request(slot, "/first.png");
    decode.awaitStart();
    loader.request(slot, "/second.png");
    loader.request(slot, "/third.png");
    EXPECT_FALSE(loader.take(*slot));
    decode.release();
    loader.waitIdle();
    r = loader.take(*slot);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->detail, "/third.png");
    EXPECT_EQ(decode.decoded, (std::vector<std::string>{"/a.png", "/first.png", "/third.png"}));
}

TEST(ImageLoader, AClosedSlotGetsNothing) {
    HeldDecode decode;
    ImageLoader loader([&](const std::string& p) { return decode(p); });
    auto busy = std::make_shared<ImageLoadSlot>();
    auto waiting = std::make_shared<ImageLoadSlot>();
    decode.hold();
    loader.request(busy, "/busy.png");
    decode.awaitStart();
    loader.request(waiting, "/waiting.png");
    // Both sources go away: the load in flight is thrown away, the waiting
    // one never starts.
    loader.close(*busy);
    loader.close(*waiting);
    decode.release();
    loader.waitIdle();
    EXPECT_FALSE(loader.take(*busy));
    EXPECT_FALSE(loader.take(*waiting));
    EXPECT_EQ(decode.decoded, std::vector<std::string>{"/busy.png"});
}

}  // namespace
