/*
 * Sends a fax job through a modem as a state machine: each call of Run reads what the modem
 * answered, does one step for the current state and returns a code for the state it leaves behind.
 * Class 1 jobs take their handshake steps from ClassOneStep, class 2 and 2.0 (faxClass 3) jobs
 * from ClassTwoStep, while initialising, dialling, page data and the end of the job are shared in
 * Run. The steps communicate through state, mainTimer, replyBuffer with lineReady, and morePages.
 * PreparePage must have run before a page is streamed, as it opens the file and sets the page
 * length and resolution. Where the next file comes from is left to NextSource and IsNextPage,
 * which FileListFaxSender answers from a list of names.
 */
#include "gateway/fax/fax_sender.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/fax/fax_reports.h"
#include "gateway/line/comm_port.h"
#include "gateway/line/line_io.h"
#include "gateway/main/fax_glob.h"
#include "gateway/modem/modem_command.h"
#include "platform/clock.h"
#include "store/util/log.h"

namespace {

constexpr uint8_t DLE = 0x10;
constexpr uint8_t ETX = 0x03;
// The longest wait, in milliseconds, given to WriteLineAll for one block of page data. A block not
// taken in that time fails the job.
constexpr uint32_t kPageDataWaitMs = 30000;

}  // namespace

// Accepts digits and the listed dial modifiers, and stops at the first other character, so "0W123"
// passes and "123;+F" fails at the semicolon. An empty string passes; TF_DIAL handles it as a call
// without a number. The loop ends before the terminating zero, which strchr would otherwise find
// in the list.
bool IsSafeDialString(const char* text) {
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (std::isdigit(static_cast<unsigned char>(c))) continue;
        if (std::strchr("*#,WwPpTt!@ -", c)) continue;
        return false;
    }
    return true;
}

// A null number becomes an empty dialText, which later selects dialling without a number, and a
// number too long for the buffer is cut. initRetries is zeroed here and not in TF_START, so one
// allowance of retries covers all initialising of the job, that before a redial included.
FaxSender::FaxSender(PortRecord* linePort, uint16_t cls, const char* number) : FaxBase(linePort, cls, 0) {
    FlowOff();
    StartTimerMs(&statusTimer, 500);
    StartTimer(&mainTimer, 60);
    initRetries = 0;
    displayState = 27;
    dataCount = 0;
    std::snprintf(dialText, sizeof dialText, "%s", number ? number : "");
    finalFrame = 0;
    frameCount = 0;
}

FaxSender::~FaxSender() { FlowOff(); }

// Falls back to the default settings while no global settings are installed, so callers can use
// the reference without a null check.
const FaxGlob& FaxSender::Glob() const { return FaxGlobPtr ? *FaxGlobPtr : kFaxGlobDefaults; }

// Only the low four bits of FaxFlow are handed to the driver. Flow control is off while commands
// and frames are exchanged and is switched on by FlowOnTransmit once the modem has answered
// CONNECT for a data phase.
void FaxSender::FlowOff() {
    if (port && port->driver) SetFlowControl(port->driver, 0, 0, static_cast<int>(Glob().FaxFlow & 0x0F));
}

void FaxSender::FlowOnTransmit() {
    if (port && port->driver) SetFlowControl(port->driver, 1, 1, static_cast<int>(Glob().FaxFlow & 0x0F));
}

// The pauses of T.30 timing run on the injectable clock.
void FaxSender::WaitMs(uint32_t ms) { plat::SleepMs(ms); }

void FaxSender::WriteBytes(std::initializer_list<uint8_t> bytes) {
    // The marks that end page data must reach the modem even when the line's
    // queue is full of page data.
    WriteLineAll(bytes.begin(), static_cast<uint32_t>(bytes.size()), 10000);
}

// Compares only as many characters as text has, so "NO CARR" matches "NO CARRIER" and "+FCO"
// matches both "+FCO" and "+FCON". The order of tests matters wherever one text is the beginning
// of another.
bool FaxSender::Begins(const char* text) const {
    return std::strncmp(reinterpret_cast<const char*>(replyBuffer), text, std::strlen(text)) == 0;
}

// Run passes in the state reached after the step, so the result tells what the next call will do.
// A TF_START that succeeds, for example, gives TF_STEP_WAITING because the state is by then
// TF_INIT.
int FaxSender::StepResult(uint32_t s) {
    switch (s) {
        case TF_DONE: return TF_STEP_SENT;
        case TF_FAILED: return TF_STEP_FAILED;
        case TF_WAIT_XON: case TF_PRE_CONNECT: case TF_SEND_PAGE: case TF_DRAIN: case TF_SEND_EOP:
        case TF2_NEXT_PAGE:
            return TF_STEP_PAGE_DATA;
        case TF_START: case TF_DIAL: case TF_REDIAL: case TF1_PREPARE_EOP: case TF_CLOSE:
        case TF_COMPLETE_OK: case TF_ABORT:
            return TF_STEP_DONE;
        default:
            return TF_STEP_WAITING;
    }
}

namespace {

// How Run treats a state before its step. A needs a line from the modem and normally fails on
// timeout; B also needs a line but starts the initialising again on timeout; C runs without
// reading the modem; None is a finished job.
enum class Group { A, B, C, None };

Group GroupOf(uint32_t s) {
    switch (s) {
        case TF_START: case TF_INIT: case TF_DIAL: case TF_REDIAL: case TF_REDIAL_WAIT: case TF_WAIT_XON:
        case TF_PRE_CONNECT: case TF_SEND_PAGE: case TF_DRAIN: case TF1_PREPARE_EOP: case TF_SEND_EOP:
        case TF2_NEXT_PAGE: case TF_CLOSE: case TF_COMPLETE_OK: case TF_ABORT:
            return Group::C;
        case TF2_INIT1: case TF2_INIT2: case TF2_INIT3: case TF2_INIT4:
            return Group::B;
        case TF_FAILED: case TF_DONE:
            return Group::None;
        // A state not listed above counts as one that waits for a reply. A new state that must run
        // without one has to be added to group C, or its step would not run until a line arrives.
        default:
            return Group::A;
    }
}

}  // namespace

// Counts a failed call and either waits for another or gives up: with a number, the first and
// second failures lead to TF_REDIAL_WAIT and the third to TF_ABORT. The redial sets only the fax
// class again and joins at TF2_INIT4, so the identifier and resolution commands are not repeated.
void FaxSender::RedialRule() {
    statusChanged = 1;
    dialAttempts++;
    // Three failed attempts end the job (an empty number counts as three).
    if (dialAttempts >= 3) {
        displayState = 17;
        SetState(TF_ABORT);
        return;
    }
    StartTimer(&mainTimer, Glob().ReDialWait);
    SetState(TF_REDIAL_WAIT);
}

// Answers a wrong reply during initialising by starting again from TF_INIT. With initRetries at 0,
// 1 and 2 it retries, so the fourth wrong reply aborts. The counter is shared with the timeouts in
// Run, which give up sooner, at the third.
void FaxSender::InitFailRule() {
    if (initRetries > 2) {
        LogMasked(LOG_FAX, "Timeout\n");
        displayState = 28;
        SetState(TF_ABORT);
        return;
    }
    initRetries++;
    SetState(TF_INIT);
    StartTimer(&mainTimer, 10);
}

// Only records the failure. The file is closed and the job updated by the TF_ABORT step, which
// runs in this call of Run or the next, depending on where the failure was found.
void FaxSender::AbortJob() {
    displayState = 17;
    SetState(TF_ABORT);
}

// Collects bytes in replyBuffer until one usable line is complete, then sets lineReady and
// returns, leaving further bytes for the next call. An unfinished line and a pending DLE survive
// between calls. The finished line stays in the buffer for the step to test, and new bytes are
// appended to it until the buffer is cleared.
void FaxSender::ReadModemInput() {
    lineReady = 0;
    int waiting = LineInputCount(port);
    for (int i = 0; i < waiting; i++) {
        uint8_t b;
        if (Readline(port, &b) != 0) break;
        // HDLC frames: DLE ETX ends one, DLE DLE is a DLE of the frame.
        if (dlePending_) {
            dlePending_ = false;
            if (b == ETX) {
                uint32_t retrain = 0;
                uint16_t r = ProcessFrame(&retrain, &finalFrame);
                if (r == kFaxGotDcn) {
                    SetState(TF_ABORT);
                    displayState = 17;
                    // DCN means the far end has left. Setting lineReady although no text line came
                    // keeps Run from returning early, so the TF_ABORT step is carried out in the
                    // same call.
                    lineReady = 1;
                    return;
                }
                // An RTN after a page ends the job in the post-page states
                // (a page is never sent again from its middle).
                bool postPage = state >= TF1_PAGE_END && state <= TF1_WAIT_HANG_UP;
                // The range test for postPage relies on the order of the states in their
                // enumeration. Masking with 0xFE ignores the lowest bit of the frame code, so 0x32
                // and 0x33 compare alike.
                if (retrain && !(postPage && (lastFcf & 0xFE) == FCF_RTN)) {
                    // After a step down in speed, the signalling resumes at TF1_TSI_RESPONSE: the
                    // next CONNECT sends the DCS frame with the new settings, without another TSI.
                    // When StepDownSpeed gives false, the job ends.
                    if (StepDownSpeed()) {
                        LogMasked(LOG_FAX, "Retrain needed  %d\n", static_cast<int>(bitRate));
                        StartFrameSend();
                        StartTimer(&mainTimer, 10);
                        SetState(TF1_TSI_RESPONSE);
                    } else {
                        displayState = 17;
                        SetState(TF_ABORT);
                    }
                }
                continue;
            }
            // A DLE followed by anything but ETX or DLE was an ordinary byte, so it is put back
            // before b. For DLE DLE this is skipped and the code below stores b alone: 10 10 gives
            // one 10, while 10 41 gives 10 41.
            if (b != DLE && replyLength < kFaxReplyBufferSize - 1) replyBuffer[replyLength++] = DLE;
        } else if (b == DLE) {
            dlePending_ = true;
            continue;
        }
        if (replyLength < kFaxReplyBufferSize - 1) {
            replyBuffer[replyLength++] = b;
            replyBuffer[replyLength] = 0;
        } else {
            // A text too long for the buffer is dropped together with this byte, and collecting
            // starts afresh. One place is kept free for the terminating zero.
            replyLength = 0;
            replyBuffer[0] = 0;
            continue;
        }
        // A line ends at CR LF. Leading line feeds and the two end characters are cut: LF O K CR
        // LF has length 5, start 1 and end 3, which leaves "OK". A CR LF sent ahead of an answer
        // gives an empty line, which is dropped below.
        if (b == 0x0A && replyLength >= 2 && replyBuffer[replyLength - 2] == 0x0D) {
            uint32_t start = 0;
            while (start < replyLength && replyBuffer[start] == 0x0A) start++;
            uint32_t end = replyLength - 2;
            std::memmove(replyBuffer, replyBuffer + start, end > start ? end - start : 0);
            replyLength = end > start ? end - start : 0;
            replyBuffer[replyLength] = 0;
            const char* line = reinterpret_cast<const char*>(replyBuffer);
            // Empty lines, echoes of our own commands and ring reports are not answers. They are
            // discarded and reading goes on, so a step never mistakes an echo for the reply.
            if (replyLength == 0 || std::strncmp(line, "AT", 2) == 0 || std::strncmp(line, "RING", 4) == 0 ||
                std::strstr(line, "AT+")) {
                replyLength = 0;
                replyBuffer[0] = 0;
                continue;
            }
            LogMasked(LOG_FAX, "INP : %s\n", line);
            lineReady = 1;
            return;
        }
    }
}

// An abort request is dealt with first, then reading and timeouts, then the step. In groups A and
// B the call returns early when no line is complete, and a timeout counts only if this call
// brought no line, so a late answer still wins.
int FaxSender::Run(bool abort) {
    // A job already aborting or finished ignores the request, so the end marks are not written
    // twice.
    if (abort && state != TF_ABORT && state != TF_FAILED && state != TF_DONE) {
        // Queued page data is thrown away first; otherwise the end marks would go out only after
        // it. They are still needed, as a modem in its data phase would take the cancel command
        // below for page data.
        if (LineTxUsed(port) > 0) PurgeLineOutput(port);
        WriteBytes({DLE, ETX});
        if (state >= TF_SEND_PAGE && state <= TF1_WAIT_HANG_UP) {
            if (faxClass == 2) WriteBytes({DLE, ETX});
            else if (faxClass == 3) WriteBytes({DLE, 0x2E});
        }
        if (faxClass == 2) SendFaxCommand("AT+FK");
        else if (faxClass == 3) SendFaxCommand("AT+FKS");
        displayState = 17;
        // TF_ABORT belongs to group C, so its step runs further down in this same call and no
        // answer to the cancel command is awaited.
        SetState(TF_ABORT);
    }
    // prepared_ makes this happen once. TF_START sets it as well, so a job that dialled by itself
    // does not open its file a second time when it gets here.
    if (state == TF2_CONNECT && !prepared_) {
        // A job that starts on a call the gateway has already dialled still
        // sends its first page from its page source.
        prepared_ = true;
        pageNumber = 1;
        postPageTries = 1;
        if (PreparePage(true) != 0) AbortJob();
        else std::snprintf(stationId, kFaxStationIdSize, "%s", Glob().FaxID);
    }
    Notify();
    switch (GroupOf(state)) {
        case Group::A:
            ReadModemInput();
            if (TimerExpired(&mainTimer) && !lineReady) {
                // No answer to the post-page message: the character makes a class 1 modem give up
                // listening for a frame, and TF1_PREPARE_EOP then sends the message again, within
                // its limit of tries.
                if (state == TF1_WAIT_MCF) {
                    WriteLineByte(port, 0x20);
                    // TF1_PREPARE_EOP needs no reply from the modem, so the next call of Run
                    // starts the repeat at once.
                    SetState(TF1_PREPARE_EOP);
                } else if (state == TF1_WAIT_HANG_UP) {
                    // The pages are already confirmed in this state, so a missing answer to ATH
                    // does not fail the job. The line is hung up here and the job closes as sent.
                    HangUpFaxLine(port);
                    SetState(TF_CLOSE);
                } else {
                    LogMasked(LOG_FAX, "Timeout\n");
                    displayState = 17;
                    SetState(TF_ABORT);
                }
                return StepResult(state);
            }
            if (!lineReady) return StepResult(state);
            break;
        case Group::B:
            ReadModemInput();
            if (TimerExpired(&mainTimer) && !lineReady) {
                // The first two timeouts start again from TF_INIT and the third aborts.
                // displayState is still 27 while nothing has been dialled, which then gives 28;
                // after a call attempt it has changed, which gives 17.
                if (initRetries > 1) {
                    LogMasked(LOG_FAX, "Timeout\n");
                    displayState = displayState == 27 ? 28 : 17;
                    SetState(TF_ABORT);
                } else {
                    initRetries++;
                    SetState(TF_INIT);
                    StartTimer(&mainTimer, 10);
                }
                return StepResult(state);
            }
            if (!lineReady) return StepResult(state);
            break;
        default:
            break;
    }

    const FaxGlob& glob = Glob();
    char command[160];
    switch (state) {
        case TF_START: {
            hangupCode = 0;
            pageNumber = 1;
            postPageTries = 1;
            dialAttempts = 0;
            prepared_ = true;
            // The page is prepared before the modem is touched: an unreadable file then fails
            // without a call, and resolutionText is ready for the command sent in TF2_INIT2.
            if (PreparePage(true) != 0) {
                AbortJob();
                break;
            }
            std::snprintf(stationId, kFaxStationIdSize, "%s", glob.FaxID);
            displayState = 27;
            SetState(TF_INIT);
            break;
        }
        case TF_INIT:
            LogMasked(LOG_FAX, "tfInit\n");
            // Class 1 goes straight to the last initialising state, because identifier and
            // resolution are not modem settings there but travel in frames this sender transmits
            // itself.
            if (faxClass == 1) {
                QueryModulations(true);
                SendFaxCommand("AT+FCLASS=1");
                SetState(TF2_INIT4);
            } else {
                SendFaxCommand(faxClass == 2 ? "AT+FCLASS=2" : "AT+FCLASS=2.0");
                SetState(TF2_INIT1);
            }
            break;
        case TF2_INIT1:
            if (Begins("OK")) {
                // Page data must reach the modem faster than it goes out on the phone line, so a
                // slower port is raised to 19200. A faster setting is left as it is.
                if (port->speed < 19200) SetLineParams(port, 19200, 0, 8, 1);
                std::snprintf(command, sizeof command, "%s\"%s\"", faxClass == 2 ? "AT+FLID=" : "AT+FLI=", glob.FaxID);
                SendFaxCommand(command);
                SetState(TF2_INIT2);
            } else {
                InitFailRule();
            }
            break;
        case TF2_INIT2:
            LogMasked(LOG_FAX, "tf2Init2\n");
            if (Begins("OK")) {
                // The bit order given to the modem here is the same phaseCBitOrder from which
                // WritePageBytes decides whether to reverse bytes. Both must use one value, or the
                // page arrives with its bits swapped within each byte.
                if (faxClass == 2) {
                    std::snprintf(command, sizeof command, "AT+FBOR=%d;+FDIS=%s", phaseCBitOrder, resolutionText);
                } else {
                    std::snprintf(command, sizeof command, "AT&D2%s+FBO=%d;+FIS=%s",
                                  (glob.FaxFlow & FAX_FLOW_HTX) ? "+FLO=2;" : "", phaseCBitOrder, resolutionText);
                }
                SendFaxCommand(command);
                SetState(TF2_INIT3);
            } else {
                InitFailRule();
            }
            break;
        case TF2_INIT3:
            LogMasked(LOG_FAX, "tf2Init3\n");
            if (Begins("OK")) {
                if (faxClass == 2) {
                    ResetReply();
                    SetState(TF_DIAL);
                } else {
                    // Class 2.0 modems report the negotiation only on request. This turns on the
                    // reports that TF2_GET_PARAMS reads, such as "+FCI" and "+FCS".
                    SendFaxCommand("AT+FNR=1,1,1,0");
                    SetState(TF2_INIT4);
                }
            } else {
                InitFailRule();
            }
            break;
        case TF2_INIT4:
            LogMasked(LOG_FAX, "tf2Init4\n");
            if (Begins("OK")) {
                ResetReply();
                SetState(TF_DIAL);
            } else {
                InitFailRule();
            }
            break;
        case TF_DIAL:
            LogMasked(LOG_FAX, "tfDial\n");
            if (dialText[0] && !IsSafeDialString(dialText)) {
                // A number must not carry modem commands of its own.
                LogMasked(LOG_FAX, "Bad number %s\n", dialText);
                AbortJob();
                break;
            }
            StartTimerMs(&connectTimer, 0x7FFFFFFF);
            // Input left over from earlier commands is discarded before dialling, so that an old
            // line is not taken for the result of the call.
            FlushLineInput(port);
            // At most four characters of DialCommand are used: "ATDT" and the number 123 give
            // "ATDT123". Without a number the modem is told to go on the line without dialling.
            if (dialText[0]) std::snprintf(command, sizeof command, "%.4s%s", glob.DialCommand, dialText);
            else std::snprintf(command, sizeof command, "ATX1D ");
            SendFaxCommand(command);
            StartTimer(&mainTimer, glob.DialWait);
            if (dialText[0]) {
                displayState = 9;
            } else {
                displayState = 12;
                // There is no number to try again, so the counter is put at its limit and the
                // first failure reported to RedialRule ends the job.
                dialAttempts = 3;
            }
            statusChanged = 1;
            if (faxClass == 1) {
                frameCount = 0;
                // Only a CSI of the far end names it.
                stationId[0] = 0;
                SetState(TF1_CONNECT);
            } else {
                SetState(TF2_CONNECT);
            }
            break;
        case TF_REDIAL:
            LogMasked(LOG_FAX, "tfReDial\n");
            SendFaxCommand(faxClass == 1 ? "AT+FCLASS=1" : faxClass == 2 ? "AT+FCLASS=2" : "AT+FCLASS=2.0");
            SetState(TF2_INIT4);
            break;
        case TF_REDIAL_WAIT:
            displayState = 13;
            if (TimerExpired(&mainTimer)) SetState(TF_REDIAL);
            break;
        // Stays inside this one call until the modem sends XON (0x11) or the timer, set to 1000 ms
        // on CONNECT, runs out. Other bytes are discarded. A missing XON is no failure; the page
        // starts in either case.
        case TF_WAIT_XON: {
            LogMasked(LOG_FAX, "tfWaitXon\n");
            bool xon = false;
            while (!xon && !TimerExpired(&mainTimer)) {
                uint8_t b;
                while (!xon && LineDataAvailable(port) > 0 && Readline(port, &b) == 0) xon = b == 0x11;
                if (!xon) plat::SleepMs(5);
            }
            SetState(TF_PRE_CONNECT);
            break;
        }
        case TF_PRE_CONNECT:
            // About two thirds of a second of data at the current speed: 14400 gives 1800, then
            // 600, then 1200 bytes, and 9600 gives 800. Integer division makes it 0 for speeds
            // below 24, such as an unset one, and then 299 is used.
            drainLimit = bitRate / 8 / 3 * 2;
            if (drainLimit == 0) drainLimit = 299;
            LogMasked(LOG_FAX, "tfPreConnect drainlimit = %d\n", static_cast<int>(drainLimit));
            // Zero bits ahead of the first line code are fill to the receiver and keep the modem
            // supplied until real data follows. They can bypass WritePageBytes because a zero byte
            // needs no DLE and is the same with its bits reversed.
            std::memset(pageBuffer, 0, 2048);
            if (!WriteLineAll(pageBuffer, 2048, kPageDataWaitMs)) {
                statusChanged = 1;
                AbortJob();
                break;
            }
            // dataCount and pageSize both count bytes as stored in the file, not the larger number
            // written after shielding and fill. The end of the page is found by comparing these
            // two.
            dataCount = 0;
            pageSize = pageHeader.length;
            // Class-2 modems fill the scan lines themselves.
            scanFill_.Reset(faxClass == 1 ? static_cast<uint32_t>(minBytesPerLine) * 8 : 0);
            displayState = 36;
            LogMasked(LOG_FAX, "PageSize %ld\n", static_cast<long>(pageSize));
            StartTimer(&mainTimer, 30);
            replyLength = 0;
            replyBuffer[0] = 0;
            SetState(TF_SEND_PAGE);
            break;
        case TF_SEND_PAGE:
            // Sends one piece per call and only when the queue has room for a full page buffer, so
            // a call seldom has to wait. The timer is restarted after each piece, so it measures
            // the time without room and not the length of the page.
            if (LineTxFree(port) >= kFaxPageBufferSize) {
                LogMasked(LOG_FAX, "tfSendPage\n");
                uint16_t read = 0, wanted = 0;
                ReadPageChunk(&read, &wanted);
                // The last piece (also a short one) ends the page's data.
                finalPiece_ = dataCount >= pageSize || read != wanted;
                if (SendPageData(pageBuffer, read) != 0) {
                    // The line did not take the page: the job fails rather
                    // than send a page with a hole.
                    LogMasked(LOG_FAX, "Page data not written.\n");
                    statusChanged = 1;
                    AbortJob();
                    break;
                }
                StartTimer(&mainTimer, 30);
                LogMasked(LOG_FAX, "DataCount %ld\n", static_cast<long>(dataCount));
                // More data remains, so the state is kept and the next call sends the next piece.
                if (dataCount < pageSize && read == wanted) break;
                LogMasked(LOG_FAX, "tfDrain\n");
                // Must be known before TF_DRAIN, because the end mark of class 2.0 already says
                // whether another page follows. The same answer later chooses the post-page
                // message in the other classes.
                morePages = static_cast<uint32_t>(IsNextPage());
                LogMasked(LOG_FAX, "IsPageToAdvance %d\n", static_cast<int>(morePages));
                StartTimer(&mainTimer, 30);
                SetState(TF_DRAIN);
            } else if (TimerExpired(&mainTimer)) {
                statusChanged = 1;
                displayState = 17;
                LogMasked(LOG_FAX, "Timeout on wait for free buffer.\n");
                SetState(TF_ABORT);
            }
            break;
        case TF_DRAIN: {
            int n = LineTxUsed(port);
            // Waiting for a nearly empty queue over several calls keeps the blocking wait below
            // short. At 14400 the last part starts once fewer than 1200 bytes are left.
            if (n < static_cast<int>(drainLimit)) {
                if (n > 0) WaitLineDrained(port, 10000);
                if (faxClass == 1) {
                    WriteBytes({DLE, ETX});
                    SetState(TF1_PAGE_END);
                } else if (faxClass == 2) {
                    WriteBytes({DLE, ETX});
                    SetState(TF_SEND_EOP);
                } else {
                    // Class 2.0 takes the post-page message within the end mark: 0x2C for another
                    // page, 0x2E for the end of the job. Class 2 ends the data with ETX and gets
                    // the message by AT+FET afterwards, and class 1 sends it as a frame.
                    WriteBytes({DLE, static_cast<uint8_t>(morePages ? 0x2C : 0x2E)});
                    SetState(TF_SEND_EOP);
                }
                StartTimer(&mainTimer, static_cast<int32_t>(replyTimeout));
                statusChanged = 1;
                replyLength = 0;
                replyBuffer[0] = 0;
            } else if (TimerExpired(&mainTimer)) {
                statusChanged = 1;
                AbortJob();
            }
            break;
        }
        case TF_SEND_EOP: {
            LogMasked(LOG_FAX, "tfSendEOP\n");
            SetState(faxClass == 2 ? TF2_WAIT_FPTS : TF2_WAIT_FET);
            uint32_t start = plat::TickMs();
            // Gives the end mark up to a second to leave the queue before flow control is switched
            // off, since turning it off with bytes still queued could lose them.
            while (LineTxUsed(port) > 0 && plat::TickMs() - start <= 1000) {
                LogMasked(LOG_FAX, "Draining\n");
                plat::SleepMs(10);
            }
            FlowOff();
            StartTimer(&mainTimer, 30);
            displayState = 10;
            statusChanged = 1;
            break;
        }
        // End of a job that went well. It takes two calls: this one closes the file (a handle of
        // -1 means none is open) and moves on the source, and TF_COMPLETE_OK then updates the job.
        case TF_CLOSE:
            LogMasked(LOG_FAX, "tfClose\n");
            displayState = 3;
            if (fileHandle != -1) FileClose();
            NextSource();
            postPageTries = 0;
            statusChanged = 1;
            SetState(TF_COMPLETE_OK);
            break;
        case TF_COMPLETE_OK:
            LogMasked(LOG_FAX, "tfCompleteOK\n");
            SetState(TF_DONE);
            UpdateJob(3);
            break;
        // The failure paths meet here. Closing the file and updating the job are done once, as
        // TF_FAILED does nothing on later calls.
        case TF_ABORT:
            LogMasked(LOG_FAX, "tfAbort\n");
            if (fileHandle != -1) FileClose();
            UpdateJob(0);
            statusChanged = 1;
            SetState(TF_FAILED);
            break;
        case TF_FAILED:
        case TF_DONE:
            break;
        default:
            if (faxClass == 1) ClassOneStep();
            else ClassTwoStep();
            break;
    }
    return StepResult(state);
}

// In classes 2 and 2.0 the modem runs the fax protocol and this method only follows its reports,
// so most branches test the beginning of one line. A line of no interest is cleared and the state
// kept, to wait for the next one.
void FaxSender::ClassTwoStep() {
    char text[kFaxReplyBufferSize];
    switch (state) {
        case TF2_CONNECT:
            LogMasked(LOG_FAX, "tf2Connect\n");
            if (Begins("CED")) {
                ResetReply();
            } else if (Begins("+FCO")) {
                displayState = 1;
                StartTimerMs(&connectTimer, 0x7FFFFFFF);
                ResetReply();
                SetState(TF2_GET_PARAMS);
            } else if (Begins("BUSY") || Begins("NO CARR") || Begins("NO ANSWER")) {
                ResetReply();
                RedialRule();
            } else if (Begins("VOICE") || Begins("NO DIAL") || Begins("ERROR") || Begins("+FHNG")) {
                AbortJob();
            } else {
                ResetReply();
            }
            break;
        case TF2_GET_PARAMS:
            LogMasked(LOG_FAX, "tf2GetParams %s\n", reinterpret_cast<const char*>(replyBuffer));
            std::snprintf(text, sizeof text, "%s", reinterpret_cast<const char*>(replyBuffer));
            if (Begins("+FCSI") || Begins("+FCI")) {
                char id[21];
                FaxReportStationId(text, id);
                std::snprintf(stationId, kFaxStationIdSize, "%s", id);
                // From here on dialText holds the identifier of the far end instead of the number
                // dialled. That is possible because no state after the connection leads back to
                // TF_DIAL.
                std::snprintf(dialText, sizeof dialText, "%s", id);
                LogMasked(LOG_FAX, "fpGotFaxID : %s\n", stationId);
                displayState = 6;
                statusChanged = 1;
                ResetReply();
            } else if (Begins("+FDCS") || Begins("+FCS")) {
                StripReplyPrefix(text);
                std::snprintf(dcsText, sizeof dcsText, "%.20s", text);
                ParseClass2Dcs(dcsText);
                statusChanged = 1;
                ResetReply();
            } else if (Begins("OK")) {
                SendFaxCommand("AT+FDT");
                StartTimer(&mainTimer, 40);
            } else if (Begins("CONN")) {
                FlowOnTransmit();
                ResetReply();
                if (faxClass == 2) {
                    SetState(TF_WAIT_XON);
                    StartTimerMs(&mainTimer, 1000);
                } else {
                    SetState(TF_PRE_CONNECT);
                }
                displayState = 8;
            } else if (Begins("ERROR") || Begins("+FHNG")) {
                AbortJob();
            } else {
                ResetReply();
            }
            break;
        case TF2_WAIT_FPTS:
            LogMasked(LOG_FAX, "tf2WaitFPTS\n");
            if (Begins("OK")) {
                // OK confirms the end of the page data in class 2. 0 announces another page and 2
                // the end of the job.
                SendFaxCommand(morePages ? "AT+FET=0" : "AT+FET=2");
                SetState(TF2_WAIT_FET);
            } else if (Begins("+FHNG")) {
                AbortJob();
            } else {
                ResetReply();
            }
            break;
        case TF2_WAIT_FET: {
            LogMasked(LOG_FAX, "tf2WaitFET\n");
            const char* line = reinterpret_cast<const char*>(replyBuffer);
            if (Begins("OK")) {
                SetState(TF2_NEXT_PAGE);
            } else if (Begins("ERROR")) {
                if (faxClass == 2) {
                    statusChanged = 1;
                    AbortJob();
                } else {
                    // Set before the query, so the next page follows unless the status read below
                    // calls for an abort.
                    SetState(TF2_NEXT_PAGE);
                    char answer[kModemTextSize];
                    answer[0] = 0;
                    SendAtLine(port, "AT+FPS?", answer, true);
                    LogMasked(LOG_FAX, "FPS:%s\n", answer);
                    // The value with or without its "+FPS:" in front.
                    char value[kModemTextSize];
                    std::snprintf(value, sizeof value, "%s", answer);
                    if (std::strstr(value, "+FPS")) {
                        std::memmove(value, std::strstr(value, "+FPS"), std::strlen(std::strstr(value, "+FPS")) + 1);
                        StripReplyPrefix(value);
                    } else {
                        // An answer without the report name may still begin with blanks or line
                        // ends. They are skipped so that the digit stands at value[0]: CR LF "2"
                        // becomes "2" and aborts the job.
                        size_t lead = std::strspn(value, " \t\r\n");
                        std::memmove(value, value + lead, std::strlen(value + lead) + 1);
                    }
                    if (value[0] == '4' || value[0] == '5' || value[0] == '2') {
                        statusChanged = 1;
                        AbortJob();
                    }
                }
            } else if (std::strstr(line, "+FHNG") || std::strstr(line, "+FHS")) {
                // Code 0 is a normal end of the call and closes the job as sent; any other code
                // fails it. FaxReportNumber also gives 0 for a report without a number.
                hangupCode = static_cast<uint16_t>(FaxReportNumber(line));
                if (hangupCode != 0) AbortJob();
                else SetState(TF_CLOSE);
            } else if (Begins("+FPTS") || Begins("+FPS")) {
                int v = FaxReportNumber(line);
                // 1 MCF and 3 RTP: the page was taken.  2 RTN: it was not.
                if (v == 1 || v == 3) {
                    displayState = 23;
                    statusChanged = 1;
                    // The state is kept, because the OK that completes the command is still to
                    // come and is what leads to the next page.
                    ResetReply();
                } else {
                    statusChanged = 1;
                    AbortJob();
                }
            } else {
                statusChanged = 1;
                AbortJob();
            }
            break;
        }
        case TF2_NEXT_PAGE:
            LogMasked(LOG_FAX, "tf2NextPage\n");
            if (morePages) {
                ResetReply();
                // PreparePage gives 0 when a page is ready, 1 when the source has run out and a
                // negative value on a failure. Running out closes the job normally.
                int r = PreparePage(false);
                if (r == 0) {
                    SendFaxCommand("AT+FDT");
                    SetState(TF2_GET_PARAMS);
                } else if (r == 1) {
                    SetState(TF_CLOSE);
                } else {
                    AbortJob();
                }
            } else {
                SetState(TF_CLOSE);
            }
            break;
        default:
            ResetReply();
            break;
    }
}

// Class 1 modems only carry frames and data, so the protocol runs here: identify, announce the
// settings, train, await CFR, send the page, send MPS or EOP, await MCF, and finally DCN. CONNECT
// means bytes may now be sent or will now arrive, and OK that this phase has ended. finalFrame,
// set through ProcessFrame, tells that the far end has finished and it is our turn.
void FaxSender::ClassOneStep() {
    char command[32];
    // Listens again when a frame was damaged or was not the last one. With frameCount starting at
    // 0 it listens seven more times and aborts at the eighth call, so a far end that never
    // finishes cannot hold the job.
    auto nextFrameOrFail = [&] {
        frameCount++;
        if (frameCount < 8) StartFrameReceive();
        else SetState(TF_ABORT);
    };
    // Starts the fast carrier, both for the training check and for the page itself. The command
    // buffer is shared with the enclosing method, and the CONNECT that answers is handled by the
    // state set after the call.
    auto sendTraining = [&] {
        WaitMs(40);
        std::snprintf(command, sizeof command, "AT+FTM=%s", modulationCode);
        SendFaxCommandNow(command);
    };
    switch (state) {
        case TF1_CONNECT:
            LogMasked(LOG_FAX, "tf1Connect\n");
            if (Begins("CONN")) {
                ResetReply();
            } else if (Begins("OK")) {
                if (finalFrame) {
                    // stationId was emptied at dialling, so it now holds what the far end sent, if
                    // anything. It has to be saved before TF1_SEND_TSI overwrites it with our own
                    // identifier.
                    std::snprintf(dialText, sizeof dialText, "%s", stationId);
                    WaitMs(200);
                    StartFrameSend();
                    finalFrame = 0;
                    SetState(TF1_SEND_TSI);
                } else {
                    nextFrameOrFail();
                }
            } else if (Begins("ERROR")) {
                // A frame with a bad check: listen for the next one.
                nextFrameOrFail();
            } else if (Begins("BUSY") || Begins("ANSWER") || Begins("NO ANSWER") || Begins("NO CARR")) {
                ResetReply();
                RedialRule();
            } else if (Begins("VOICE") || Begins("NO DIAL")) {
                AbortJob();
            } else {
                ResetReply();
            }
            break;
        case TF1_SEND_TSI:
            LogMasked(LOG_FAX, "tf1SendTSI\n");
            if (Begins("CONN")) {
                std::snprintf(stationId, kFaxStationIdSize, "%s", Glob().FaxID);
                ResetReply();
                SendTsiFrame();
                SetState(TF1_TSI_RESPONSE);
            } else {
                ResetReply();
            }
            break;
        // This state is also entered for a retrain, where it sends only the DCS frame. Both ways
        // reach it with a frame transmission already started.
        case TF1_TSI_RESPONSE:
            LogMasked(LOG_FAX, "tf1TSIResponse\n");
            if (Begins("CONN")) {
                ResetReply();
                SendDisDcsFrame(false);
                SetState(TF1_DCS_RESPONSE);
            } else {
                ResetReply();
            }
            break;
        case TF1_DCS_RESPONSE:
            LogMasked(LOG_FAX, "tf1DCSResponse\n");
            if (Begins("OK")) {
                sendTraining();
                SetState(TF1_TRAIN_START);
            } else {
                ResetReply();
            }
            break;
        case TF1_TRAIN_START:
            LogMasked(LOG_FAX, "tf1TrainStart\n");
            if (Begins("CONN")) {
                FlowOnTransmit();
                ResetReply();
                SendTcf();
                SetState(TF1_TRAIN_FINISH);
            } else {
                ResetReply();
            }
            break;
        case TF1_TRAIN_FINISH:
            LogMasked(LOG_FAX, "tf1TrainFinish\n");
            if (Begins("OK")) {
                // The training data is out and the direction turns round. cfrReceived is cleared
                // so that a confirmation of an earlier training does not release the page.
                FlowOff();
                WaitMs(200);
                StartFrameReceive();
                frameCount = 0;
                cfrReceived = 0;
                SetState(TF1_WAIT_CFR);
            }
            break;
        case TF1_WAIT_CFR:
            LogMasked(LOG_FAX, "tf1WaitCFR\n");
            if (Begins("OK")) {
                if (finalFrame) {
                    // With CFR the page is started using the short training. Without it the
                    // settings are announced again, and the training check repeated.
                    if (cfrReceived) {
                        WaitMs(200);
                        UseShortTraining();
                        sendTraining();
                        finalFrame = 0;
                        SetState(TF1_WAIT_PAGE_CONNECT);
                    } else {
                        WaitMs(200);
                        StartFrameSend();
                        SetState(TF1_TSI_RESPONSE);
                    }
                } else {
                    nextFrameOrFail();
                }
            } else if (Begins("ERROR")) {
                nextFrameOrFail();
            } else {
                ResetReply();
            }
            break;
        case TF1_WAIT_PAGE_CONNECT:
            LogMasked(LOG_FAX, "tf1WaitPageConnect\n");
            if (Begins("CONN")) {
                FlowOnTransmit();
                ResetReply();
                SetState(TF_PRE_CONNECT);
            } else {
                ResetReply();
                StartTimer(&mainTimer, static_cast<int32_t>(replyTimeout));
            }
            break;
        case TF1_PAGE_END:
            LogMasked(LOG_FAX, "tf1PageEnd\n");
            if (Begins("OK")) {
                FlowOff();
                postPageTries = 0;
                ResetReply();
                StartTimer(&mainTimer, static_cast<int32_t>(replyTimeout));
                SetState(TF1_PREPARE_EOP);
            } else if (Begins("ERROR")) {
                SetState(TF_ABORT);
            } else {
                ResetReply();
            }
            break;
        case TF1_PREPARE_EOP:
            LogMasked(LOG_FAX, "tf1PrepareEOP\n");
            // TF1_PAGE_END sets the counter to 0, so the message goes out at most three times per
            // page and the fourth entry aborts.
            postPageTries++;
            if (postPageTries > 3) {
                statusChanged = 1;
                SetState(TF_ABORT);
                break;
            }
            WaitMs(500);
            StartFrameSend();
            SetState(TF1_SEND_EOP);
            break;
        case TF1_SEND_EOP:
            LogMasked(LOG_FAX, "tf1SendEOP\n");
            if (Begins("CONN")) {
                ResetReply();
                SendShortFrame(morePages ? FCF_MPS : FCF_EOP);
                SetState(TF1_WAIT_MPS);
            } else {
                ResetReply();
            }
            break;
        case TF1_WAIT_MPS:
            LogMasked(LOG_FAX, "tf1WaitMPS\n");
            if (Begins("OK")) {
                WaitMs(200);
                StartFrameReceive();
                frameCount = 0;
                SetState(TF1_WAIT_MCF);
            } else {
                ResetReply();
            }
            break;
        case TF1_WAIT_MCF:
            LogMasked(LOG_FAX, "tf1WaitMCF\n");
            if (Begins("CONN")) {
                ResetReply();
            } else if (Begins("ERROR")) {
                ResetReply();
                SetState(TF1_PREPARE_EOP);
            } else if (Begins("OK")) {
                if (!finalFrame) {
                    nextFrameOrFail();
                    break;
                }
                finalFrame = 0;
                uint8_t fcf = lastFcf & 0xFE;
                if (fcf == FCF_RTN) {
                    displayState = 17;
                    SetState(TF_ABORT);
                } else if (fcf == FCF_MCF || fcf == FCF_RTP) {
                    // Without more pages DCN ends the call. Otherwise MCF keeps the agreed speed
                    // and starts the next page directly, while RTP also accepts the page but asks
                    // for new training, which goes back through the DCS frame.
                    if (!morePages) {
                        StartFrameSend();
                        SetState(TF1_SEND_DCN);
                        break;
                    }
                    int r = PreparePage(false);
                    if (r == 0) {
                        if (fcf == FCF_MCF) {
                            ResetReply();
                            sendTraining();
                            SetState(TF1_WAIT_PAGE_CONNECT);
                        } else {
                            StartFrameSend();
                            SetState(TF1_TSI_RESPONSE);
                        }
                    } else if (r == 1) {
                        // MPS went out but no page follows after all: end
                        // the call properly.
                        StartFrameSend();
                        SetState(TF1_SEND_DCN);
                    } else {
                        AbortJob();
                    }
                } else {
                    ResetReply();
                }
            } else {
                ResetReply();
            }
            break;
        case TF1_SEND_DCN:
            LogMasked(LOG_FAX, "tf1SendDCN\n");
            if (Begins("CONN")) {
                ResetReply();
                SendShortFrame(FCF_DCN);
                SetState(TF1_HANG_UP);
            } else {
                ResetReply();
            }
            break;
        case TF1_HANG_UP:
            LogMasked(LOG_FAX, "tf1HangUp\n");
            if (Begins("OK")) {
                SendFaxCommand("ATH");
                StartTimer(&mainTimer, 5);
                SetState(TF1_WAIT_HANG_UP);
            } else {
                ResetReply();
            }
            break;
        case TF1_WAIT_HANG_UP:
            LogMasked(LOG_FAX, "tf1WaitHangUp\n");
            // Either answer shows that the line is released, so both finish the job.
            if (Begins("OK") || Begins("NO CARR")) SetState(TF_CLOSE);
            else ResetReply();
            break;
        default:
            ResetReply();
            break;
    }
}

// --- pages ---------------------------------------------------------------------------

int FaxSender::OpenFaxFile(const char* name) {
    LogMasked(LOG_FAX, "Opening %s\n", name);
    fileHandle = FileOpenRead(name);
    if (fileHandle == -1) {
        LogMasked(LOG_FAX, "- open error\n");
        return -1;
    }
    std::memset(&faxHeader, 0, sizeof faxHeader);
    // A file shorter than the header is refused and closed, so fileHandle is not left open on
    // failure.
    if (FileRead(&faxHeader, sizeof faxHeader) != sizeof faxHeader) {
        FileClose();
        LogMasked(LOG_FAX, "- read error\n");
        return -1;
    }
    if (!IsFaxZeqHeader(faxHeader)) {
        LogMasked(LOG_FAX, "- old FAX format ?\n");
        // A firstPage of 0 marks a file without page headers. PreparePage then starts reading at
        // the beginning of the file and finds the page length by searching.
        faxHeader.firstPage = 0;
    }
    // Page numbers count within one file, so this replaces the number PreparePage has just
    // increased.
    pageNumber = 1;
    LogMasked(LOG_FAX, " - OK\n");
    return 0;
}

// Opens the source or moves to the next page and leaves pageHeader filled. Gives 0 when a page is
// ready, 1 when no page or file is left, -2 when a file cannot be opened and -1 when the page
// cannot be read. If page 3 is missing from a file, the next file is opened and its first page is
// used.
int FaxSender::PreparePage(bool first) {
    pageNumber++;
    dataCount = 0;
    if (!first) {
        if (caLocatePage(pageNumber) != 0) {
            FileClose();
            if (!NextSource()) return 1;
            if (OpenFaxFile(currentFile) != 0) return -2;
            FileSeek(static_cast<int32_t>(faxHeader.firstPage));
        }
    } else {
        if (OpenFaxFile(currentFile) != 0) return -2;
        FileSeek(static_cast<int32_t>(faxHeader.firstPage));
    }
    if (faxHeader.firstPage != 0) {
        if (FileRead(&pageHeader, sizeof pageHeader) != sizeof pageHeader) return -1;
    } else {
        std::memset(&pageHeader, 0, sizeof pageHeader);
        int32_t start = FileTell();
        int32_t position = start;
        // Without a page header the length is the distance from the current position to the
        // pattern found: start 0 and position 5000 give 5000 bytes. The cleared flags make such a
        // page count as not fine.
        if (!FindPagePattern(&position, FileSize())) return -1;
        pageHeader.length = static_cast<uint32_t>(position - start);
    }
    // A string of one digit, ready to be put into the +FDIS or +FIS command.
    resolutionText[0] = (pageHeader.flags & kFaxPageFine) ? '1' : '0';
    resolutionText[1] = 0;
    return 0;
}

// Takes the rest of the page or one buffer, whichever is less: a pageSize of 2500 with dataCount
// 2000 wants at most 500. The comparison before subtracting prevents a wrap below zero. A read
// smaller than wanted tells the caller that the file ended early. kFaxPageBufferSize must fit in
// 16 bits.
void FaxSender::ReadPageChunk(uint16_t* read, uint16_t* wanted) {
    uint32_t left = pageSize > dataCount ? pageSize - dataCount : 0;
    *wanted = static_cast<uint16_t>(left < kFaxPageBufferSize ? left : kFaxPageBufferSize);
    LogMasked(LOG_FAX, "ToRead %d\n", *wanted);
    *read = *wanted ? FileRead(pageBuffer, *wanted) : 0;
    dataCount += *read;
}

uint32_t FaxSender::SendPageData(const uint8_t* buffer, uint16_t count) {
    // Cleared first, so that a status found after a failed write belongs to this piece.
    if (port->driver) port->driver->status = 0;
    if (!scanFill_.active()) return WritePageBytes(buffer, count);
    filled_.clear();
    scanFill_.Feed(buffer, count, filled_);
    // Only the last piece may be flushed. finalPiece_ must therefore be set before this method is
    // called, as TF_SEND_PAGE does.
    if (finalPiece_) scanFill_.Flush(filled_);
    return WritePageBytes(filled_.data(), filled_.size());
}

// Puts page bytes into the modem's bit order, doubles each DLE and writes in blocks. Gives 0 on
// success, also for no bytes at all, and otherwise the driver's status, or COMM_ERR_QUEUE_FULL
// when that is 0, so a failure is never reported as 0.
uint32_t FaxSender::WritePageBytes(const uint8_t* data, size_t count) {
    const bool reverse = PhaseCBytesReversed(faxClass, phaseCBitOrder);
    // A block is written as soon as it holds 512 bytes. It can therefore hold at most 511 before a
    // byte that adds two, which makes 513 and fits.
    uint8_t block[514];
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        uint8_t b = reverse ? ReverseBits(data[i]) : data[i];
        block[n++] = b;
        // The test is made after the reversal, because the modem looks at the byte as sent. With
        // reversal on, 0x08 becomes 0x10 and is doubled, while 0x10 becomes 0x08 and is not.
        if (b == DLE) block[n++] = DLE;
        if (n >= 512 || i + 1 == count) {
            if (!WriteLineAll(block, static_cast<uint32_t>(n), kPageDataWaitMs)) {
                int status = port->driver ? port->driver->status : 0;
                return status ? static_cast<uint32_t>(status) : static_cast<uint32_t>(COMM_ERR_QUEUE_FULL);
            }
            n = 0;
        }
    }
    return 0;
}

// --- a sender of plain files ------------------------------------------------------------

FileListFaxSender::FileListFaxSender(PortRecord* linePort, uint16_t cls, const char* number,
                                     std::vector<std::string> files)
    : FaxSender(linePort, cls, number), files_(std::move(files)) {
    // Selects the first file, so that currentFile is set before PreparePage opens it. This has to
    // be done here, since a virtual call in the base constructor would not reach this class's
    // NextSource.
    NextSource();
}

// next_ is the index of the file after the current one. When the list is used up the method gives
// 0 and leaves currentFile as it was.
int FileListFaxSender::NextSource() {
    if (next_ >= files_.size()) return 0;
    std::snprintf(currentFile, kFaxFileNameSize, "%s", files_[next_].c_str());
    next_++;
    return 1;
}

// Looks for a further page in this file, then for a further file. Locating a page moves the file
// position, so it is saved and restored. With two files next_ is 1 during the first, which gives
// 1, and 2 during the last, which gives 0 after its final page.
int FileListFaxSender::IsNextPage() {
    int32_t here = FileTell();
    int16_t r = caLocatePage(static_cast<uint16_t>(pageNumber + 1));
    FileSeek(here);
    if (r == 0) return 1;
    return next_ < files_.size() ? 1 : 0;
}
