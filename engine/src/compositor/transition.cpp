// The transition drawer. This build draws no timed transition: every scene
// change is a cut, so no transition record is ever made.
#include "compositor/scene.h"

bool transitionDrawable(const std::string&) { return false; }

bool renderTransition(int64_t) {
    endTransition();
    return false;
}
