// Class ids and behaviours of the test plug-ins (tests/plugins), shared by
// the plug-ins and the tests that load them.
#pragma once

// One module per kind; the kind is the third word of its class ids.
#define MIVORA_TP_GAIN 1         // stereo gain, one parameter, 240 samples of latency, no editor
#define MIVORA_TP_EDITOR 2       // the gain with an X11 editor
#define MIVORA_TP_MONO 3         // mono in, stereo out: the gain of its one channel on both sides
#define MIVORA_TP_INSTRUMENT 4   // no audio input: not an effect
#define MIVORA_TP_CRASH 5        // writes through a null pointer in its third process call
#define MIVORA_TP_THROW 6        // throws a C++ exception in its third process call
#define MIVORA_TP_HANG 7         // never returns from initialize
#define MIVORA_TP_SCANCRASH 8    // crashes when asked for its factory's information (only a scan asks)

#define MIVORA_TP_PROCESSOR_UID(kind) 0x4D69766F, 0x72615450, 0x00000100 + (kind), 0x50524F43
#define MIVORA_TP_CONTROLLER_UID(kind) 0x4D69766F, 0x72615450, 0x00000100 + (kind), 0x4354524C

// The gain parameter: normalised value v gives a linear gain of 2 v.
#define MIVORA_TP_GAIN_PARAM 7
#define MIVORA_TP_LATENCY 240
