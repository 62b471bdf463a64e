// What the fax tests set up around a call: the fax settings of the test,
// the gateway's line on a modem device (a pty, a T.31 emulator's link) and
// a receiver run until its reception is over.
#pragma once

#include <chrono>
#include <string>

#include "gateway/fax/fax_receiver.h"
#include "gateway/line/comm_port.h"
#include "gateway/line/port_record.h"
#include "gateway/main/fax_glob.h"
#include "gateway/modem/modem_command.h"
#include "platform/clock.h"

namespace faxline {

// The test's fax settings (zeroed, or a copy of start) in FaxGlobPtr for the
// scope's life; the settings before are put back at its end.
class FaxGlobScope {
public:
    explicit FaxGlobScope(const FaxGlob& start = FaxGlob{}) : glob(start), saved_(FaxGlobPtr) { FaxGlobPtr = &glob; }
    ~FaxGlobScope() { FaxGlobPtr = saved_; }
    FaxGlobScope(const FaxGlobScope&) = delete;
    FaxGlobScope& operator=(const FaxGlobScope&) = delete;

    FaxGlob glob;

private:
    FaxGlob* saved_;
};

// The gateway's line on the device: 19200 bit/s 8N1 with the large buffers
// of a fax line (the sizes for later ports put back afterwards) and its
// modem block; null when it cannot be opened.
inline PortRecord* OpenFaxLine(const std::string& device) {
    SetComBufferSizes(20480, 20480);
    PortRecord* port = NewSerialPort(device.c_str(), 19200, 0, 8, 1);
    SetComBufferSizes(1050, 1050);
    if (port) CreateModemBlock(port);
    return port;
}

inline void CloseFaxLine(PortRecord* port) {
    if (!port) return;
    FreeModemBlock(port);
    ClosePort(port);
}

// Runs the receiver until its reception is over or failed, or the seconds
// have passed: its last step result.
inline int RunReceiver(FaxReceiver& rx, int seconds) {
    int result = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        result = rx.Run(false);
        if (result == FAXRX_OVER || result == FAXRX_FAILED) break;
        if (result == FAXRX_WAITING) plat::SleepMs(2);
    }
    return result;
}

}  // namespace faxline
