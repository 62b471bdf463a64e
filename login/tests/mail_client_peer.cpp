// A stand-in of the mail client.
//
//   mail_client_peer <handle>
//       registers its window as "MailZeq Klient" of class "TMainForm", finds
//       zeqlogin by title and class prefix, hands it a message-list handle
//       (UM_SETM3LIST), asks it back (UM_GETM3LIST) and prints "found <pid>"
//       and "reply <value>".  Exit 0 when every step answered.
//   mail_client_peer [serve]     (also: started as "/RunFromZeqlogin:<n>")
//       the client running: its main window "MailZeq Klient - test"
//       ("TMainForm") and its message window "MZeqClnt" ("TMsgWindow") are
//       registered; it tells zeqlogin the message window ("MsgZeqWnd",
//       command 6) and serves until it is asked to close.  Every start and
//       message goes as a line to the file $ZEQ_PEER_LOG:
//         "start <arguments...>", "ready <message window>",
//         "main <code> <wparam> <lparam>", "msg <code> <wparam> <lparam>",
//         "msg <code> <wparam> text:<hex of the text>", "close".
//       A progress message is answered with 1000 + the text's length (or
//       1000 + the value).  With $ZEQ_PEER_STUBBORN=1 a close is refused.
//   mail_client_peer command <code> [argument]
//       sends the command (UM_CLIENTCOMMAND: wparam argument, lparam code).
//   mail_client_peer send <message> <wparam> <lparam>
//       sends any message to zeqlogin and prints "reply <value>".
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "login/core/window_messages.h"
#include "platform/msgloop/message_loop.h"
#include "platform/msgloop/window_registry.h"

namespace {

using zeqlogin::UM_CLIENTCOMMAND;
using zeqlogin::UM_PROGRESS;

bool gEnd = false;

void Log(const std::string& line) {
    const char* path = std::getenv("ZEQ_PEER_LOG");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "ab")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

std::string Hex(const char* data, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(data[i]));
        out += b;
    }
    return out;
}

std::string Line(const char* who, const plat::LoopMessage& m) {
    char head[96];
    std::snprintf(head, sizeof head, "%s %x %ld ", who, m.code, static_cast<long>(m.wparam));
    return head;
}

intptr_t MainProc(const plat::LoopMessage& m) {
    if (m.code == plat::kRegistryClose) {
        const char* stubborn = std::getenv("ZEQ_PEER_STUBBORN");
        if (stubborn && std::strcmp(stubborn, "1") == 0) {
            Log("close refused");
            return 0;
        }
        Log("close");
        gEnd = true;
        return 0;
    }
    Log(Line("main", m) + std::to_string(static_cast<long>(m.lparam)));
    return 0;
}

intptr_t MessageProc(const plat::LoopMessage& m) {
    // A text comes by value; only the progress text (wparam 2) carries one.
    if (m.code == UM_PROGRESS && m.wparam == 2 && m.lparam) {
        auto* t = reinterpret_cast<const plat::RegistryText*>(m.lparam);
        Log(Line("msg", m) + "text:" + Hex(t->data, t->size));
        return 1000 + static_cast<intptr_t>(t->size);
    }
    Log(Line("msg", m) + std::to_string(static_cast<long>(m.lparam)));
    return m.code == UM_PROGRESS ? 1000 + m.lparam : 0;
}

int Serve(int argc, char** argv) {
    std::string start = "start";
    for (int i = 1; i < argc; ++i) start += std::string(" ") + argv[i];
    Log(start);
    plat::WindowId main = plat::CreateLoopWindow(MainProc);
    plat::WindowId messages = plat::CreateLoopWindow(MessageProc);
    if (!plat::RegisterLoopWindow(main, "MailZeq Klient - test", "TMainForm")) return 2;
    if (!plat::RegisterLoopWindow(messages, "MZeqClnt", "TMsgWindow")) return 2;
    plat::RemoteWindow z = plat::FindWindowByPrefix("zeqlogin", "TZeqlogin");
    if (z.valid()) plat::SendRemoteValue(z, UM_CLIENTCOMMAND, messages, 6, 5000);
    Log("ready " + std::to_string(messages));
    // A client nobody closes goes by itself after two minutes.
    for (int turns = 0; !gEnd && turns < 600; ++turns) {
        plat::WaitLoopFor(plat::RegistryDescriptor(), POLLIN, 200);
        plat::ServeRegistry();
        plat::PumpLoopMessages();
    }
    plat::CloseWindowRegistry();
    return 0;
}

plat::RemoteWindow Zeqlogin() { return plat::FindWindowByPrefix("zeqlogin", "TZeqlogin"); }

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode.empty() || mode == "serve" || mode.rfind("/RunFromZeqlogin:", 0) == 0) return Serve(argc, argv);
    if (mode == "command" && argc > 2) {
        plat::RemoteWindow z = Zeqlogin();
        if (!z.valid()) return 4;
        uintptr_t arg = argc > 3 ? std::strtoul(argv[3], nullptr, 0) : 0;
        long code = std::strtol(argv[2], nullptr, 0);
        return plat::SendRemoteValue(z, UM_CLIENTCOMMAND, arg, code, 5000) == plat::REMOTE_OK ? 0 : 5;
    }
    if (mode == "send" && argc > 4) {
        plat::RemoteWindow z = Zeqlogin();
        if (!z.valid()) return 4;
        intptr_t reply = 0;
        int r = plat::SendRemoteValue(z, static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)),
                                      std::strtoul(argv[3], nullptr, 0), std::strtol(argv[4], nullptr, 0), 5000, &reply);
        std::printf("reply %ld\n", static_cast<long>(reply));
        return r == plat::REMOTE_OK ? 0 : 5;
    }
    intptr_t handle = std::strtol(argv[1], nullptr, 0);
    plat::WindowId me = plat::CreateLoopWindow([](const plat::LoopMessage&) -> intptr_t { return 0; });
    if (!plat::RegisterLoopWindow(me, "MailZeq Klient - test", "TMainForm")) return 2;
    if (!plat::FindWindowByPrefix("mailzeq klient", "TMainForm").valid()) return 3;
    plat::RemoteWindow z = Zeqlogin();
    if (!z.valid()) return 4;
    std::printf("found %d\n", z.pid);
    if (plat::SendRemoteValue(z, zeqlogin::UM_SETM3LIST, 0, handle, 5000) != plat::REMOTE_OK) return 5;
    intptr_t reply = 0;
    if (plat::SendRemoteValue(z, zeqlogin::UM_GETM3LIST, 0, 0, 5000, &reply) != plat::REMOTE_OK) return 6;
    std::printf("reply %ld\n", static_cast<long>(reply));
    plat::CloseWindowRegistry();
    return 0;
}
