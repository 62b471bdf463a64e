/*
 * Sets up one outgoing call on the active line and leaves the result in the port's status.
 * ConnectLine fixes the mode and fills a CallSetUp, whose Run loop makes an attempt whenever the
 * attempt timer has expired, collects the answer byte by byte and passes finished lines to
 * Examine. Examine ends the set-up or expires the timer to bring on the next attempt. Addresses
 * come from the caller or from SelectCallAddress, which steps a dial index that outlives the call,
 * so that successive attempts move through the entries. A TCP/IP connection is settled in a single
 * attempt, without answer lines.
 */
#include "gateway/dial/connect_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/line/active_line.h"
#include "gateway/line/line_io.h"
#include "gateway/line/line_socket.h"
#include "gateway/line/line_wait.h"
#include "gateway/main/fax_glob.h"
#include "gateway/main/log_banner.h"
#include "gateway/main/status_record.h"
#include "gateway/modem/modem_command.h"
#include "gateway/queue/dial_lookup.h"
#include "gateway/queue/output_queue.h"
#include "gateway/service/gateway_service.h"
#include "store/util/log.h"
#include "store/util/win_text.h"
#include "store/util/timer.h"

// The flag of the export ReDial (declared with the gateway's control state
// too) lives with its only reader.
std::atomic<int32_t> RedialFlag{0};

namespace {

// Log texts in the gateway's Windows code page.
constexpr WinText kText1("Spojeno na čísle :");
constexpr WinText kText2("Číslo obsahuje nepřípustné znaky, volba odmítnuta :");
constexpr WinText kText3("Seznam PAD je prázdný, přihlášení k PAD neproběhlo.");
constexpr WinText kText4("PAD aktivní.");
constexpr WinText kText5("PAD neposlal výzvu");
constexpr WinText kText6("Přerušeno operátorem.");

const char* const kConnectedAt = kText1.c_str();
// Awaited in this order by PadLogIn: before the NUI is sent, before the password is sent, and
// after the password.
const char* const kPadPrompts[3] = {"TEL:", "XXXXXX", "active"};
constexpr uint32_t kPadPromptMs = 5000;
constexpr uint32_t kRingWaitMs = 5000;

// The result buffer of SelectCallAddress. The next call overwrites it, so a caller that needs the
// text longer must copy it, as CallSetUp::Address does.
char g_address[256];
// Stands in when the queue has no current destination; being static, it lets the stepping through
// the entries go on from one call to the next.
uint8_t g_ownDialIndex = 0;

// Pad records come from malloc, so the holder must release them with free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using PadHolder = std::unique_ptr<PadRecord, FreeDeleter>;

// Changes only a to z; bytes above ASCII in the Windows code page stay as they are.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

bool Contains(const std::string& line, const char* what) { return line.find(what) != std::string::npos; }

const char* Entry(const ConnectionSummary* s, int type, int i) {
    if (type == CONNECT_X28) return s->IsdnEntries[i];
    return s->CallEntries + static_cast<size_t>(i) * kSummaryPhoneEntrySize;
}

// The slots have a fixed size and may be filled to the last byte without a terminator, hence
// strnlen with the slot size of the type.
size_t EntryLength(const ConnectionSummary* s, int type, int i) {
    const size_t size = type == CONNECT_X28 ? sizeof s->IsdnEntries[0] : kSummaryPhoneEntrySize;
    return strnlen(Entry(s, type, i), size);
}

void Status(uint8_t state, const char* office, const char* fileName, int32_t itemSeconds = 0) {
    UpdateStatusRecord(StatusRecordPtr, state, 0, 0, 0, 0, itemSeconds, nullptr, office, fileName, 0, 0, 0);
}

// Only reports and sets the status; the caller must also set stop, or Run would go on with further
// attempts.
void RefuseNumber(PortRecord* port, const char* number) {
    char shown[96];
    PrintableCopy(shown, sizeof shown, number);
    LogAlways("%s %s\n", kText2.c_str(), shown);
    port->status = MODEM_STATUS_NO_CARRIER;
}

// The call set-up of one ConnectLine.
struct CallSetUp {
    PortRecord* port = nullptr;
    std::string number;       // as given
    std::string waitText;     // upper case
    const ConnectionSummary* summary = nullptr;
    int mode = 0;             // 0, 1, 2, 4, 6 or another type
    // Differs from mode only for a PAD: it is reached through the modem, so the modem's answers
    // are read as for a telephone call.
    int kind = 0;             // the type the answers are read for (mode 4: 0)
    const char* destination = nullptr;
    // Runs until the next attempt is due. Starting it with 0 expires it, which is how an answer
    // such as BUSY brings on the next attempt at once.
    Timer attempt{};
    int attempts = 0;
    bool stop = false, connected = false;
    std::string line;         // the answer being collected
    std::string used;         // the number or address of the last attempt
    std::string sentSelection;
    PadHolder pad;

    // Without a given number each call may step the dial index, so it is called once per attempt.
    // The pad holder then takes over the PAD entry and frees that of the attempt before.
    std::string Address() {
        if (!number.empty()) return number;
        PadRecord* entry = nullptr;
        std::string a = SelectCallAddress(summary, CurrentDialIndex(), mode, &entry);
        pad.reset(entry);
        return a;
    }

    void Attempt() {
        switch (mode) {
            case CONNECT_TELEPHONE:
            case CONNECT_PAD: return DialTelephone();
            case CONNECT_ADDRESS: {
                used = Address();
                if (!LineAddressSafe(used.c_str())) {
                    RefuseNumber(port, used.c_str());
                    stop = true;
                    return;
                }
                Status(STATUS_DIALLING, nullptr, used.c_str());
                PurgeLineOutput(port);
                uint16_t written = 0;
                // The address may be empty, as SelectCallAddress has no entries for this type;
                // then nothing is written and only the answers are read.
                if (!used.empty()) WriteLineBlock(port, used.data(), static_cast<uint16_t>(used.size()), &written);
                return;
            }
            case CONNECT_X28: {
                std::string a = Address();
                std::string x25 = SpravneCisloText(a.c_str(), 2);
                if (!DialStringSafe(x25.c_str())) {
                    RefuseNumber(port, x25.c_str());
                    stop = true;
                    return;
                }
                SleepMs(5000);
                // Added after the check of the number, so the check sees the bare selection
                // without this prefix.
                if (summary && summary->ReverseCharge) x25 = "R " + x25;
                used = x25;
                Status(STATUS_DIALLING, nullptr, x25.c_str());
                // Kept without the CR and in upper case, the form in which Examine compares a line
                // to recognise the echo.
                sentSelection = Upper(x25 + "PMAILZEQ.X25");
                SendModemCommand(port, (x25 + "PMAILZEQ.X25\r").c_str());
                return;
            }
            case CONNECT_TCPIP: {
                std::string a = number.empty() ? SelectCallAddress(summary, CurrentDialIndex(), 6, nullptr) : number;
                while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.erase(0, 1);
                while (!a.empty() && (a.back() == ' ' || a.back() == '\t')) a.pop_back();
                used = a;
                // There is only one attempt: whether ConnectTcp succeeds or not, Run leaves its
                // loop after it.
                stop = true;
                if (!LineAddressSafe(a.c_str())) {
                    RefuseNumber(port, a.c_str());
                    return;
                }
                LogMasked(LOG_CONNECT, "ConnectTCPIP %s\n", a.c_str());
                Status(STATUS_DIALLING, nullptr, a.c_str());
                port->socket = ConnectTcp(a.c_str(), kDefaultTcpPort);
                connected = port->socket > 0;
                if (connected) {
                    // Nothing of an earlier connection stays in the buffer.
                    port->buffered = 0;
                    // The read position goes back to the start together with the zero count, so
                    // reading begins with the first byte of the new connection.
                    port->readPos = port->buffer;
                    port->peerClosed = 0;
                }
                return;
            }
            default: return;   // nothing to send: the attempts run out
        }
    }

    void DialTelephone() {
        // The first attempt dials straight away; each later one first listens up to 5 seconds
        // (kRingWaitMs) for a RING. If one is seen, the set-up stops with the ring status and
        // nothing is dialled.
        if (attempts > 0) {
            // An incoming call takes precedence over the next attempt.
            WriteLineByte(port, '\r');
            FlushLineInput(port);
            const int r = WaitForLineText(port, "RING", kRingWaitMs);
            if (r == 0 || LineHasRing() || port->status == LINE_INTERRUPTED) {
                port->status = MODEM_STATUS_RING;
                stop = true;
                return;
            }
            // The wait without a RING may leave its own status behind. Run reads bytes only while
            // the status is 0, so it has to be cleared.
            port->status = 0;
        }
        const std::string a = Address();
        used = SpravneCisloText(a.c_str(), 0);
        if (!DialStringSafe(used.c_str())) {
            RefuseNumber(port, used.c_str());
            stop = true;
            return;
        }
        Status(STATUS_DIALLING, nullptr, used.c_str());
        PurgeLineOutput(port);
        // The configured dial command wins over "ATDT". With an empty number neither is used: the
        // modem gets "ATX1D " without digits.
        const char* dial = FaxGlobPtr && FaxGlobPtr->DialCommand[0] ? FaxGlobPtr->DialCommand : "ATDT";
        const std::string command = used.empty() ? std::string("ATX1D \r") : std::string(dial) + used + "\r";
        SendModemCommand(port, command.c_str());
        port->status = 0;
    }

    // The PAD's log-in after its modem answered.  The NUI and the password
    // go only to a PAD that asked for them.
    bool PadLogIn() {
        // Only the list lookup in Address fills pad, so it is empty when the list gave no entry
        // and also when the caller passed a number with the PAD type.
        if (!pad) {
            LogAlways("%s\n", kText3.c_str());
            return false;
        }
        char nui[17], password[7];
        PadText(nui, pad->Nui, sizeof pad->Nui);
        PadText(password, pad->Password, sizeof pad->Password);
        // Both guards live until the function returns and so cover both SendModemCommand calls
        // that carry the NUI or the password.
        ModemSecretGuard hidePassword(password);
        ModemSecretGuard hideNui(nui);
        if (WaitForLineText(port, kPadPrompts[0], kPadPromptMs) != 0) return PadSilent(kPadPrompts[0]);
        char text[64];
        std::snprintf(text, sizeof text, "%s %s\r", "NUI", nui);
        SendModemCommand(port, text);
        if (WaitForLineText(port, kPadPrompts[1], kPadPromptMs) != 0) return PadSilent(kPadPrompts[1]);
        std::snprintf(text, sizeof text, "%s\r", password);
        SendModemCommand(port, text);
        if (WaitForLineText(port, kPadPrompts[2], kPadPromptMs) != 0) return PadSilent(kPadPrompts[2]);
        port->status = 0;
        LogAlways("%s\n", kText4.c_str());
        return true;
    }

    // Drops the call to a PAD that failed to prompt. The status goes back to 0 so that Run can
    // continue, and the false result lets Examine expire the timer for the next PAD.
    bool PadSilent(const char* prompt) {
        LogAlways("%s %s\n", kText5.c_str(), prompt);
        port->status = 0;
        HangUp(port, 1);
        FlushLineInput(port);
        return false;
    }

    void Connected(const std::string& raw, const char* form) {
        LogAlways(form, kConnectedAt, used.c_str());
        LogAlways("%s\n", raw.c_str());
    }

    // Judges one finished answer line. A wait text, if given, decides alone for the address and
    // X.28 kinds. For the telephone kind the modem's failure answers still count, but CONN or COM
    // no longer means connected.
    void Examine(const std::string& raw) {
        const std::string up = Upper(raw);
        if (!waitText.empty()) {
            if (Contains(up, waitText.c_str())) {
                LogMasked(LOG_LINE, "WaitString nalezen.\n");
                Connected(raw, " %s %s\n");
                StartTimer(&attempt, 0);
                connected = true;
            }
            if (kind != CONNECT_TELEPHONE) return;
        }
        switch (kind) {
            case CONNECT_TELEPHONE:
                // The status stays 0 here, which is how ConnectLine comes to return 0 for a
                // missing dial tone. The modem's failure words are looked for in the raw line and
                // so must be in upper case.
                if (Contains(raw, "NO DIAL")) {
                    stop = true;
                } else if (raw == "RING") {
                    port->status = MODEM_STATUS_RING;
                    stop = true;
                } else if (Contains(raw, "BUSY")) {
                    // Run has already counted the attempt being answered, so the message appears
                    // only from the fourth attempt on. The expired timer then makes Run either
                    // dial again or, with 4 attempts used, give up with no carrier.
                    if (attempts > 3) LogAlways("%s\n", StatusText(26));
                    StartTimer(&attempt, 0);
                } else if (Contains(raw, "NO CAR")) {
                    StartTimer(&attempt, 0);
                } else if (waitText.empty() && !connected && (Contains(up, "CONN") || Contains(up, "COM"))) {
                    Connected(raw, " %s  %s\n");
                    if (mode == CONNECT_PAD) {
                        // The modem connection alone is not enough for a PAD: only a finished
                        // log-in counts as connected. After a failed one, the next attempt fetches
                        // the entry to which GetPadEntry moved the index.
                        if (!PadLogIn()) {
                            StartTimer(&attempt, 0);   // the next PAD at once
                            return;
                        }
                        attempts = 0;
                        StartTimer(&attempt, 0);
                    }
                    connected = true;
                }
                return;
            case CONNECT_ADDRESS:
                if (Contains(up, "CONN") || Contains(up, "COM")) {
                    Connected(raw, " %s %s\n");
                    StartTimer(&attempt, 0);
                    connected = true;
                }
                return;
            case CONNECT_X28:
                // The PAD's echo of our own selection is not its answer.
                if (!sentSelection.empty() && Contains(up, sentSelection.c_str())) return;
                if (Contains(up, "COM") || (Contains(up, "MAILZEQ") && Contains(up, "PMAILZEQ"))) {
                    FlushLineInput(port);
                    connected = true;
                } else if (Contains(up, "CLR ")) {
                    StartTimer(&attempt, 0);
                }
                return;
            default: return;
        }
    }

    // Takes one byte. CR finishes a line and LF empties it, so for CR LF "CONNECT" CR LF the first
    // pair yields nothing and "CONNECT" is examined at the second CR.
    void TakeByte() {
        uint8_t c = 0;
        Readline(port, &c);
        if (port->status != 0) return;
        if (c == '\r') {
            if (!line.empty()) {
                LogMasked(LOG_LINE, "%s\n", line.c_str());
                Examine(line);
            }
            line.clear();
        } else if (c == '\n') {
            // A line is examined only at a CR; text ended by a bare LF is dropped.
            line.clear();
        } else if (line.size() <= kAnswerLineMax) {
            line += static_cast<char>(c);
        } else {
            // The line takes up to 99 characters (kAnswerLineMax + 1). The next byte discards them
            // all, itself included, and collecting starts anew.
            line.clear();
        }
    }

    // Each pass checks the operator's break first, then the timer, then takes at most one byte or
    // waits for input. That keeps the break, the status display and ReDial responsive while an
    // answer is coming in.
    void Run() {
        while (!connected && !stop) {
            if (BreakFlag.load()) {
                LogAlways("%s\n", kText6.c_str());
                LineConnected = 1;
                // Cleared as it is consumed; otherwise the next call would be interrupted at once.
                BreakFlag = 0;
                port->status = LINE_INTERRUPTED;
                stop = true;
                if (mode == CONNECT_TELEPHONE || mode == CONNECT_PAD || mode == CONNECT_ADDRESS) {
                    WriteLineByte(port, '\r');
                    SleepMs(1000);
                    FlushLineInput(port);
                    // Set a second time because the line calls just above may have changed the
                    // status, which is what ConnectLine returns.
                    port->status = LINE_INTERRUPTED;
                }
                break;
            }
            if (TimerExpired(&attempt)) {
                // The timer starts expired, so the first pass dials. With no answers at all, 4
                // attempts of 110 seconds each run out after about 440 seconds, and the fifth
                // expiry ends with no carrier.
                if (attempts < kConnectAttempts) {
                    Attempt();
                    StartTimer(&attempt, kAttemptSeconds);
                    ++attempts;
                } else {
                    port->status = MODEM_STATUS_NO_CARRIER;
                    stop = true;
                }
            }
            // A status other than 0 keeps bytes from being read until an attempt resets it; the
            // bounded wait keeps the loop from spinning meanwhile.
            if (!stop && !connected && port->status == 0 && LineDataAvailable(port)) TakeByte();
            else if (!stop && !connected) WaitForInput(LineWaitHandle(port), 1000);
            UpdateStatusRecord(StatusRecordPtr, STATUS_LEAVE, 0, 0, 0, 0, RemainingSeconds(&attempt), nullptr,
                               nullptr, nullptr, 0, 0, 0);
            if (RedialFlag.load()) {
                // Gives the current attempt back, so that ReDial does not use one up: after the
                // second attempt the count goes from 2 to 1, and the repeated attempt makes it 2
                // again.
                if (attempts > 0) --attempts;
                StartTimer(&attempt, 0);
                RedialFlag = 0;
            }
        }
        // Overrides whatever status the last read or flush left; without a connection the status
        // stays as the reason for stopping.
        if (connected) port->status = MODEM_STATUS_CONNECT;
        if (connected) Status(STATUS_CONNECTING, nullptr, nullptr);
        else Status(STATUS_IDLE, nullptr, "");
    }
};

}  // namespace

// Points into the queue's own destination where there is one, so a step made by SelectCallAddress
// stays with that destination for its later calls. The pointer must not be kept beyond the
// destination's life.
uint8_t* CurrentDialIndex() {
    if (GatewayQueue && GatewayQueue->Destinations && GatewayQueue->Current >= 0) {
        auto* d = static_cast<QueueDestination*>(CollAt(GatewayQueue->Destinations, GatewayQueue->Current));
        if (d) return &d->DialIndex;
    }
    return &g_ownDialIndex;
}

// Counts the filled slots for telephone and X.28, and gives 1 or 0 for TCP/IP depending on whether
// a host is present. For the other types, and without a summary, it is 0.
int CountCallAddresses(const ConnectionSummary* summary, int type) {
    if (!summary) return 0;
    if (type == CONNECT_TELEPHONE || type == CONNECT_X28) {
        int n = 0;
        for (int i = 0; i < static_cast<int>(kConnectionEntries); ++i)
            if (EntryLength(summary, type, i) > 0) ++n;
        return n;
    }
    if (type == CONNECT_TCPIP) return summary->CallEntries[0] ? 1 : 0;
    return 0;
}

const char* SelectCallAddress(const ConnectionSummary* summary, uint8_t* dialIndex, int type, PadRecord** pad) {
    // Emptied first, so a type without an address, a missing summary or an empty PAD list gives ""
    // and not the text of an earlier call.
    g_address[0] = 0;
    if (pad) *pad = nullptr;
    const unsigned own = FaxGlobPtr ? FaxGlobPtr->MyPhoneNumOffset : 0;
    // A MyPhoneNumOffset from 1 to kConnectionEntries pins the choice: 3 selects index 2 at each
    // attempt, for a PAD as well. With 0 or a larger value the entries are taken in turn.
    if (own == 0 || own > kConnectionEntries) {
        // PADs are left out here because GetPadEntry wraps and advances the index itself; stepping
        // it here too would skip entries.
        if (type != CONNECT_PAD && summary && CountCallAddresses(summary, type) > 0 &&
            (type == CONNECT_TELEPHONE || type == CONNECT_X28)) {
            // The next entry that holds a number, after the one used last.
            int i = *dialIndex < kConnectionEntries ? *dialIndex : -1;
            // The count above guarantees a filled slot, and the starting slot is looked at last,
            // so a single number is found again each time. An index outside the table starts the
            // search at slot 0.
            for (int k = 0; k < static_cast<int>(kConnectionEntries); ++k) {
                i = (i + 1) % static_cast<int>(kConnectionEntries);
                if (EntryLength(summary, type, i) > 0) break;
            }
            *dialIndex = static_cast<uint8_t>(i);
        } else if (type != CONNECT_PAD && *dialIndex >= kConnectionEntries) {
            *dialIndex = 0;
        }
    } else {
        *dialIndex = static_cast<uint8_t>(own - 1);
    }
    switch (type) {
        case CONNECT_TELEPHONE:
        case CONNECT_X28:
            if (summary && *dialIndex < kConnectionEntries) {
                const size_t n = EntryLength(summary, type, *dialIndex);
                std::memcpy(g_address, Entry(summary, type, *dialIndex), n);
                g_address[n] = 0;
            }
            break;
        case CONNECT_PAD: {
            // GetPadEntry returns a heap copy: it passes to the caller through pad, or is freed
            // below when the caller did not ask for it.
            PadRecord* entry = GetPadEntry(dialIndex);
            if (entry) PadText(g_address, entry->Telephone, sizeof entry->Telephone);
            if (pad) *pad = entry;
            else std::free(entry);
            break;
        }
        case CONNECT_TCPIP:
            if (summary) {
                const size_t h = strnlen(summary->CallEntries, kSummaryTcpHostSize - 1);
                const size_t p = strnlen(summary->CallEntries + kSummaryTcpPortOffset, kSummaryTcpPortSize - 1);
                // Host "mail" with port "25" gives "mail:25". Without a port only the host is
                // returned, and the port is left to the default that ConnectLine's TCP/IP attempt
                // passes along.
                if (p) {
                    std::snprintf(g_address, sizeof g_address, "%.*s:%.*s", static_cast<int>(h),
                                  summary->CallEntries, static_cast<int>(p),
                                  summary->CallEntries + kSummaryTcpPortOffset);
                } else {
                    std::snprintf(g_address, sizeof g_address, "%.*s", static_cast<int>(h), summary->CallEntries);
                }
            }
            break;
        default: break;
    }
    return g_address;
}

// Needs an active port and either a number or a summary; otherwise it returns 0 without touching
// the line.
int ConnectLine(const char* number, const char* waitText, const ConnectionSummary* summary, uint16_t type,
                const char* destination, char letter) {
    PortRecord* port = ActivePort;
    if (!port) return 0;
    port->status = 0;
    const bool noNumber = !number || !*number;
    if (noNumber && !summary) return 0;
    CallSetUp call;
    call.port = port;
    call.number = noNumber ? "" : number;
    call.waitText = Upper(waitText ? waitText : "");
    call.summary = summary;
    call.destination = destination;
    StartTimer(&call.attempt, 0);
    // Cleared before the loop, so a ReDial requested before this call does not affect it.
    RedialFlag = 0;
    // The letter '8' turns a call without a number into a PAD call whatever the type says.
    // Otherwise only the low byte counts: 0x0106 gives 6, TCP/IP.
    call.mode = letter == '8' && noNumber ? CONNECT_PAD : (type & 0xFF);
    call.kind = call.mode == CONNECT_PAD ? CONNECT_TELEPHONE : call.mode;
    Status(STATUS_DIALLING, destination ? destination : "", noNumber ? "" : number);
    call.Run();
    return port->status;
}
