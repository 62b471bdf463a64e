// The gateway's active line.
#include "gateway/line/active_line.h"

#include <cstring>

#include "gateway/line/comm_port.h"
#include "gateway/line/line_io.h"
#include "gateway/main/fax_glob.h"

// Keeps the gateway's one active line: the port record, the settings it was opened with and the
// connected flag. OpenActiveLine stores the settings before anything else, because applying them
// and the carrier and ring queries work from that stored copy. Each query refreshes the copy from
// the linked configuration record, so changes there take effect without reopening the line.
PortRecord* ActivePort = nullptr;
int LineConnected = 0;

namespace {

// ClosePort forgets the active line when it closes it.
struct ForgetOnClose {
    // Registered at program start, so that closing the active port elsewhere does not leave
    // ActivePort pointing at a dead record.
    ForgetOnClose() { ClearOnClose(&ActivePort); }
} g_forget_on_close;

ActiveLineSettings g_active;

// The active line's settings as they stand now: those of the record they
// came from when there is one.
ActiveLineSettings CurrentSettings() {
    // Only this copy is refreshed; the port path, socket and modem callback stay as they were at
    // opening.
    ActiveLineSettings s = g_active;
    if (const FaxGlob* g = s.glob) {
        s.lineType = g->LineType;
        s.lineFlags = g->LineFlags;
        s.subMode = g->SubMode;
        s.speed = g->Speed;
        s.lineSpeed = g->LineSpeed;
        s.parity = g->Parity;
        s.dataBits = g->DataBits;
        s.stopBits = g->StopBits;
    }
    return s;
}

}  // namespace

// ---- the active line ------------------------------------------------------------------

ActiveLineSettings LineSettingsFrom(const FaxGlob& glob, const char* comPath, int32_t telnetSocket) {
    ActiveLineSettings s;
    s.telnetSocket = telnetSocket;
    s.lineType = glob.LineType;
    s.lineFlags = glob.LineFlags;
    s.subMode = glob.SubMode;
    // comPath starts zeroed and has one byte more than is copied, so a path of full length is
    // still terminated.
    std::strncpy(s.comPath, comPath ? comPath : "", kPortNameSize);
    s.speed = glob.Speed;
    s.lineSpeed = glob.LineSpeed;
    s.parity = glob.Parity;
    s.dataBits = glob.DataBits;
    s.stopBits = glob.StopBits;
    s.glob = &glob;
    return s;
}

void OpenActiveLine(const ActiveLineSettings& settings) {
    g_active = settings;
    ActivePort = nullptr;
    // A socket handed over takes precedence over the configured line type.
    if (settings.telnetSocket > 0) {
        ActivePort = NewSocketPort(settings.telnetSocket, settings.lineSpeed, settings.parity, settings.dataBits,
                                   settings.stopBits);
    } else if (settings.lineType == LINE_TYPE_TCPIP) {
        // The connection set-up stores the socket when it connects.
        ActivePort = NewEmptyPort();
        // There is no connection yet, so neither line settings nor modem state are set up here.
        return;
    } else {
        ActivePort = NewSerialPort(settings.comPath, settings.speed, settings.parity, settings.dataBits,
                                   settings.stopBits);
    }
    if (!ActivePort) return;
    ApplyLineSettings();
    // The modem state is made after the settings are applied; if that fails the port is closed and
    // no active line remains.
    if (settings.createModemBlock && settings.createModemBlock(ActivePort) != 0) {
        ClosePort(ActivePort);
        ActivePort = nullptr;
    }
}

void ApplyLineSettings() {
    if (!ActivePort) return;
    ActiveLineSettings s = CurrentSettings();
    SetLineParams(ActivePort, s.speed, s.parity, s.dataBits, s.stopBits);
    if (ActivePort->driver) {
        // Flow control is cleared first, so a software setting from an earlier call does not
        // survive once its flag is off.
        SetFlowControl(ActivePort->driver, 0, 0, 0);
        if (s.lineFlags & LINE_FLAG_SW_FLOW) ActivePort->driver->SetXonXoff(1);
    }
}

int LineHasCarrier() {
    ActiveLineSettings s = CurrentSettings();
    if (!(s.subMode & 0x87) || (s.subMode & SUB_MODE_DEACTIVATED)) return 0;
    // Without UseDCD, and on X.25, TCP/IP and telnet lines, the modem signal is not consulted and
    // LineConnected answers instead.
    uint16_t t = s.lineType;
    if (!(s.lineFlags & LINE_FLAG_USE_DCD) || t == LINE_TYPE_X25 || t == LINE_TYPE_TCPIP || t == LINE_TYPE_TELNET)
        return LineConnected;
    return ActivePort ? LineCarrier(ActivePort) : 0;
}

// Unlike carrier, ring has no substitute: a line that may not use RI reports 0.
int LineHasRing() {
    ActiveLineSettings s = CurrentSettings();
    uint16_t t = s.lineType;
    if (t == LINE_TYPE_X25 || (s.subMode & SUB_MODE_DEACTIVATED) || !(s.subMode & 0x87) ||
        !(s.lineFlags & LINE_FLAG_USE_RI) || t == LINE_TYPE_TCPIP || t == LINE_TYPE_TELNET)
        return 0;
    return ActivePort ? LineRing(ActivePort) : 0;
}

int PortHasCarrier(PortRecord* port) {
    if (!port) return 0;
    // A socket line whose peer has closed is lost, the active line too.
    if (port->socket > 0 && !port->driver && port->peerClosed) return 0;
    // Comes after the closed-peer test because LineHasCarrier may answer from LineConnected, which
    // could still be set when the peer has gone.
    if (port == ActivePort) return LineHasCarrier();
    if (port->socket > 0 && !port->driver) return port->peerClosed ? 0 : 1;
    return LineCarrier(port);
}
