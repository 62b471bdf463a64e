#include "login/core/program.h"

// Fontconfig keeps caches it never frees; they are no leak of ours.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n";
}

int main(int argc, char** argv) { return zeqlogin::RunProgram(argc, argv); }
