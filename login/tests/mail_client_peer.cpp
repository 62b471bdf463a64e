// A stand-in of the mail client: registers its window as "MailZeq Klient"
// of class "TMainForm", finds zeqlogin by title and class prefix, hands it a
// message-list handle (UM_SETM3LIST), asks it back (UM_GETM3LIST) and prints
// "found <pid>" and "reply <value>".  Exit 0 when every step answered.
#include <cstdio>
#include <cstdlib>

#include "platform/msgloop/message_loop.h"
#include "platform/msgloop/window_registry.h"

int main(int argc, char** argv) {
    intptr_t handle = argc > 1 ? std::strtol(argv[1], nullptr, 0) : 0xBEEF;
    plat::WindowId me = plat::CreateLoopWindow([](const plat::LoopMessage&) -> intptr_t { return 0; });
    if (!plat::RegisterLoopWindow(me, "MailZeq Klient - test", "TMainForm")) return 2;
    if (!plat::FindWindowByPrefix("mailzeq klient", "TMainForm").valid()) return 3;
    plat::RemoteWindow z = plat::FindWindowByPrefix("zeqlogin", "TZeqlogin");
    if (!z.valid()) return 4;
    std::printf("found %d\n", z.pid);
    if (plat::SendRemoteValue(z, 0x65D, 0, handle, 5000) != plat::REMOTE_OK) return 5;
    intptr_t reply = 0;
    if (plat::SendRemoteValue(z, 0x65E, 0, 0, 5000, &reply) != plat::REMOTE_OK) return 6;
    std::printf("reply %ld\n", static_cast<long>(reply));
    plat::CloseWindowRegistry();
    return 0;
}
