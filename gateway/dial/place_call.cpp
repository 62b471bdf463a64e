/*
 * Places one outgoing call and hands the connected line to a transfer. PlaceCall looks for a dial
 * script under the destination's name. Without one it dials through ConnectLine itself, and with
 * one a ScriptRun carries the script out line by line on ActivePort. Both ways end in
 * DispatchCall, which picks the transfer from the shared table g_transfers, or in
 * RecordCallFailure. The flags a ScriptRun leaves behind tell PlaceCall whether a transfer is
 * still to be started.
 */
#include "gateway/dial/place_call.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/dial/connect_line.h"
#include "gateway/dial/dial_script.h"
#include "gateway/line/active_line.h"
#include "gateway/line/line_io.h"
#include "gateway/main/fax_glob.h"
#include "gateway/zoffice/zmodem_office.h"
#include "gateway/modem/modem_command.h"
#include "gateway/queue/dial_lookup.h"
#include "gateway/session/session.h"
#include "store/outgoing/outgoing.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/win_text.h"
#include "store/util/timer.h"

namespace {

// Log texts in the gateway's Windows code page.
constexpr WinText kText1("Chyba vytáčení čísla v popisném souboru");
constexpr WinText kText2("Přetečení času při čekání na");
constexpr WinText kText3("v popisném souboru");
constexpr WinText kText4("Chybné číslo v popisném souboru");
constexpr WinText kText5("Popisný soubor nelze otevřít :");
constexpr WinText kText6("Popisný soubor je příliš dlouhý, zbytek se neprovede :");
constexpr WinText kText7("- implicitní verze.");

const char* const kDialError = kText1.c_str();

// Built afresh on each call, so the defaults remain available after g_transfers has been changed.
CallTransfers DefaultTransfers() { return {CallSession, FaxCall, SendZmodemConsignments}; }
CallTransfers g_transfers = DefaultTransfers();

// SEND, WAIT and PUT need a driver behind the port. Without one they do nothing and the script
// goes on with its next line.
bool SerialLine() { return ActivePort && ActivePort->driver; }

// The state of one script run.
struct ScriptRun {
    const char* name;
    uint16_t kind;
    ConnectionSummary* summary;
    const char* text;
    SeznamSoub* list;
    char letter;
    // started: a transfer was begun, so no second one may follow. handled: the outcome is settled,
    // so PlaceCall must not dispatch after the script. ended: the reading loop stops before its
    // next line.
    bool started = false, handled = false, ended = false;
    int result = 0;

    // Sets both flags: ended alone would stop the script, but PlaceCall would then still start a
    // transfer on the failed call.
    void Failed(const char* number) {
        ended = true;
        handled = true;
        RecordCallFailure(name, kind, summary, number, list);
    }

    void DialFailed(int status, const char* number) {
        LogMasked(LOG_CONNECT, "Dial error %d\n", status);
        LogMasked(LOG_CONNECT, "%s %s.POP\n", kDialError, name);
        Failed(number);
    }

    // arg is the caller's line buffer, which holds the command's argument after parsing. Unknown
    // codes are passed over.
    void Execute(int code, char* arg, uint16_t number, const char* waitText) {
        PortRecord* port = ActivePort;
        switch (code) {
            case SCRIPT_SEND:
                if (!SerialLine()) return;
                FlushLineInput(port);
                // The flag is set for this one command and cleared after it, so that later
                // commands go out without it.
                SetCommandFlags(port, MODEM_FLAG_APPEND_END);
                SendModemCommand(port, arg);
                SetCommandFlags(port, 0);
                LogMasked(LOG_CONNECT, "SEND %s  AsyncStatus %u\n", arg, port->status);
                return;
            case SCRIPT_WAIT: {
                if (!SerialLine()) return;
                // A WAIT of 5000 is cut to 3600 seconds, which makes 3,600,000 milliseconds below.
                const uint16_t seconds = number > kScriptMaxWaitSeconds ? kScriptMaxWaitSeconds : number;
                LogMasked(LOG_CONNECT, "WAIT %s  Delay %d\n", arg, seconds);
                // A WAIT without text is a plain pause and cannot fail.
                if (!arg[0]) {
                    SleepMs(seconds * 1000u);
                    return;
                }
                const int status = WaitForLineText(port, arg, seconds * 1000u);
                if (status == 0) {
                    LogMasked(LOG_CONNECT, "WAIT OK\n");
                    return;
                }
                LogMasked(LOG_CONNECT, "WAIT KO %u\n", static_cast<unsigned>(status));
                // A text that does not come ends the script. If a transfer had already run, its
                // result stays in place and is what PlaceCall returns.
                ended = true;
                LogAlways("%s %s %s %s.POP\n", kText2.c_str(), arg, kText3.c_str(), name);
                HangUp(port, 3);
                // After the transfer the packages were booked by it already.
                if (started) handled = true;
                else Failed(text);
                return;
            }
            case SCRIPT_PUT: {
                if (!SerialLine()) return;
                FlushLineInput(port);
                std::string t = arg;
                // A carriage return anywhere in the text means that the script sets its own line
                // ends: "name" goes out as "name" with CR LF, while "name" with a CR of its own
                // goes out unchanged.
                if (t.find('\r') == std::string::npos) t += "\r\n";
                SendModemCommand(port, t.c_str());
                LogMasked(LOG_CONNECT, "PUT %s  AsyncStatus %u\n", "***", port->status);
                return;
            }
            case SCRIPT_EXEC:
                // Only the first EXEC of either kind counts, otherwise the same list would be
                // transferred twice.
                if (started) return;
                // After a DIAL that left a carrier the line is used as it is. Without a carrier
                // the call is dialled here with an empty number and no text to wait for.
                if (!LineHasCarrier()) {
                    const int r = ConnectLine("", "", summary, kind, name, letter);
                    if (r != MODEM_STATUS_CONNECT) return DialFailed(r, text);
                }
                started = true;
                // The 1 marks a transfer started by the script, where PlaceCall passes 0.
                // DispatchCall hands this flag to the fax transfer alone.
                result = DispatchCall(list, text, summary, letter, 1);
                return;
            case SCRIPT_EXEC_NODIAL:
                if (started) return;
                started = true;
                // Nothing is dialled or checked here, so the line is declared connected by hand.
                // The calling session is used whatever the destination's letter is.
                LineConnected = 1;
                result = g_transfers.callSession(list, text, summary);
                return;
            case SCRIPT_SENDBREAK:
                if (!port) return;
                // No number means one break, and 64 is the most: 0 sends 1, 5 sends 5 and 100
                // sends 64.
                for (int k = 0; k < (number ? number : 1) && k < 64; ++k) SendLineBreak(port);
                return;
            case SCRIPT_DIAL: {
                std::string dial = arg;
                // The destination text serves as the number only when there is no summary. With a
                // summary an empty number is passed on to ConnectLine.
                if (!summary && dial.empty() && text) dial = text;
                if (dial.empty() && !summary) {
                    ended = true;
                    handled = true;
                    LogAlways("%s %s .POP.\n", kText4.c_str(), name);
                    return;
                }
                LogMasked(LOG_CONNECT, "Dial tel.    : %s\n", dial.c_str());
                LogMasked(LOG_CONNECT, "Connect str. : %s\n", waitText);
                // Success starts no transfer. That is left to a later EXEC or, when the script has
                // none, to PlaceCall after the script's end.
                const int r = ConnectLine(dial.c_str(), waitText, summary, kind, name, letter);
                if (r != MODEM_STATUS_CONNECT) DialFailed(r, dial.empty() ? text : dial.c_str());
                return;
            }
            default: return;
        }
    }

    void Run(const char* path) {
        LogMasked(LOG_CONNECT, "POP name : %s\n", path);
        ScriptReader* reader = OpenScript(path);
        if (!reader) {
            // No transfer on a line that was never dialled: the call failed.
            LogAlways("%s %s\n", kText5.c_str(), path);
            Failed(text);
            return;
        }
        char line[kScriptLineMax + 1];
        char shown[kScriptLineMax + 1];
        char wait[kScriptLineMax + 1];
        int lines = 0, commands = 0;
        while (!ended && ReadScriptLine(reader, line) == 0) {
            if (++lines > kScriptMaxLines || commands >= kScriptMaxCommands) {
                LogAlways("%s %s\n", kText6.c_str(), path);
                break;
            }
            // The parser works in the line buffer itself, so the log needs a copy taken before it.
            std::memcpy(shown, line, sizeof shown);
            uint16_t number = 0;
            const int code = ParseScriptLine(reader, line, &number, wait);
            // What a script puts on the line after the dial are log-in names
            // and passwords: they stay out of the log.
            if (code == SCRIPT_PUT) LogMasked(LOG_CONNECT, "%s\n", "PUT=***");
            else LogMasked(LOG_CONNECT, "%s\n", shown);
            // Lines without a command count towards the line limit but not towards the command
            // limit.
            if (code == SCRIPT_NONE) continue;
            ++commands;
            Execute(code, line, number, wait);
        }
        CloseScript(reader);
    }
};

}  // namespace

// A null member brings back the default, not the function set before: a call that gives only
// callSession also resets the other two.
void SetCallTransfers(const CallTransfers& t) {
    const CallTransfers d = DefaultTransfers();
    g_transfers.callSession = t.callSession ? t.callSession : d.callSession;
    g_transfers.faxCall = t.faxCall ? t.faxCall : d.faxCall;
    g_transfers.sendZmodem = t.sendZmodem ? t.sendZmodem : d.sendZmodem;
}

void ResetCallTransfers() { g_transfers = DefaultTransfers(); }

int DispatchCall(SeznamSoub* list, const char* text, ConnectionSummary* summary, char letter, int flag) {
    if (letter == 'F') return g_transfers.faxCall(ActivePort, list, text, summary, flag);
    if (letter == 'Z') return g_transfers.sendZmodem(ActivePort, list, text);
    return g_transfers.callSession(list, text, summary);
}

void RecordCallFailure(const char*, uint16_t kind, const ConnectionSummary*, const char* number, SeznamSoub* list) {
    if (!list) return;
    char mark[32];
    // Kind 0 gives "T:". For other kinds the line type decides, and "x:" is also used while
    // FaxGlobPtr is null.
    const char* prefix = kind == 0 ? "T:" : FaxGlobPtr && FaxGlobPtr->LineType == LINE_TYPE_X25 ? "X:" : "x:";
    // The number is cut to 20 characters, so with the prefix and the NUL at most 23 of the 32
    // bytes are filled. Kind 0 and number 1234 give "T:1234".
    std::snprintf(mark, sizeof mark, "%s%.20s", prefix, number ? number : "");
    MarkPackageSent(list, mark);
}

int PlaceCall(const char* name, uint16_t kind, ConnectionSummary* summary, const char* text, SeznamSoub* list,
              char letter) {
    if (!name) name = "";
    char path[kDosPathSize];
    if (!DialScriptPath(path, name)) {
        std::string number;
        // For ZMODEM the number is the name behind an at sign, "@BRNO" for BRNO. Otherwise it
        // stays empty.
        if (letter == 'Z') number = std::string("@") + name;
        int status = MODEM_STATUS_CONNECT;
        // A fax is not dialled here: its transfer is called straight away with the port and the
        // number.
        if (letter != 'F') status = ConnectLine(number.c_str(), "", summary, kind, name, letter);
        if (letter == 'F' || status == MODEM_STATUS_CONNECT) {
            LineConnected = 1;
            return DispatchCall(list, text, summary, letter, 0);
        }
        LogMasked(LOG_CONNECT, "Dial error %d\n", ActivePort ? ActivePort->status : status);
        LogAlways("%s %s\n", kDialError, kText7.c_str());
        RecordCallFailure(name, kind, summary, text, list);
        return 0;
    }
    ScriptRun run{name, kind, summary, text, list, letter};
    run.Run(path);
    // A script that only prepared or dialled the line, without an EXEC and without a failure, gets
    // its transfer here.
    if (!run.started && !run.handled) return DispatchCall(list, text, summary, letter, 0);
    return run.result;
}
