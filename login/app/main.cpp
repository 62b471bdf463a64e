#include "login/core/program.h"
#include "platform/msgloop/message_loop.h"

// Fontconfig keeps caches it never frees; they are no leak of ours.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n";
}

// The client library's progress reaches our windows through this hook.
extern "C" __attribute__((visibility("default"))) intptr_t zeq_SendLoopMessage(uint32_t window, uint32_t code,
                                                                               uintptr_t wparam, intptr_t lparam) {
    intptr_t reply = 0;
    plat::SendLoopMessage(window, code, wparam, lparam, 10000, &reply);
    return reply;
}

int main(int argc, char** argv) { return zeqlogin::RunProgram(argc, argv); }
