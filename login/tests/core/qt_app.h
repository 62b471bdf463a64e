// One offscreen QApplication for a test program.
#pragma once

#include "login/tests/qt_test_app.h"

// Fontconfig keeps caches it never frees; they are no leak of ours.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n";
}
