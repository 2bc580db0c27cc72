// A window that carries this property (CARDINAL, value 1) asks the studio's
// own window capture to leave it out: the shell sets it on dock windows the
// UI hides from capture. Other capture programs do not know it.
#pragma once

inline constexpr const char* kCaptureExcludedAtom = "_MIVORA_STUDIO_EXCLUDE_FROM_CAPTURE";
