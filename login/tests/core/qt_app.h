// One offscreen QApplication for a test program.
#pragma once

#include <QApplication>
#include <cstdlib>

namespace zeqlogintest {

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "zeqlogin-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

}  // namespace zeqlogintest

// Fontconfig keeps caches it never frees; they are no leak of ours.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n";
}
