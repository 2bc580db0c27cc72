// The device inventory of the "devices" command: displays, windows,
// microphones, sound outputs, cameras and font families in one answer.
#pragma once

#include "libs/common/json.h"

// {"displays":[...],"windows":[...],"mics":[...],"outputs":[...],
//  "cameras":[...],"fonts":[...]}; a list whose service is absent is empty.
// Reading thread; takes no engine lock.
Json listDevices();
