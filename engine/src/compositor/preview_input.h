// The boundary between the preview's window layer and its model: the
// window hands every pointer event to Preview::handlePointer and shows the
// cursor it answers. Nothing here knows about X11.
#pragma once

// What the window layer hands the preview: one pointer event in the window's client pixels.
struct PreviewPointerEvent {
    enum class Kind { Move, LeftDown, LeftUp, RightUp };
    Kind kind = Kind::Move;
    double x = 0, y = 0;          // client pixels of the preview window
    bool shift = false, alt = false;
    int parentX = 0, parentY = 0; // the pointer in the parent window's client area (the screen when there is no parent); used by RightUp
};

// The cursor the window shows over the preview after an event.
enum class PreviewCursor { Arrow, Move, SizeNwSe, SizeNeSw, SizeNs, SizeWe };
