// The render thread: frame pacing, the queued commands, the tick and the
// composition of the canvas.
#pragma once

// Thread body; returns when engineRunning is cleared.
void renderLoop();
