// Steps 6 and 7: the gateway's line configuration and status record, and two
// simulated modems calling each other.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "gateway/line/line_io.h"
#include "gateway/line/port_record.h"
#include "gateway/main/fax_glob.h"
#include "gateway/main/gateway_options.h"
#include "gateway/main/log_banner.h"
#include "gateway/main/status_record.h"
#include "platform/dos_path.h"
#include "platform/serial/serial_line.h"
#include "store/util/log.h"
#include "tests/modemsim/modemsim.h"
#include "tools/zeqdemo/demo_steps.h"

namespace zeqdemo {

namespace {

const char* LineTypeName(uint16_t t) {
    switch (t) {
        case LINE_TYPE_TELEPHONE: return "telephone";
        case LINE_TYPE_ISDN: return "ISDN";
        case LINE_TYPE_X25: return "X.25";
        case LINE_TYPE_LAN: return "LAN";
        case LINE_TYPE_TCPIP: return "TCP/IP";
        default: return "other";
    }
}

// Names are joined with "+" in the order of the table, not of the bits' values: SUB_MODE_SMS |
// SUB_MODE_MAILZEQ gives "mail+sms". Bits without a row are left out, so a mask holding nothing
// but such bits reads "none", just as 0 does.
std::string SubModeNames(uint16_t m) {
    static const struct {
        uint16_t bit;
        const char* name;
    } names[] = {{SUB_MODE_FAX, "fax"},       {SUB_MODE_MAILZEQ, "mail"},  {SUB_MODE_ZMODEM, "zmodem"},
                 {SUB_MODE_SERVER, "server"}, {SUB_MODE_VOICE, "voice"},   {SUB_MODE_SMS, "sms"}};
    std::string s;
    for (const auto& n : names)
        if (m & n.bit) s += std::string(s.empty() ? "" : "+") + n.name;
    return s.empty() ? "none" : s;
}

// One line of modem output: CR and LF end it, empty lines are skipped.
std::string ModemLine(PortRecord* port, uint32_t ms) {
    StopSet stops;
    StopSetClear(&stops);
    StopSetAdd(&stops, '\r');
    StopSetAdd(&stops, '\n');
    char buf[kLineTextSize];
    // CR and LF each stop a read, so an answer framed as CR LF text CR LF yields empty reads
    // around the text; up to eight reads are made to get past them. The time ms is given to each
    // read, not to the whole call.
    for (int i = 0; i < 8; ++i) {
        // A failed read and eight empty ones both come back as "", which callers take as no line.
        if (ReadLineText(port, buf, 0, &stops, ms) != 0) return "";
        std::string s = buf;
        while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
        while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.erase(s.begin());
        if (!s.empty()) return s;
    }
    return "";
}

// A write may take just part of the text: done moves on by what was taken and the rest is offered
// again. When nothing was taken, the line gets time to drain before the next try. The bound of
// 1000 tries keeps a stuck port from hanging the demo; false then means the text went out in part
// or not at all. The length passed is 16 bits wide, so texts must stay below 64 KB.
bool Send(PortRecord* port, const std::string& text) {
    size_t done = 0;
    for (int tries = 0; done < text.size() && tries < 1000; ++tries) {
        uint16_t written = 0;
        WriteLineBlock(port, text.data() + done, static_cast<uint16_t>(text.size() - done), &written);
        done += written;
        if (!written) WaitLineDrained(port, 20);
    }
    return done == text.size();
}

// The answer to a command: the first line that is neither its echo nor a
// ring that came in meanwhile.
std::string Answer(PortRecord* port, const std::string& command, uint32_t ms = 3000) {
    std::string line = ModemLine(port, ms);
    // The command is compared without its CR, because ModemLine strips line ends. An empty line,
    // meaning nothing came, equals neither text and ends the loop at once; the bound of 50 limits
    // how many rings and echoes are passed over.
    for (int i = 0; i < 50 && (line == command || line == "RING"); ++i) line = ModemLine(port, ms);
    return line;
}

// Polls 300 times at 5 ms, about 1.5 s, with one last test after the final sleep. The test is a
// plain function pointer, so a lambda given here cannot capture; the two ports are passed through
// instead.
bool Eventually(bool (*test)(PortRecord*, PortRecord*), PortRecord* a, PortRecord* b) {
    for (int i = 0; i < 300; ++i) {
        if (test(a, b)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return test(a, b);
}

// "COM7" and "com7" give 7; "COM" alone, "Com7", "COM0" and "COM250" give -1. The prefix must be
// all upper or all lower case.
int ComNumber(const std::string& name) {
    if (name.size() < 4 || (name.compare(0, 3, "COM") != 0 && name.compare(0, 3, "com") != 0)) return -1;
    int n = std::atoi(name.c_str() + 3);
    return n >= 1 && n < 250 ? n : -1;
}

}  // namespace

// ---- step 6 -------------------------------------------------------------------------

bool StepLineConfig(DemoContext& c) {
    // The first entry stands in for the program's name, so the count of 4 covers three options.
    // They end up in globals, which are reset before parsing so that nothing set earlier shows
    // through.
    const char* argv[] = {"gzeq", "-cg:1", "-ps:2048", "-s"};
    ResetGatewayOptions();
    ParseGatewayArgs(4, argv);
    std::printf("  options -cg:1 -ps:2048 -s: line %d, packet size %u, single run %d\n", GatewayLineNumber,
                LinkPacketSize, SingleRunFlag);

    // The reading logs every key at level 0x1, found or not; that long list
    // is left out of the day's log here.
    FaxGlob g{};
    const uint32_t mask = DebugMask;
    DebugMask &= ~static_cast<uint32_t>(LOG_GENERAL);
    ReadFaxGlob(&g);
    // The saved mask is put back whole rather than the bit set again, so a mask that lacked
    // LOG_GENERAL before still lacks it.
    DebugMask = mask;
    std::printf("  section [%s] of %smszeq.ini:\n", FaxGlobSection, c.office.postOffice.c_str());
    std::printf("    line type %s, services %s, port %s at %lu bit/s\n", LineTypeName(g.LineType),
                SubModeNames(g.SubMode).c_str(), ComPath, static_cast<unsigned long>(g.LineSpeed));
    std::printf("    modem init \"%s\", dial \"%s\", answer after %u rings, set aside after %u attempts\n", g.Konfig,
                g.DialCommand, g.Rings, g.PutOff);
    // Just the outcome of the comparison is printed, so the PIN itself stays out of the demo's
    // output.
    const bool pinRead = c.smsPin == g.SMSPin;
    std::printf("    SIM PIN: %s (not shown)\n", pinRead ? "deciphered" : "NOT READ");
    const bool ok = GatewayLineNumber == 1 && LinkPacketSize == 2048 && SingleRunFlag == 1 &&
                    g.LineType == LINE_TYPE_TELEPHONE && g.SubMode == (SUB_MODE_MAILZEQ | SUB_MODE_SMS) &&
                    std::strcmp(ComPath, "COM7") == 0 && g.LineSpeed == 38400 && std::strcmp(g.DialCommand, "ATDT") == 0 &&
                    std::strcmp(g.Konfig, "ATZ&F E1 V1 X4") == 0 && g.Rings == 2 && g.PutOff == 12 && g.PortIndex == 0;
    if (!Check(ok, "line configuration not as written") || !Check(pinRead, "PIN not deciphered")) return false;
    // StepModems opens its ports with this path and speed, so this step has to run before it.
    c.comPath = ComPath;
    c.lineSpeed = g.LineSpeed;
    ResetGatewayOptions();

    StatusRecord st{};
    ResetStatusRecord(&st);
    const DemoConsignment& d = c.consignments[0];
    char file[16];
    std::snprintf(file, sizeof file, "%s.dop", ConsignmentNumberText(&d.cover));
    UpdateStatusRecord(&st, STATUS_SENDING, d.cover.Number, 1536, static_cast<int32_t>(d.letter.size() + d.attachment.size()),
                       4096, 3, "0000003b", "BRNO", file, -1, 7, STATUS_KIND_MAIL);
    // The second update changes two things, progress from 1536 to 4096 and seconds from 7 to 9.
    // STATUS_LEAVE, 0xFFFFFFFF, -1, the null texts and STATUS_KIND_LEAVE stand for "keep the
    // present value", which the check below tests on the state, consignment, office and kind.
    UpdateStatusRecord(&st, STATUS_LEAVE, 0xFFFFFFFFu, 4096, -1, -1, -1, nullptr, nullptr, nullptr, -1, 9,
                       STATUS_KIND_LEAVE);
    uint8_t block[sizeof(StatusRecord)];
    CopyStatusRecord(&st, block);
    uint32_t id = 0;
    // Copied out byte by byte because a plain byte array need not be aligned for a 32-bit read.
    std::memcpy(&id, block + offsetof(StatusRecord, ConsignmentId), 4);
    std::printf("  status record (%zu bytes): state %u \"%s\", consignment %08lx, %lu of %lu bytes,\n", sizeof block,
                st.State, Cp1250ToAscii(StatusText(st.State)).c_str(), static_cast<unsigned long>(st.ConsignmentId),
                static_cast<unsigned long>(st.Progress), static_cast<unsigned long>(st.Total));
    std::printf("    mailbox %s at %s, file %s, %u s, kind %lu\n", st.Mailbox, st.Office, st.FileName, st.Seconds,
                static_cast<unsigned long>(st.Kind));
    // Evaluated before the reset below, which clears the fields it looks at. Reading the state as
    // block[0] relies on State starting the record.
    const bool statusOk = block[0] == STATUS_SENDING && id == d.cover.Number && st.Progress == 4096 &&
                          st.Seconds == 9 && std::strcmp(st.Office, "BRNO") == 0 && st.Kind == STATUS_KIND_MAIL;
    ResetStatusRecord(&st);
    return Check(statusOk && st.State == STATUS_IDLE && st.Office[0] == 0, "status record not as updated");
}

// ---- step 7 -------------------------------------------------------------------------

bool StepModems(DemoContext& c) {
    // The port from StepLineConfig is one end and the next number the other: COM7 calls COM8.
    const int ours = ComNumber(c.comPath);
    if (!Check(ours > 0, "the line's port is not a COM port")) return false;
    const int theirs = ours + 1;
    const std::string sockA = c.linuxRoot + "/modem-a.sock", sockB = c.linuxRoot + "/modem-b.sock";
    modemsim::ModemConfig a, b;
    a.number = "224810001";
    b.number = "543210002";
    // Short timings keep the step quick: with a ring every 120 ms, the 3000 ms wait for RING below
    // spans about 25 of them.
    for (modemsim::ModemConfig* m : {&a, &b}) {
        m->ringIntervalMs = 120;
        m->ringOnMs = 60;
        m->escapeGuardMs = 200;
    }
    // The two speeds differ on purpose: both ends are expected to report the lower one, 28800,
    // while the "/ARQ" suffix appears at modem b alone.
    a.connectSpeed = 33600;
    b.connectSpeed = 28800;
    b.connectSuffix = "/ARQ";
    modemsim::Simulator sim;
    if (!Check(sim.AddSocketModem(a, sockA) && sim.AddSocketModem(b, sockB), "simulated modems not made")) return false;
    sim.Start();
    // The port numbers must be tied to the simulator's sockets before NewSerialPort opens them by
    // name.
    plat::SetComDevice(ours, "sim:" + sockA);
    plat::SetComDevice(theirs, "sim:" + sockB);
    const std::string portB = "COM" + std::to_string(theirs);
    PortRecord* pa = NewSerialPort(c.comPath.c_str(), c.lineSpeed, 0, 8, 1);
    PortRecord* pb = NewSerialPort(portB.c_str(), c.lineSpeed, 0, 8, 1);
    bool ok = Check(pa && pb, "ports not opened");
    std::string dialled, answered, heard, reply, after;
    // From here on a failure clears ok instead of returning, so the later stages are skipped but
    // the ports, the simulator and the device settings are still cleaned up at the end.
    if (ok) {
        std::printf("  %s -> modem %s, %s -> modem %s (simulated lines)\n", c.comPath.c_str(), a.number.c_str(),
                    portB.c_str(), b.number.c_str());
        ok = Check(Send(pa, "ATZ\r") && Answer(pa, "ATZ") == "OK" && Send(pb, "ATZ\r") && Answer(pb, "ATZ") == "OK",
                   "modems do not answer ATZ");
    }
    if (ok) {
        const std::string dial = "ATDT" + b.number;
        Send(pa, dial + "\r");
        ok = Check(WaitForLineText(pb, "RING", 3000) == 0, "the called modem does not ring");
        if (ok) {
            std::printf("  %s: %s\n  %s: RING\n", c.comPath.c_str(), dial.c_str(), portB.c_str());
            Send(pb, "ATA\r");
            answered = Answer(pb, "ATA");
            // The caller's result is read after ATA has been sent, since the call connects once
            // the other side answers. Answer drops the echo of the dial command.
            dialled = Answer(pa, dial);
            std::printf("  %s: ATA -> %s\n  %s: %s\n", portB.c_str(), answered.c_str(), c.comPath.c_str(), dialled.c_str());
            // The carrier is polled, so one that rises shortly after the CONNECT lines still
            // counts.
            ok = Check(answered == "CONNECT 28800/ARQ" && dialled == "CONNECT 28800", "no connection") &&
                 Check(Eventually([](PortRecord* x, PortRecord* y) { return LineCarrier(x) && LineCarrier(y); }, pa, pb),
                       "no carrier on both lines");
        }
    }
    if (ok) {
        const std::string hello = "Dobry den, tady posta PRAHA.";
        Send(pa, hello + "\r");
        // Connected, the modems carry text rather than commands, so ModemLine is used without
        // looking for an echo. It strips the CR that ended the text, which lets heard equal hello
        // exactly.
        heard = ModemLine(pb, 3000);
        Send(pb, "Tady BRNO, slysime se.\r");
        reply = ModemLine(pa, 3000);
        std::printf("  carried %s -> %s: \"%s\"\n  carried %s -> %s: \"%s\"\n", c.comPath.c_str(), portB.c_str(),
                    heard.c_str(), portB.c_str(), c.comPath.c_str(), reply.c_str());
        ok = Check(heard == hello && reply == "Tady BRNO, slysime se.", "text not carried");
    }
    if (ok) {
        // Our end goes away: the far end hears the carrier drop.
        ClosePort(pa);
        // Cleared so that the cleanup below does not close the port a second time.
        pa = nullptr;
        after = ModemLine(pb, 3000);
        std::printf("  %s closed; %s: %s\n", c.comPath.c_str(), portB.c_str(), after.c_str());
        ok = Check(after == "NO CARRIER", "the far end did not see the call end");
    }
    if (pa) ClosePort(pa);
    if (pb) ClosePort(pb);
    sim.Stop();
    // An empty device undoes the settings made above, once both ports are closed and the simulator
    // has stopped.
    plat::SetComDevice(ours, "");
    plat::SetComDevice(theirs, "");
    return ok;
}

}  // namespace zeqdemo
