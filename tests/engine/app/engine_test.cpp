// The engine's root object outside a run: made and freed without starting
// anything (the command table, the workers, no subsystem), as a tool mode or
// a start-up that fails early leaves it.
#include "app/engine.h"

#include <gtest/gtest.h>

TEST(Engine, IsMadeAndFreedWithoutRunning) {
    auto engine = std::make_unique<Engine>();
    EXPECT_FALSE(engine->workerLeftBehind());
    engine.reset();
}
