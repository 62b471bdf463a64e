// The entry code of libmzeqinet.so.
//
// The library starts its sockets (with the host-name lookup) and points the
// status hook at a blocking send to the caller's status window once, before
// the first export runs, and ends every connection (WEP) when it is unloaded.
// The start is made on the first call rather than from a load-time
// constructor: the order of the static initialisers of the modules linked in
// is not fixed, and the start uses their state.  The object that holds the
// start is made after all of them, so its destruction at unload comes first,
// while the socket layer's state still exists.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "inet/exports/inet_exports.h"
#include "inet/net/connection.h"
#include "inet/pop3/pop3.h"
#include "inet/smtp/smtp.h"

namespace {

// The SMTP and POP3 services (a name of the services database or a decimal
// port) may be set by ZEQ_SMTP_SERVICE and ZEQ_POP3_SERVICE; "smtp" and "pop3"
// otherwise.
std::string SmtpServiceSetting;
std::string Pop3ServiceSetting;

void TakeServiceSetting(const char* variable, std::string& keep, const char*& service) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return;
    keep = value;
    service = keep.c_str();
}

class LibraryStart {
public:
    LibraryStart() {
        TakeServiceSetting("ZEQ_SMTP_SERVICE", SmtpServiceSetting, SmtpService);
        TakeServiceSetting("ZEQ_POP3_SERVICE", Pop3ServiceSetting, Pop3Service);
        HostLoopSend = reinterpret_cast<LoopSendFunction>(dlsym(RTLD_DEFAULT, "ZeqSendLoopMessage"));
        InetStatusHook = SendStatusToWindow;
        WinsockStartup();
    }
    ~LibraryStart() { WEP(0); }
};

}  // namespace

void EnsureLibraryStarted() { static LibraryStart start; }

