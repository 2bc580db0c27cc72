/*
 * Checks the shared memory block that carries pictures from a writer to a reader, first as plain
 * functions on heap blocks and then through VirtualCameraShm on real shared objects. A writer
 * fills a slot between vcamBeginSlot, which makes the slot's sequence odd, and vcamCommitSlot,
 * which makes it even and publishes the number; readVcamFrame copies the picture and drops the
 * copy if the sequence moved meanwhile. In the other direction the reader writes the size it wants
 * with a heartbeat, which pollClient checks before the writer draws. Times are passed in as
 * milliseconds, so most limits are tested to the exact millisecond without sleeping.
 */
#include "libs/protocol/vcam_shm.h"

#include "libs/protocol/virtual_camera_shm.h"
#include "protocol_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

// A heap block of the camera's layout, as the reader sets it up.
struct Block {
    // The trailing parentheses zero the array, so sequences, frame numbers and both heartbeats
    // start at 0, which means nothing published and nobody asking.
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[kVcamShmSize]()};
    VcamShmHeader* h() { return reinterpret_cast<VcamShmHeader*>(bytes.get()); }
    Block() {
        h()->magic = kVcamMagic;
        h()->version = kVcamVersion;
    }
};

// Writes picture n of w x h with every byte (n & 0xFF), as the engine does.
void writePicture(VcamShmHeader* h, int64_t n, int w, int ht, int64_t nowMs) {
    // ASSERT_NE leaves only this helper, not the test that called it; it also needs a function
    // returning void.
    uint8_t* area = vcamBeginSlot(h, n, w, ht);
    ASSERT_NE(area, nullptr);
    // One and a half bytes per pixel, so 64 x 32 fills 3072 bytes. The cast comes first so that
    // the product is computed in size_t.
    std::memset(area, static_cast<int>(n & 0xFF), static_cast<size_t>(w) * ht * 3 / 2);
    vcamCommitSlot(h, n, nowMs);
}

TEST(VcamNames, LocalModeAndNamesPerUser) {
    struct Case {
        const char* value;
        bool local;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true},
                 {"10", true},     {"1234567", true}, {"12345678", false}, {"yes", false}};
    // The table puts the limit between seven digits, which still count as local mode, and eight,
    // which do not.
    for (const Case& c : cases) EXPECT_EQ(vcamLocalMode(c.value), c.local) << (c.value ? c.value : "(unset)");

    EXPECT_EQ(vcamShmName(false, 1000), "/MivoraStudioVCam-v1.1000");
    EXPECT_EQ(vcamFrameEventName(false, 1000), "/MivoraStudioVCam-v1.1000-frame");
    EXPECT_NE(vcamShmName(true, 1000), vcamShmName(false, 1000));
    EXPECT_NE(vcamShmName(false, 1000), vcamShmName(false, 1001));
}

TEST(VcamProtocol, RequestValidityAndLiveness) {
    const int64_t now = 50'000;
    struct Case {
        int32_t w, h;
        int64_t beat;
        bool valid;
    } cases[] = {
        {1280, 720, now, true},        {1920, 1920, now - 1499, true}, {1280, 720, now - 1500, false},
        {1921, 720, now, false},       {0, 720, now, false},           {1280, 0, now, false},
        {1279, 720, now, false},       {1280, 719, now, false},        {-2, 720, now, false},
        {1280, 720, 0, false},         {1280, 720, LLONG_MIN, false},  {2, 2, now + 10, true},
    };
    // With now at 50000, a beat of 48501 is 1499 ms old and valid, while 48500 is 1500 ms old and
    // not. A beat slightly ahead of now is accepted. LLONG_MIN is there because a plain now - beat
    // would overflow. Sides must be even, above 0 and at most 1920.
    for (const Case& c : cases)
        EXPECT_EQ(vcamRequestValid(VcamRequest{c.w, c.h, 30, c.beat}, now), c.valid)
            << c.w << "x" << c.h << " beat " << c.beat;

    Block b;
    EXPECT_FALSE(vcamWriterAlive(b.h(), now)) << "nothing published yet";
    writePicture(b.h(), 1, 4, 4, now);
    // The writer's limit is 500 ms, a third of the 1500 ms a reader's request stays valid.
    EXPECT_TRUE(vcamWriterAlive(b.h(), now + 499));
    EXPECT_FALSE(vcamWriterAlive(b.h(), now + 500));
    b.h()->writerHeartbeat = 0;
    EXPECT_FALSE(vcamWriterAlive(b.h(), now)) << "a writer that let go";
}

TEST(VcamProtocol, LayoutCheckRejectsOtherBlocks) {
    Block b;
    EXPECT_EQ(checkVcamLayout(b.h(), kVcamShmSize), VcamLayoutCheck::Ok);
    EXPECT_EQ(checkVcamLayout(b.h(), kVcamShmSize - 1), VcamLayoutCheck::TooSmall);
    // A null block gives TooSmall even when the stated size is right, so callers need no separate
    // null result.
    EXPECT_EQ(checkVcamLayout(nullptr, kVcamShmSize), VcamLayoutCheck::TooSmall);
    b.h()->version = 2;
    EXPECT_EQ(checkVcamLayout(b.h(), kVcamShmSize), VcamLayoutCheck::BadVersion);
    // The version is still 2 from the step above, so getting BadMagic here also shows that the
    // magic is checked before the version.
    b.h()->magic = 0x31435600;
    EXPECT_EQ(checkVcamLayout(b.h(), kVcamShmSize), VcamLayoutCheck::BadMagic);
}

TEST(VcamSeqlock, ReadsTheNewestPictureOnceAndRetriesATornCopy) {
    Block b;
    std::vector<uint8_t> out;
    VcamFrameInfo info;
    const int64_t now = 10'000;
    writePicture(b.h(), 1, 64, 32, now);
    writePicture(b.h(), 2, 32, 16, now);
    // The last number seen is 0, so both pictures are new, yet only 2 is delivered; picture 1 is
    // skipped. The buffer is sized to the delivered picture, 32 * 16 * 3 / 2 = 768 bytes.
    ASSERT_EQ(readVcamFrame(b.h(), kVcamShmSize, now, 0, out, &info), VcamReadResult::Delivered);
    EXPECT_EQ(info.number, 2);
    EXPECT_EQ(info.width, 32);
    EXPECT_EQ(out.size(), 32u * 16 * 3 / 2);
    EXPECT_EQ(readVcamFrame(b.h(), kVcamShmSize, now, 2, out, &info), VcamReadResult::NoNewFrame);

    // During the copy the writer rewrites slot 1 with a picture it has not
    // published yet: the copy is dropped, and as the slot no longer holds
    // the published number, no later attempt takes it either.
    writePicture(b.h(), 3, 8, 8, now);
    int copies = 0;
    // readVcamFrame calls this hook during each copy with the attempt's number, counted from 0. It
    // plays the writer at exactly the wrong moment, with no second thread or timing involved.
    auto writerMidCopy = [&](int attempt) {
        ++copies;
        if (attempt == 0) {
            uint8_t* a = vcamBeginSlot(b.h(), 5, 8, 8);
            std::memset(a, 0xEE, 8 * 8 * 3 / 2);
            b.h()->slots[1].frameNumber = 5;
            // Ends the write by hand: the sequence is even again but two higher than when the copy
            // began. vcamCommitSlot would also publish 5, and then the slot would match the
            // published number.
            vcamField(b.h()->slots[1].sequence).fetch_add(1);
        }
    };
    ASSERT_EQ(readVcamFrame(b.h(), kVcamShmSize, now, 2, out, &info, writerMidCopy), VcamReadResult::Torn);
    // The second attempt finds 5 in the slot where 3 is published and gives up before copying, so
    // the hook ran once.
    EXPECT_EQ(copies, 1);
    writePicture(b.h(), 6, 8, 8, now);  // slot 0, published as 6
    copies = 0;
    auto interruptOnce = [&](int attempt) {
        ++copies;
        if (attempt == 0) {  // a new write of the same slot starts and ends during the copy
            vcamBeginSlot(b.h(), 6, 8, 8);
            // The sequence has moved by two, which spoils the first copy, but the slot still
            // carries the published number 6, so the second attempt succeeds.
            vcamField(b.h()->slots[0].sequence).fetch_add(1);
        }
    };
    ASSERT_EQ(readVcamFrame(b.h(), kVcamShmSize, now, 3, out, &info, interruptOnce), VcamReadResult::Delivered);
    EXPECT_EQ(copies, 2) << "the torn copy was retried";
    EXPECT_EQ(info.number, 6);
}

TEST(VcamSeqlock, HostileSlotsAreNeverDelivered) {
    const int64_t now = 10'000;
    struct Case {
        const char* what;
        // A lambda without captures converts to a plain function pointer, so each case can damage
        // the header in its own way.
        void (*damage)(VcamShmHeader*);
    } cases[] = {
        {"odd sequence", [](VcamShmHeader* h) { h->slots[1].sequence |= 1; }},
        {"width above 1920", [](VcamShmHeader* h) { h->slots[1].width = 1922; }},
        {"odd height", [](VcamShmHeader* h) { h->slots[1].height = 7; }},
        {"negative width", [](VcamShmHeader* h) { h->slots[1].width = INT_MIN; }},
        {"zero height", [](VcamShmHeader* h) { h->slots[1].height = 0; }},
        {"frame number of another picture", [](VcamShmHeader* h) { h->slots[1].frameNumber = 3; }},
        {"latestFrame negative", [](VcamShmHeader* h) { h->latestFrame = LLONG_MIN; }},
        {"heartbeat stale", [](VcamShmHeader* h) { h->writerHeartbeat = 10'000 - 500; }},
        {"heartbeat at the other end", [](VcamShmHeader* h) { h->writerHeartbeat = LLONG_MIN; }},
        {"version 2", [](VcamShmHeader* h) { h->version = 2; }},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh block, so damage does not add up. Picture 1 lies in slot 1, the
        // slot the cases alter, and would be delivered if left alone.
        Block b;
        writePicture(b.h(), 1, 16, 16, now);
        c.damage(b.h());
        std::vector<uint8_t> out;
        VcamFrameInfo info;
        EXPECT_NE(readVcamFrame(b.h(), kVcamShmSize, now, 0, out, &info), VcamReadResult::Delivered) << c.what;
    }
    Block b;
    writePicture(b.h(), 1, 16, 16, now);
    std::vector<uint8_t> out;
    EXPECT_EQ(readVcamFrame(b.h(), kVcamShmSize - 4096, now, 0, out, nullptr), VcamReadResult::BadLayout)
        << "a mapping shorter than the layout";
}

TEST(VcamSeqlock, AWriterAndAReaderHammeringNeverYieldATornPicture) {
    Block b;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Sizes change with every picture, so a torn copy shows in the size
        // as well as in the bytes.
        static const int sizes[][2] = {{64, 64}, {128, 32}, {32, 96}, {256, 16}};
        for (int64_t n = 1; !stop.load(); ++n) {
            const auto* s = sizes[n % 4];
            uint8_t* a = vcamBeginSlot(b.h(), n, s[0], s[1]);
            const size_t bytes = static_cast<size_t>(s[0]) * s[1] * 3 / 2;
            // The value wraps at 256, but pictures that follow each other in a slot still differ,
            // so a mix of two shows up.
            for (size_t i = 0; i < bytes; ++i) a[i] = static_cast<uint8_t>(n);
            // The heartbeat is the same constant the reader passes as now, so the writer always
            // counts as live and only the sequence check is under test.
            vcamCommitSlot(b.h(), n, 10'000);
        }
    });
    std::vector<uint8_t> out;
    int64_t last = 0;
    int delivered = 0;
    int torn = 0;
    // Bounded by time, not by reads: a writer preempted in the middle of a
    // picture makes every read fail quickly for as long as it stays off.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (delivered < 20'000 && std::chrono::steady_clock::now() < deadline) {
        VcamFrameInfo info;
        const VcamReadResult r = readVcamFrame(b.h(), kVcamShmSize, 10'000, last, out, &info);
        if (r == VcamReadResult::Torn) ++torn;
        if (r != VcamReadResult::Delivered) continue;
        ++delivered;
        ASSERT_GT(info.number, last);
        last = info.number;
        // Must match the writer's table entry for entry: picture 5 has index 1 and so must arrive
        // as 128 x 32.
        static const int sizes[][2] = {{64, 64}, {128, 32}, {32, 96}, {256, 16}};
        ASSERT_EQ(info.width, sizes[info.number % 4][0]);
        ASSERT_EQ(out.size(), static_cast<size_t>(info.width) * info.height * 3 / 2);
        for (uint8_t v : out) ASSERT_EQ(v, static_cast<uint8_t>(info.number)) << "a torn picture was delivered";
    }
    // Must come before the join, since the writer loops until it sees the flag.
    stop = true;
    writer.join();
    EXPECT_GT(delivered, 0);
    // Recorded, not checked: how many reads are torn depends on how the two threads are scheduled.
    RecordProperty("torn_reads", torn);
}

TEST(VcamSeqlock, AnInterruptedWriteIsEvenedBeforeTheNextOne) {
    Block b;
    // Simply adding one to 7 would give 8, an even value that tells readers the slot is complete
    // while it is being drawn.
    b.h()->slots[1].sequence = 7;  // an earlier writer died mid-picture
    vcamBeginSlot(b.h(), 1, 4, 4);
    EXPECT_EQ(b.h()->slots[1].sequence, 9u) << "made even (8), then odd for the new picture";
    vcamCommitSlot(b.h(), 1, 1);
    EXPECT_EQ(b.h()->slots[1].sequence, 10u);
    EXPECT_EQ(vcamBeginSlot(b.h(), 2, 1922, 4), nullptr) << "a size the slot cannot hold";
}

// The camera program's part, on real shared memory: creates the block
// and the event and asks for a size.
struct Reader {
    ShmMapping map;
    ShmEvent event;
    VcamShmHeader* h = nullptr;
    explicit Reader(const TestShmNames& n) {
        bool existed = false;
        int err = 0;
        // EXPECT is used because the ASSERT macros return from the function and cannot be used in
        // a constructor.
        EXPECT_TRUE(map.createOrOpen(n.mapping, kVcamShmSize, &existed, &err)) << err;
        EXPECT_TRUE(event.createOrOpen(n.event, &err)) << err;
        h = static_cast<VcamShmHeader*>(map.data());
        vcamReaderInit(h);
    }
    void request(int w, int ht, int64_t nowMs) { vcamWriteRequest(h, w, ht, 30, nowMs); }
};

TEST(VirtualCameraShm, OpensOnceASecondFollowsTheReaderAndLetsGo) {
    TestShmNames names("vcam-writer");
    ManualClock clock;
    VirtualCameraShm cam(clock, VcamNames{names.mapping, names.event});
    int w = 0, h = 0;
    EXPECT_FALSE(cam.pollClient(true, &w, &h)) << "no block yet";
    Reader reader(names);
    reader.request(1280, 720, clock.ms());
    clock.advanceMs(999);
    EXPECT_FALSE(cam.pollClient(true, &w, &h)) << "the next attempt comes a second after the last";
    EXPECT_FALSE(cam.isOpen());
    clock.advanceMs(1);
    // Renewed so that the request's age starts here, and the 1500 ms step below lands exactly on
    // the limit.
    reader.request(1280, 720, clock.ms());
    ASSERT_TRUE(cam.pollClient(true, &w, &h));
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    EXPECT_TRUE(cam.reading());
    EXPECT_EQ(cam.requestedFps(), 30);

    clock.advanceMs(1500);
    EXPECT_FALSE(cam.pollClient(true, &w, &h)) << "a reader heartbeat 1500 ms old";
    EXPECT_FALSE(cam.reading());
    reader.request(1280, 720, clock.ms());
    ASSERT_TRUE(cam.pollClient(true, &w, &h));

    uint8_t* area = cam.beginFrame(w, h);
    ASSERT_NE(area, nullptr);
    std::memset(area, 0x42, static_cast<size_t>(w) * h * 3 / 2);
    cam.commitFrame();
    EXPECT_TRUE(reader.event.waitMs(0)) << "the frame event was set";
    std::vector<uint8_t> out;
    VcamFrameInfo info;
    ASSERT_EQ(readVcamFrame(reader.h, reader.map.size(), clock.ms(), 0, out, &info), VcamReadResult::Delivered);
    EXPECT_EQ(info.number, 1);
    EXPECT_EQ(out[0], 0x42);

    vcamClearRequest(reader.h);
    EXPECT_FALSE(cam.pollClient(true, &w, &h)) << "a reader that stopped asks for 0 x 0";
    // Passing false closes the block and zeroes the writer's heartbeat, so the reader need not
    // wait out the 500 ms.
    EXPECT_FALSE(cam.pollClient(false, &w, &h)) << "camera off";
    EXPECT_FALSE(cam.isOpen());
    EXPECT_EQ(reader.h->writerHeartbeat, 0) << "the reader sees the writer gone at once";
    EXPECT_EQ(readVcamFrame(reader.h, reader.map.size(), clock.ms(), 0, out, &info), VcamReadResult::NotLive);
}

TEST(VirtualCameraShm, NumberingGoesOnAfterARestartAndOtherVersionsAreLeftAlone) {
    TestShmNames names("vcam-restart");
    ManualClock clock;
    Reader reader(names);
    // Stands for an earlier run that got as far as 41. A writer starting again at 1 would look old
    // to a reader that had already seen 41.
    reader.h->latestFrame = 41;
    reader.request(640, 480, clock.ms());
    {
        VirtualCameraShm cam(clock, VcamNames{names.mapping, names.event});
        int w = 0, h = 0;
        ASSERT_TRUE(cam.pollClient(true, &w, &h));
        ASSERT_NE(cam.beginFrame(w, h), nullptr);
        cam.commitFrame();
        EXPECT_EQ(cam.lastFrameNumber(), 42);
        EXPECT_EQ(reader.h->latestFrame, 42);
        EXPECT_EQ(reader.h->slots[0].frameNumber, 42);
    }
    reader.h->version = 2;
    vcamReaderInit(reader.h);
    EXPECT_EQ(reader.h->version, 2u) << "a block with the magic is used unchanged";
    // A new object tries to open on its first poll, so the refusal below comes from the version
    // and not from the one-second wait between attempts.
    VirtualCameraShm cam(clock, VcamNames{names.mapping, names.event});
    int w = 0, h = 0;
    EXPECT_FALSE(cam.pollClient(true, &w, &h));
    EXPECT_FALSE(cam.isOpen()) << "a block of another version is not used";
}

TEST(VirtualCameraShm, ObjectsAreCreatedForTheUserAlone) {
    TestShmNames names("vcam-mode");
    const mode_t old = umask(0);  // the objects' own mode, not the umask's
    Reader reader(names);
    // The umask belongs to the whole process, so it is put back as soon as the objects exist.
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + names.mapping).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    // Linux keeps a named semaphore in /dev/shm as "sem." plus its name without the leading slash,
    // which substr(1) drops.
    ASSERT_EQ(stat(("/dev/shm/sem." + names.event.substr(1)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A block shorter than the layout is refused before it is mapped (its
    // missing pages would kill the process with SIGBUS).
    TestShmNames small("vcam-small");
    ShmMapping m;
    bool existed = false;
    int err = 0;
    ASSERT_TRUE(m.createOrOpen(small.mapping, 4096, &existed, &err));
    ShmMapping other;
    EXPECT_FALSE(other.open(small.mapping, kVcamShmSize, &err));
    EXPECT_EQ(err, EINVAL);
}

TEST(VirtualCameraShm, AWriterAndAReaderInTwoProcesses) {
    TestShmNames names("vcam-fork");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The reader: asks for 320 x 240 and checks every picture it gets.
        close(ready[0]);
        Reader reader(names);
        Clock& clock = systemClock();
        reader.request(320, 240, clock.now() / 10000);
        (void)!write(ready[1], "r", 1);
        std::vector<uint8_t> out;
        int64_t last = 0;
        int good = 0;
        // At most 4000 waits of 5 ms, about 20 seconds, so the child ends even if no picture
        // comes.
        for (int i = 0; i < 4000 && good < 50; ++i) {
            reader.event.waitMs(5);
            const int64_t now = clock.now() / 10000;
            // Renewed every round, since the writer stops drawing once the request is 1500 ms old.
            reader.request(320, 240, now);
            VcamFrameInfo info;
            if (readVcamFrame(reader.h, reader.map.size(), now, last, out, &info) != VcamReadResult::Delivered) continue;
            // The exit code carries the result to the parent, and _exit leaves without running the
            // test program's own exit handlers in the child.
            if (info.width != 320 || info.height != 240 || info.number <= last) _exit(2);
            for (uint8_t v : out)
                if (v != static_cast<uint8_t>(info.number)) _exit(3);
            last = info.number;
            ++good;
        }
        _exit(good >= 50 ? 0 : 4);
    }
    // With the parent's write end closed, the read below returns 0 instead of hanging if the child
    // dies early.
    close(ready[1]);
    char c = 0;
    // Waits until the child has created the objects and made its request; a poll before that would
    // fail and delay the next attempt by a second.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    VirtualCameraShm cam(systemClock(), VcamNames{names.mapping, names.event});
    int status = 0;
    pid_t done = 0;
    // The engine's side: a picture a millisecond while the reader asks.
    for (int i = 0; i < 20000 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i) {
        int w = 0, h = 0;
        if (cam.pollClient(true, &w, &h)) {
            uint8_t* a = cam.beginFrame(w, h);
            ASSERT_NE(a, nullptr);
            // commitFrame will number this picture one above the last, and the child compares
            // every byte with that number's low eight bits.
            std::memset(a, static_cast<int>((cam.lastFrameNumber() + 1) & 0xFF), static_cast<size_t>(w) * h * 3 / 2);
            cam.commitFrame();
        }
        usleep(1000);
    }
    // Reached with 0 only if the loop ran out first; the child's own limit on rounds keeps this
    // wait finite.
    if (done == 0) done = waitpid(child, &status, 0);
    ASSERT_EQ(done, child);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: wrong size, 3: torn bytes, 4: too few pictures";
}

}  // namespace
