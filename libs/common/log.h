// The log writer: one line per call on standard error, "HH:MM:SS.mmm text".
// Lines are English and start with their component word ("gpu:", "audio[id]:").
#pragma once

// printf-style; the text is cut at 2047 bytes. Thread-safe (log mutex held
// only around one write).
void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
