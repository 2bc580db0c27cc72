// Rows shared between the caller and helper threads: every row is worked on
// exactly once per run, over many runs in a row, and small counts still
// work.
#include "libs/common/parallel_rows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Visits {
    std::vector<std::atomic<int>> rows;
    explicit Visits(int n) : rows(n) {}
};

void visit(void* context, int begin, int end) {
    auto* v = static_cast<Visits*>(context);
    for (int i = begin; i < end; ++i) v->rows[i].fetch_add(1);
}

TEST(ParallelRows, EveryRowOnceInEveryRun) {
    for (int helpers : {0, 1, 2, 5}) {
        ParallelRows rows(helpers, "test-rows");
        EXPECT_EQ(rows.helpers(), helpers);
        for (int count : {0, 1, 2, 3, 7, 540}) {
            Visits v(count);
            const int runs = 200;
            for (int r = 0; r < runs; ++r) rows.run(count, visit, &v);
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(v.rows[i].load(), runs) << "helpers " << helpers << " count " << count << " row " << i;
        }
    }
}

// run() returns only once the helpers' parts are done: a slow part is
// still finished when the caller looks.
TEST(ParallelRows, ReturnsAfterTheSlowestPart) {
    ParallelRows rows(2, "test-rows");
    std::vector<int> done(3, 0);
    auto slow = [](void* context, int begin, int) {
        if (begin > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        static_cast<std::vector<int>*>(context)->at(begin) = 1;
    };
    rows.run(3, slow, &done);
    EXPECT_EQ(done, (std::vector<int>{1, 1, 1}));
}

}  // namespace
