#pragma once

// Whether a viewer has a display to open its window on. Without one, Qt and
// OpenCV's window back end abort the program; the viewers check first and end
// with one line that says what to do.
//
// A platform chosen through QT_QPA_PLATFORM, or a Wayland display, is left to
// Qt to open; otherwise the X display named by DISPLAY must accept a
// connection. Returns true when the window can be tried; else prints
// "<program>: ..." on standard error and returns false.
bool haveDisplay(const char* program);
