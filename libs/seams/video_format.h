// The size and rate of the pictures an output receives.
#pragma once

struct OutputFormat {
    int width = 1280;
    int height = 720;
    int fps = 30;
};
