// The numbers of the window messages that the main window, the gateway
// window, the Internet worker, the set-up wizard, the libraries and the mail
// client send each other.  The private ones (progress, gateway done,
// Internet done and status, the tray's presses) may carry pointers and are
// sent only inside the process; the others may come from other programs.
#pragma once

#include <cstdint>

namespace zeqlogin {

enum : uint32_t {
    UM_OPENLIST = 0x659,
    UM_PROGRESS = 0x65A,
    UM_UPDATERM = 0x65B,
    UM_INETDONE = 0x65C,
    UM_SETM3LIST = 0x65D,
    UM_GETM3LIST = 0x65E,
    UM_AUTOSORTINFO = 0x65F,
    UM_NEWMAILCOUNT = 0x660,
    UM_POP3COUNT = 0x661,
    UM_CONFIGCHANGED = 0x668,
    UM_INETSTATUS = 0x66E,
    UM_CLIENTCOMMAND = 0x6BB,
    // A press on a tray icon: wparam the icon id, lparam the mouse event.
    UM_TRAYICON = 0x825A,
};

}  // namespace zeqlogin
