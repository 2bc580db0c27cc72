// The engine's GPU device: an OpenGL ES 3 context through EGL (the X11
// platform with $DISPLAY, else surfaceless; Mesa's llvmpipe without a GPU).
// Every GL call runs on the render thread.
#pragma once

#include <string>

// Makes the EGL display and the GLES 3 context and reads the renderer's
// name. False with an English reason when no usable device exists. Main
// thread, once, before the render thread starts; leaves no context current.
bool initGpu(std::string* reason);

// GL_RENDERER of the device ("gpu" of "ready" and of the reply to "hello").
const std::string& adapterName();

// Binds the context to the calling thread (the render thread) / releases it.
bool gpuMakeCurrent();
void gpuReleaseCurrent();

// Destroys the context and the display (main thread, at shut-down).
void shutdownGpu();
