// The engine's GPU device inside a test process: made once, current on the
// calling thread (tests of drawing at the module level).
#pragma once

// True when the device exists and is current on this thread; a test that
// gets false should fail (GLES 3 through Mesa is always present here).
bool ensureTestGpu();
