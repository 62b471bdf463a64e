// The one QApplication of a test program, made on first use on the Qt
// platform given (QT_QPA_PLATFORM); later calls get the same application.
#pragma once

#include <QApplication>
#include <cstdlib>

namespace zeqlogintest {

// A: the application class (QApplication or one derived from it).
template <class A = QApplication>
A& AppOn(const char* platform) {
    static int argc = 1;
    static char name[] = "zeqlogin-test";
    static char* argv[] = {name, nullptr};
    static A* app = [platform] {
        setenv("QT_QPA_PLATFORM", platform, 1);
        return new A(argc, argv);
    }();
    return *app;
}

// The application offscreen.
inline QApplication& App() { return AppOn("offscreen"); }

}  // namespace zeqlogintest
