// The fax receive machine: set-up, answer, T.30 (class 1) or the modem's
// reports (class 2/2.0), page data and the fax file.
#include "gateway/fax/fax_receiver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/line/comm_port.h"
#include "gateway/line/line_io.h"
#include "gateway/main/fax_glob.h"
#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

// Receives a fax as a state machine that moves on a little with each call of Run. ReadModemInput
// gathers a text reply or an HDLC frame in replyBuffer, and HandleState tests it and sends the
// next command. Class 1 exchanges frames and checks the training itself, class 2 and 2.0 follow
// the modem's reports, and both meet in StartPage. Page bytes go from ReadPageData through
// decoder_ and WriteBuffered into the file, FindEols closes the page and EndPage enters it in the
// headers. rfDone and rfAbort both end in Finish, which keeps the stored pages or removes the
// file.
constexpr uint8_t kDle = 0x10;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kDc2 = 0x12;

// Page data are taken in passes of at most this many bytes and this long;
// more than kBacklog bytes waiting make the step read on until they are in.
constexpr int kChunk = 2048;
constexpr uint32_t kBurstMs = 40;
constexpr int kBacklog = 16384;
// The training check is accepted below this share of non-zero bytes (%).
constexpr uint32_t kTrainLimitPercent = 15;
// Retries of the frame collection and of a training start refused.
constexpr uint32_t kCollectRetries = 4;
// The counter is raised before it is compared, so starting from 0 three refusals are answered with
// a retry and the fourth fails the call.
constexpr uint32_t kTrainRetries = 4;

// Without FaxGlobPtr the callers get default settings, so none of them needs a null test. The
// static object keeps the returned reference valid.
const FaxGlob& Glob() {
    static const FaxGlob empty{};
    return FaxGlobPtr ? *FaxGlobPtr : empty;
}

struct StateName {
    uint32_t state;
    const char* name;
};
constexpr StateName kNames[] = {
    {rfInit, "rfInit"}, {rf1Init, "rf1Init"}, {rf2Init1, "rf2Init1"}, {rf2Init2, "rf2Init2"},
    {rf2Init3, "rf2Init3"}, {rf2Init4, "rf2Init4"}, {rf2Init5, "rf2Init5"}, {fpAnswer, "fpAnswer"},
    {rf1SendCSI, "rf1SendCSI"}, {rf1SendDIS, "rf1SendDIS"}, {rf1CollectFrames, "rf1CollectFrames"},
    {rf1CollectRetry1, "rf1CollectRetry1"}, {rf1CollectRetry2, "rf1CollectRetry2"},
    {rf1StartTrain, "rf1StartTrain"}, {rf1CollectTrain, "rf1CollectTrain"}, {rf1Retrain, "rf1Retrain"},
    {rf1FinishTrain, "rf1FinishTrain"}, {rf1SendCFR, "rf1SendCFR"}, {rf1WaitPageConnect, "rf1WaitPageConnect"},
    {rf2ValidConnect, "rf2ValidConnect"}, {fpIncoming, "fpIncoming"}, {rf2WaitPage, "rf2WaitPage"},
    {rfStartPageIn, "rfStartPageIn"}, {rfGetPageData, "rfGetPageData"}, {rf1FinishPage, "rf1FinishPage"},
    {rf1WaitEOP, "rf1WaitEOP"}, {rf1WritePage, "rf1WritePage"}, {rf1SendMCF, "rf1SendMCF"},
    {rf1WaitDCN, "rf1WaitDCN"}, {rf1WaitHangup, "rf1WaitHangup"}, {rf2GetPageResult1, "rf2GetPageResult1"},
    {rf2GetFHNG, "rf2GetFHNG"}, {rfDone, "rfDone"}, {rfAbort, "rfAbort"}, {rfFinished, "rfFinished"},
    {rfFailed, "rfFailed"},
};

}  // namespace

const char* FaxReceiveStateName(uint32_t state) {
    for (const auto& n : kNames)
        if (n.state == state) return n.name;
    // An empty text rather than null, so the result can go straight into a %s.
    return "";
}

// The ranges are numeric values of the state enum. Inserting or renumbering a state changes which
// ones wait for a reply, and the ranges at the end of Run have to be adapted with them.
bool FaxReceiveWaitsForReply(uint32_t s) {
    return (s >= 2 && s <= 7) || (s >= 10 && s <= 15) || (s >= 17 && s <= 23) || s == 26 || s == 27 ||
           (s >= 29 && s <= 33);
}

// decoder_ is built from phaseCBitOrder, so the class must declare phaseCBitOrder ahead of
// decoder_: members are initialised in the order of declaration, not of this list. Class value 3
// stands for 2.0 and is the one that gets bit order 1.
FaxReceiver::FaxReceiver(PortRecord* linePort, uint16_t cls, uint32_t status)
    : FaxBase(linePort, cls, status), phaseCBitOrder(cls == 3 ? 1 : 0), decoder_(cls, phaseCBitOrder) {
    state = rfInit;
    pageResult = rpsNewDocument;
    replyLength = 0;
    initRetries = 0;
    if (replyBuffer) replyBuffer[0] = 0;
    if (stationId) stationId[0] = 0;
    // An empty name makes OpenOutput ask MakeFileName for one.
    if (currentFile) currentFile[0] = 0;
    displayState = FAXRX_SHOW_SETUP;
    ReceiveFlow(false);
    StartTimerMs(&statusTimer, 500);
    StartTimerMs(&connectTimer, 0);
    resolutionText[0] = Glob().Resolution ? '1' : '0';
    resolutionText[1] = 0;
}

// The port is not owned here, so its flow control is switched back off in whatever state the
// reception stopped.
FaxReceiver::~FaxReceiver() { ReceiveFlow(false); }

void FaxReceiver::ReceiveFlow(bool on) {
    if (port && port->driver) SetFlowControl(port->driver, on ? 1 : 0, on ? 2 : 0, static_cast<int>(Glob().FaxFlow));
}

// Called once the class command has been answered at the old speed. A port already at 19200 or
// faster is left as it is.
void FaxReceiver::RaiseLineSpeed() {
    if (port && port->speed < 19200) SetLineParams(port, 19200, 0, 8, 1);
}

// ---- the reply reader ------------------------------------------------------------

void FaxReceiver::ReadModemInput() {
    // Cleared on each call, so a reply counts for one step. The loop stops after one complete line
    // and leaves the bytes behind it in the port for the next call.
    lineReady = 0;
    int waiting = LineInputCount(port);
    for (int i = 0; i < waiting; ++i) {
        uint8_t b = 0;
        if (Readline(port, &b) != 0) break;
        // The first byte in the buffer decides the kind of input: an HDLC frame starts with the
        // address 0xFF, a text reply does not. The buffer therefore has to be emptied between
        // replies, or a new one would be read as part of the old.
        const bool frame = replyLength > 0 && replyBuffer[0] == 0xFF;
        if (frame && frameDle_) {
            frameDle_ = false;
            // The DLE was stored when it came in, before it was known to be a closing one. A frame
            // arriving as FF 03 DLE ETX is thus cut back to FF 03 before ProcessFrame sees it.
            if (b == kEtx) {
                // The end of an HDLC frame; its closing DLE is not part of it.
                --replyLength;
                replyBuffer[replyLength] = 0;
                uint32_t retrain = 0;
                const uint16_t r = ProcessFrame(&retrain, &finalFrame);
                replyLength = 0;
                replyBuffer[0] = 0;
                // A disconnect outside rf1WaitDCN means the sender has given up. Setting lineReady
                // lets Run carry out rfAbort without waiting for a further reply.
                if (r == kFaxGotDcn && state != rf1WaitDCN) {
                    lineReady = 1;
                    state = rfAbort;
                    return;
                }
                if (retrain) {
                    BusyWaitMs(200);
                    StartFrameReceive();
                    state = rf1CollectFrames;
                }
                continue;
            }
            if (b == kDle) continue;   // a doubled DLE inside the frame: one data DLE
        } else if (frame && b == kDle) {
            frameDle_ = true;
        }
        // One place is kept for the closing zero. A reply that outgrows the buffer is dropped
        // whole, together with the byte just read, and collecting starts afresh.
        if (replyLength >= kFaxReplyBufferSize - 1) {
            replyLength = 0;
            replyBuffer[0] = 0;
            frameDle_ = false;
            continue;
        }
        replyBuffer[replyLength++] = b;
        replyBuffer[replyLength] = 0;
        // A text line ends with CR LF; a lone LF does not end it, and inside a frame 0x0A is
        // ordinary data.
        if (frame || b != 0x0A || replyLength < 2 || replyBuffer[replyLength - 2] != 0x0D) continue;

        // A reply line.
        uint32_t lead = 0;
        while (lead < replyLength && replyBuffer[lead] == 0x0A) ++lead;
        if (lead) {
            // The extra byte moves the closing zero along with the text.
            std::memmove(replyBuffer, replyBuffer + lead, replyLength - lead + 1);
            replyLength -= lead;
        }
        const char* text = Reply();
        // Command echoes, ring reports and blank lines are no replies. For CR LF OK CR LF the
        // first pair is a line of length 2 and is dropped here with lineReady still 0; OK is then
        // read by the next call.
        if (FaxReplyBegins(text, "AT") || FaxReplyBegins(text, "RING") || FaxReplyContains(text, "AT+") ||
            replyLength <= 2) {
            replyLength = 0;
            replyBuffer[0] = 0;
            return;
        }
        // Takes off the closing CR LF, so OK CR LF of length 4 becomes OK of length 2.
        if (replyLength >= 2) replyLength -= 2;
        replyBuffer[replyLength] = 0;
        if (replyLength == 0) return;
        LogMasked(LOG_FAX, "INP : %s\n", text);
        lineReady = 1;
        return;
    }
}

// ---- the step ---------------------------------------------------------------------

int FaxReceiver::Run(bool abort) {
    if (abort) {
        LogMasked(LOG_FAX, "User aborted\n");
        // The modem is told to end the session just in the states from rf1SendCSI up to rfDone,
        // which relies on the order of the enum. The file is dealt with by the rfAbort state, not
        // here.
        if (state >= rf1SendCSI && state < rfDone) SendFaxCommand(faxClass == 3 ? "AT+FKS" : "AT+FK");
        state = rfAbort;
        displayState = FAXRX_SHOW_BROKEN;
    }
    Notify();
    bool run = true;
    if (FaxReceiveWaitsForReply(state)) {
        ReadModemInput();
        // An expired timer takes precedence over a line that has just come in. TimeoutRule handles
        // the new state itself where that is needed, so HandleState must not run a second time.
        if (TimerExpired(&mainTimer)) {
            run = false;
            TimeoutRule();
        } else if (!lineReady) {
            run = false;
        }
    }
    if (run) HandleState();
    // The result is taken from the state after the step, so a change of state shows in the same
    // call.
    switch (state) {
    case rfInit:
    case fpAnswer:
    case rfStartPageIn:
    case rfDone:
    case rfAbort:
        return FAXRX_WORK;
    case rfFinished:
        return FAXRX_OVER;
    case rfFailed:
        return FAXRX_FAILED;
    default:
        // For these states dataPhase decides whether the caller is told to expect a stream or a
        // reply.
        if ((state >= 3 && state <= 5) || (state >= 10 && state <= 23) || (state >= 25 && state <= 33))
            return dataPhase ? FAXRX_STREAMING : FAXRX_WAITING;
        return FAXRX_STREAMING;
    }
}

void FaxReceiver::TimeoutRule() {
    switch (state) {
    case rf1SendCSI:
        // No retry so far means the call never got as far as an exchange of frames, so there is
        // nothing to repeat. Otherwise the identification is tried again.
        if (collectRetries == 0) {
            displayState = FAXRX_SHOW_BROKEN;
            state = rfAbort;
        } else {
            state = rf1CollectRetry1;
        }
        break;
    case rf1CollectFrames:
        state = rf1CollectRetry1;
        break;
    case rf1CollectRetry1:
        state = rf1CollectRetry2;
        break;
    case rf1WaitDCN:
        // A missing disconnect is no failure: the last page has been stored and confirmed before
        // this state is entered.
        state = rfDone;
        break;
    default:
        // Two timeouts during set-up start it again, the third gives up. fpAnswer sets initRetries
        // to 3, so once the call is being answered a timeout aborts instead of sending the set-up
        // commands into the call. After the return, rfInit is carried out by the next Run.
        if (initRetries <= 1) {
            ++initRetries;
            state = rfInit;
            StartTimer(&mainTimer, 10);
            return;
        }
        LogMasked(LOG_FAX, "Timeout\n");
        displayState = displayState == FAXRX_SHOW_SETUP ? FAXRX_SHOW_SETUP_FAILED : FAXRX_SHOW_BROKEN;
        state = rfAbort;
        break;
    }
    // Run skips its own HandleState on a timeout, so the state chosen above is carried out here.
    HandleState();
}

// Handles a wrong answer during set-up. It shares initRetries with TimeoutRule but allows one
// more: starting from 0, three wrong answers restart the set-up and the fourth fails it.
void FaxReceiver::InitRetryRule(bool logTimeout) {
    if (initRetries <= 2) {
        ++initRetries;
        state = rfInit;
        StartTimer(&mainTimer, 10);
        return;
    }
    if (logTimeout) LogMasked(LOG_FAX, "Timeout\n");
    displayState = FAXRX_SHOW_SETUP_FAILED;
    Fail();
}

bool FaxReceiver::HangUpReportRule(const char* line) {
    if (!FaxReplyContains(line, "+FHNG") && !FaxReplyContains(line, "+FHS")) return false;
    hangupCode = static_cast<uint16_t>(FaxReportNumber(line));
    displayState = FAXRX_SHOW_BROKEN;
    Fail();
    return true;
}

// A false result means that the state has already been changed, so the caller has to leave its
// case without sending anything.
bool FaxReceiver::InitAnswered(bool logTimeout) {
    if (Is("OK")) return true;
    InitRetryRule(logTimeout);
    return false;
}

// An unexpected reply other than an error is dropped and the state stays as it is; if nothing
// useful follows, the timer ends the wait.
void FaxReceiver::ErrorOrDrop() {
    if (Has("ERROR")) Fail();
    else ResetReply();
}

// CONNECT announces a frame, and OK follows once ReadModemInput has passed it to ProcessFrame.
// With TSI and then DCS, the OK after TSI finds finalFrame at 0 and listens for the next frame;
// the OK after DCS returns true. The caller has to clear finalFrame afterwards.
bool FaxReceiver::FinalFrameIn() {
    if (Is("CONNECT")) {
        ResetReply();
    } else if (Is("OK")) {
        if (finalFrame) return true;
        StartFrameReceive();
    } else {
        ErrorOrDrop();
    }
    return false;
}

// Used for the training check as well as for each page. A modulationCode of 96 gives AT+FRM=96.
void FaxReceiver::SendReceiveModulation() {
    char command[16];
    std::snprintf(command, sizeof command, "AT+FRM=%s", modulationCode);
    SendFaxCommandNow(command);
}

// May be called repeatedly: an open file is kept. OpenOutput leaves pageNumber at 1, so it is set
// back to 0 here and StartPage counts the first page as 1.
bool FaxReceiver::BeginDocument() {
    if (!FileOpen() && OpenOutput() != 0) return false;
    pageResult = rpsNewPage;
    pageNumber = 0;
    return true;
}

void FaxReceiver::HandleState() {
    const char* name = FaxReceiveStateName(state);
    auto logs = [&]() { LogMasked(LOG_FAX, "%s\n", name); };
    char command[96];
    switch (state) {
    case rfInit:
        // Leftovers of an earlier attempt would otherwise be taken for the answer to the class
        // command.
        FlushLineInput(port);
        if (faxClass == 1) {
            // The starting speed then steps down until its bit rate is within maxBitRate or index
            // 0 is reached.
            QueryModulations(false);
            while (speedIndex > 0 && kFaxSpeeds[speedIndex].bitRate > maxBitRate) --speedIndex;
            SendFaxCommand("AT+FCLASS=1");
            state = rf1Init;
        } else {
            SendFaxCommand(faxClass == 3 ? "AT+FCLASS=2.0" : "AT+FCLASS=2");
            state = rf2Init1;
        }
        LogMasked(LOG_FAX, "rfInit\n");
        ResetReply();
        pageResult = rpsNewDocument;
        displayState = FAXRX_SHOW_SETUP;
        break;
    case rf1Init:
        if (!InitAnswered(false)) break;
        pageResult = rpsNewDocument;
        RaiseLineSpeed();
        state = fpAnswer;
        break;
    case rf2Init1:
        logs();
        if (!InitAnswered(true)) break;
        RaiseLineSpeed();
        // One command goes out in either case, because rf2Init2 waits for a single OK.
        if (faxClass == 3 && (Glob().FaxFlow & FAX_FLOW_HTX)) SendFaxCommand("AT+FLO=2");
        else SendFaxCommand("AT+FCR=1;+FAA=0");
        state = rf2Init2;
        break;
    case rf2Init2: {
        logs();
        if (!InitAnswered(true)) break;
        // Class 2.0 with Resolution 1 and MaxSpeed 3 gives
        // AT&D2+FBO=1;+FNR=1,1,1,0;+FIS=1,3,0,2,0,0,0,4. Class 2 with Resolution 1 and no limit
        // gives AT&D2+FBOR=0;+FDIS=1.
        int n = std::snprintf(command, sizeof command,
                              faxClass == 3 ? "AT&D2+FBO=%u;+FNR=1,1,1,0;+FIS=%u" : "AT&D2+FBOR=%u;+FDIS=%u",
                              static_cast<unsigned>(phaseCBitOrder), static_cast<unsigned>(Glob().Resolution));
        // A speed limit: the bit-rate code of ITU-T T.32 (1 4800 ... 4
        // 12000), then width, length, format, ECM, transfer and scan time.
        if (Glob().MaxSpeed >= 1 && Glob().MaxSpeed <= 4 && n > 0)
            std::snprintf(command + n, sizeof command - static_cast<size_t>(n), ",%u,0,2,0,0,0,4",
                          static_cast<unsigned>(Glob().MaxSpeed));
        SendFaxCommand(command);
        state = rf2Init3;
        break;
    }
    case rf2Init3:
        if (!InitAnswered(true)) break;
        std::snprintf(command, sizeof command, "%s\"%s\"", faxClass == 3 ? "AT+FLI=" : "AT+FLID=", Glob().FaxID);
        SendFaxCommand(command);
        state = rf2Init4;
        break;
    case rf2Init4:
        logs();
        if (!InitAnswered(true)) break;
        // With no extra set-up string a plain AT is sent, since rf2Init5 needs an OK to go on.
        SendFaxCommand(Glob().Konfig[0] ? Glob().Konfig : "AT");
        state = rf2Init5;
        break;
    case rf2Init5:
        if (!InitAnswered(true)) break;
        pageResult = rpsNewDocument;
        state = fpAnswer;
        break;
    case fpAnswer:
        SendFaxCommand("ATA");
        StartTimer(&mainTimer, 40);
        // Puts the count beyond both set-up limits, so from here on a timeout or a wrong answer
        // does not lead back to rfInit.
        initRetries = 3;
        Show(FAXRX_SHOW_CONNECTING);
        if (faxClass == 1) {
            state = rf1SendCSI;
            dataPhase = 1;
        } else {
            state = rf2ValidConnect;
        }
        LogMasked(LOG_FAX, "fpAnswer\n");
        break;
    case rf1SendCSI:
        logs();
        initRetries = 3;
        // A class 1 modem answers ATA with CONNECT once it is ready to send the first frame, so no
        // separate transmit command is needed before the CSI.
        if (Is("CONNECT")) {
            std::snprintf(stationId, kFaxStationIdSize, "%s", Glob().FaxID);
            SendCsiFrame();
            state = rf1SendDIS;
        }
        ResetReply();
        break;
    case rf1SendDIS:
        logs();
        // CONNECT after the CSI asks for the next frame, the DIS. OK comes when the last frame has
        // gone out, and the direction changes to receiving.
        if (Is("CONNECT")) {
            SendDisDcsFrame(true);
            ResetReply();
        } else if (Is("OK")) {
            BusyWaitMs(200);
            StartFrameReceive();
            state = rf1CollectFrames;
        } else {
            ErrorOrDrop();
        }
        break;
    case rf1CollectFrames:
        logs();
        if (!FinalFrameIn()) break;
        // Left set, it would make the first OK of the next exchange look like the end of a
        // complete one.
        finalFrame = 0;
        SendReceiveModulation();
        state = rf1StartTrain;
        StartTimer(&mainTimer, static_cast<int32_t>(replyTimeout));
        break;
    case rf1CollectRetry1:
        logs();
        // Starts another round of AT, frame send and rf1SendCSI. Counting from 0, three rounds are
        // allowed and the fourth pass fails.
        if (++collectRetries < kCollectRetries) {
            SendFaxCommand("AT");
            state = rf1CollectRetry2;
        } else {
            Fail();
        }
        break;
    case rf1CollectRetry2:
        logs();
        // The answer to AT is not examined; whatever line came in leads on to sending the
        // identification again.
        StartFrameSend();
        state = rf1SendCSI;
        break;
    case rf1StartTrain:
        logs();
        if (Is("CONNECT")) {
            state = rf1CollectTrain;
            LogMasked(LOG_FAX, "rf1CollectTrain\n");
            // The check follows directly on CONNECT, so flow control and the counters are set
            // before its first byte is read. CollectTraining keeps adding to these counters over
            // several steps.
            ReceiveFlow(true);
            byteCount = 0;
            trainBad = 0;
            trainDle_ = false;
            StartTimer(&mainTimer, static_cast<int32_t>(replyTimeout));
        } else if (Has("ERROR")) {
            // The modem could not train on the sender's carrier (+FCERROR):
            // the training check failed, and the sender is told so (FTT), so
            // that it trains again at a lower speed.  Listening for its
            // frames instead would leave it without an answer.
            // The sender is still sending its check and hears nothing until
            // it ends: the FTT waits for the line to fall silent (T.31 +FRS,
            // in 10 ms units).
            if (++trainRetries < kTrainRetries) {
                SendFaxCommand("AT+FRS=20");
                // Tells rf1Retrain that the next OK ends the wait for silence and does not yet
                // confirm a sent FTT.
                awaitSilence_ = true;
                state = rf1Retrain;
            } else {
                Fail();
            }
        } else {
            ResetReply();
        }
        break;
    case rf1CollectTrain:
        CollectTraining();
        break;
    case rf1Retrain:
        logs();
        if (awaitSilence_) {
            // The silence after a training the modem could not take.
            awaitSilence_ = false;
            // An ERROR to the silence command is taken like OK: the FTT has to go out either way,
            // or the sender waits in vain.
            if (Is("OK") || Has("ERROR")) StartFrameSend();
            else Fail();
        } else if (Is("CONNECT")) {
            SendShortFrame(FCF_FTT);
            // 2400 bit/s is the lowest speed, so there is nothing slower left to train at.
            if (std::strstr(modulationCode, "24")) Fail();
            else ResetReply();
        } else if (Is("OK")) {
            // The FTT is out; the sender now answers with new DCS frames, which brings the machine
            // back to a training start.
            StartFrameReceive();
            state = rf1CollectFrames;
        } else {
            ErrorOrDrop();
        }
        break;
    case rf1FinishTrain:
        logs();
        // NO CARRIER reports that the training signal has ended. The confirmation cannot go out
        // earlier, as the line carries one direction at a time.
        if (Is("NO CARRIER")) {
            ReceiveFlow(false);
            StartFrameSend();
            state = rf1SendCFR;
        } else {
            ErrorOrDrop();
        }
        break;
    case rf1SendCFR:
        logs();
        if (Is("CONNECT")) {
            SendShortFrame(FCF_CFR);
            ResetReply();
            ReceiveFlow(true);
        } else if (Is("OK")) {
            // Has to come before SendReceiveModulation: V.17 trains in full for the check and uses
            // the short form for the pages after it.
            UseShortTraining();
            BusyWaitMs(40);
            SendReceiveModulation();
            state = rf1WaitPageConnect;
            dataPhase = 0;
            // The modem is already listening for the page carrier at this point, so creating the
            // file does not delay the receive command.
            if (!BeginDocument()) {
                Fail();
                break;
            }
            Show(FAXRX_SHOW_CONNECTING);
            ResetReply();
        } else {
            ErrorOrDrop();
        }
        break;
    case rf1WaitPageConnect:
        logs();
        if (Is("CONNECT")) {
            state = rfStartPageIn;
            ResetReply();
            dataPhase = 1;
            Show(FAXRX_SHOW_CONNECTED);
        } else {
            ErrorOrDrop();
        }
        break;
    case rf2ValidConnect:
        logs();
        // The test matches the start of the reply, so it takes +FCON of class 2 as well as +FCO of
        // class 2.0.
        if (Is("+FCO")) {
            state = fpIncoming;
            LogMasked(LOG_FAX, "fpIncoming\n");
            ResetReply();
            dataPhase = 1;
        } else if (!HangUpReportRule(Reply())) {
            ResetReply();
        }
        break;
    case fpIncoming:
        // The modem's reports are tested in pairs, the class 2 name first and the shorter class
        // 2.0 name second.
        if (Is("+FTSI") || Is("+FTI")) {
            FaxReportStationId(Reply(), stationId);
            Show(FAXRX_SHOW_ID);
            LogMasked(LOG_FAX, "fpGotFaxID : %s\n", stationId);
            ResetReply();
        } else if (Is("+FDCS") || Is("+FCS")) {
            FaxReportValue(Reply(), dcsText, sizeof dcsText);
            ParseClass2Dcs(dcsText);
            // A repeated report changes the parameters only: the file is
            // made once.
            if (!BeginDocument()) {
                displayState = FAXRX_SHOW_BROKEN;
                Fail();
                break;
            }
            ResetReply();
        } else if (Is("OK")) {
            // OK ends the negotiation; AT+FDR then asks the modem for the first page.
            SendFaxCommand("AT+FDR");
            dataPhase = 0;
            statusChanged = 1;
            state = rf2WaitPage;
            ResetReply();
        } else if (!HangUpReportRule(Reply())) {
            ResetReply();
        }
        break;
    case rf2WaitPage:
        if (Is("+FDCS") || Is("+FCS")) {
            FaxReportValue(Reply(), dcsText, sizeof dcsText);
            // The resolution can differ from page to page. The first value of the report decides
            // it: 1,3,0,2 sets fine, 0,3,0,2 clears it. EndPage later puts it into the page
            // header.
            fine = dcsText[0] == '1';
            ResetReply();
        } else if (Is("CONNECT")) {
            state = rfStartPageIn;
            LogMasked(LOG_FAX, "rfStartPage\n");
            dataPhase = 1;
            Show(FAXRX_SHOW_CONNECTED);
            ReceiveFlow(true);
            ResetReply();
        } else if (!HangUpReportRule(Reply())) {
            ResetReply();
        }
        break;
    case rfStartPageIn:
        StartPage();
        break;
    case rfGetPageData: {
        // One pass takes what is waiting, and the state stays until receiverFlag falls to 0 or a
        // write fails. After a failure rfAbort still lets Finish keep what has been stored.
        const int32_t r = ReadPageData();
        if (r != 0) {
            LogMasked(LOG_FAX, "Chyba prijem dat %d\n", r);
            Show(FAXRX_SHOW_DATA_ERROR);
            state = rfAbort;
        } else if (!receiverFlag) {
            ReceiveFlow(false);
            // In class 1 the loss of carrier and the sender's frames follow the page; in the other
            // classes the modem reports its own verdict.
            if (faxClass == 1) {
                state = rf1FinishPage;
            } else {
                state = rf2GetPageResult1;
                LogMasked(LOG_FAX, "rf2GetPageResult\n");
            }
            ResetReply();
            dataPhase = 1;
        }
        break;
    }
    case rf1FinishPage:
        logs();
        if (Is("NO CARRIER")) {
            BusyWaitMs(200);
            StartFrameReceive();
            state = rf1WaitEOP;
            dataPhase = 1;
        } else {
            ErrorOrDrop();
        }
        break;
    case rf1WaitEOP:
        logs();
        if (!FinalFrameIn()) break;
        finalFrame = 0;
        // The lowest bit may vary in a T.30 command, so it is masked out on both sides. A final
        // command other than MPS means no further page in this call.
        moreToFollow = (lastFcf & 0xFE) == (FCF_MPS & 0xFE);
        state = rf1WritePage;
        pageOk = 1;
        Show(FAXRX_SHOW_PAGE_DONE);
        ResetReply();
        break;
    case rf1WritePage:
        logs();
        // The page is entered in the file before it is confirmed, so the sender does not get an
        // MCF for a page that could not be stored. With pageBytes at 0 there is nothing to enter
        // and the confirmation goes out directly.
        if (pageBytes == 0 || EndPage() == 0) {
            StartFrameSend();
            state = rf1SendMCF;
            displayState = FAXRX_SHOW_PAGE_DONE;
            pageOk = 1;
            statusChanged = 1;
        } else {
            displayState = FAXRX_SHOW_BROKEN;
            Fail();
        }
        break;
    case rf1SendMCF:
        logs();
        if (Is("CONNECT")) {
            SendShortFrame(FCF_MCF);
            ResetReply();
        } else if (Is("OK")) {
            dataPhase = 0;
            ResetReply();
            // After the last page the sender's disconnect is awaited. Otherwise the next page
            // comes with the same modulation and without a new training check.
            if (!moreToFollow) {
                BusyWaitMs(200);
                StartFrameReceive();
                state = rf1WaitDCN;
            } else {
                BusyWaitMs(40);
                SendReceiveModulation();
                pageResult = rpsNewPage;
                state = rf1WaitPageConnect;
            }
        } else {
            ErrorOrDrop();
        }
        break;
    case rf1WaitDCN:
        logs();
        if (!FinalFrameIn()) break;
        SendFaxCommand("ATH0");
        state = rf1WaitHangup;
        break;
    case rf1WaitHangup:
        logs();
        if (Is("OK")) {
            resultCode = FAXRX_SHOW_HUNG_UP;
            Show(FAXRX_SHOW_HUNG_UP);
            state = rfDone;
        } else {
            ResetReply();
        }
        break;
    case rf2GetPageResult1:
        logs();
        if (Is("+FPTS") || Is("+FPS")) {
            Show(FAXRX_SHOW_PAGE_DONE);
            KeepOrDropClass2Page(Reply());
            if (state == rfAbort) break;
            ResetReply();
        } else if (Is("+FET")) {
            pageResult = PageResultOfFet(FaxReportNumber(Reply()));
            // Indexed by pageResult, so the names must stay in the order of the enum values.
            static const char* const kResultNames[] = {"rpsBadPage", "rpsMoreSame", "rpsNewPage", "rpsNewDocument",
                                                       "rpsEndOfDocument"};
            LogMasked(LOG_FAX, "%s\n", kResultNames[pageResult]);
            ResetReply();
        } else if (Is("OK") || Has("ERROR")) {
            dataPhase = 0;
            // Sent after the last page too: the modem then ends the session and gives the hang-up
            // report that rf2GetFHNG waits for.
            SendFaxCommand("AT+FDR");
            state = pageResult == rpsEndOfDocument ? rf2GetFHNG : rf2WaitPage;
            ResetReply();
        } else if (!HangUpReportRule(Reply())) {
            ResetReply();
        }
        break;
    case rf2GetFHNG:
        logs();
        if (Has("+FHNG") || Has("+FHS")) {
            hangupCode = static_cast<uint16_t>(FaxReportNumber(Reply()));
            resultCode = hangupCode == 0 ? FAXRX_SHOW_HUNG_UP : FAXRX_SHOW_BROKEN;
            Show(resultCode);
            replyLength = 0;
            replyBuffer[0] = 0;
            state = rfDone;
        } else if (Is("+FET")) {
            replyLength = 0;
            replyBuffer[0] = 0;
        } else if (Is("OK")) {
            // An OK without a hang-up report also counts as the end of the call.
            state = rfDone;
        } else {
            ResetReply();
        }
        break;
    case rfDone:
        // Set before Finish, because WriteCover puts resultCode into the cover. The same order
        // holds in rfAbort.
        resultCode = FAXRX_SHOW_FINISHED;
        displayState = FAXRX_SHOW_FINISHED;
        if (FileOpen()) Finish();
        state = rfFinished;
        break;
    case rfAbort:
        dataPhase = 0;
        resultCode = FAXRX_SHOW_BROKEN;
        // A broken call keeps its stored pages; rfFailed tells the caller about the call, not that
        // the file is gone.
        if (FileOpen()) Finish();
        state = rfFailed;
        break;
    default:
        break;
    }
}

void FaxReceiver::KeepOrDropClass2Page(const char* line) {
    // A status with no page waiting for it (a repeated report) changes
    // nothing.
    if (pageBytes == 0) return;
    if (PageStatusKeepsPage(FaxReportNumber(line))) {
        pageOk = 1;
        if (EndPage() != 0) {
            displayState = FAXRX_SHOW_BROKEN;
            Fail();
        }
        return;
    }
    // A bad page: the file goes back to where its page header began; the
    // pages before it are untouched.
    pageOk = 0;
    // The page header lies directly before pageStart, so cutting there removes header and data
    // together. pageBytes at 0 keeps a repeated report or StartPage from storing the page after
    // all, and the lowered pageNumber gives its replacement the same number.
    const int32_t headerAt = pageStart - static_cast<int32_t>(sizeof(FaxPageHeader));
    FileSeek(headerAt);
    FileTruncate(headerAt);
    pageBytes = 0;
    if (pageNumber > 0) --pageNumber;
}

void FaxReceiver::StartPage() {
    // A page before this one that no report kept or dropped (the modem went
    // on without one) is kept as it came, before the next page begins.
    if (pageBytes > 0 && FileOpen() && EndPage() != 0) {
        displayState = FAXRX_SHOW_BROKEN;
        Fail();
        return;
    }
    receiverFlag = 1;
    dataPhase = 0;
    ++pageNumber;
    LogMasked(LOG_FAX, "rfStartPageIn\n");
    int ok = 1;
    if (pageResult == rpsNewDocument) {
        LogMasked(LOG_FAX, "rfStartPageIn - rpsNewDocument \n");
        // A further document of the same call goes on in the same file, so
        // that the pages of the documents before it are kept.
        if (!FileOpen() && OpenOutput() != 0) ok = 0;
        if (ok) ok = PageHeader();
    } else {
        if (pageResult == rpsNewPage) LogMasked(LOG_FAX, "rfStartPageIn - rpsNewPage \n");
        // The header written here reserves its place in front of the data; length and flags are
        // filled in by EndPage, when they are known.
        ok = FileOpen() ? EmptyPageHeader() : (OpenOutput() == 0 && EmptyPageHeader());
    }
    if (!ok) {
        displayState = FAXRX_SHOW_BROKEN;
        Fail();
        return;
    }
    // DC2 is the signal on which a class 2 modem begins to send page data. It follows the header,
    // so the file is ready for the first byte.
    if (faxClass != 1) WriteLineByte(port, kDc2);
    StartTimer(&mainTimer, static_cast<int32_t>(replyTimeout));
    displayState = FAXRX_SHOW_RECEIVING;
    LogMasked(LOG_FAX, "rfGetPageData\n");
    statusChanged = 1;
    // Taken right after the header. FindEols does not search before this position, and the page
    // length and the place of the header are worked out from it.
    pageStart = FileTell();
    pageBytes = 0;
    writeFill = 0;
    // A new decoder, so no half-finished escape or other state passes from the page before into
    // this one.
    decoder_ = PageByteDecoder(faxClass, phaseCBitOrder);
    state = rfGetPageData;
}

void FaxReceiver::CollectTraining() {
    bool complete = false;
    // Takes just the bytes already waiting. trainDle_ and the counters are members, so a check
    // split over several steps, even between DLE and ETX, is counted as one.
    while (!complete && LineInputCount(port) > 0 && !TimerExpired(&mainTimer)) {
        uint8_t b = 0;
        if (Readline(port, &b) != 0) break;
        if (trainDle_) {
            // The byte after a DLE: ETX ends the check; otherwise it is not
            // counted.
            trainDle_ = false;
            if (b == kEtx) complete = true;
            continue;
        }
        ++byteCount;
        // The check consists of zeros, so a byte with another value counts as disturbed.
        if (b != 0) ++trainBad;
        if (b == kDle) {
            trainDle_ = true;
            if (LineInputCount(port) == 0) BusyWaitMs(10);
        }
    }
    if (complete) {
        byteCount = byteCount >= 2 ? byteCount - 2 : 0;
        // Whole percent, rounded down: of 1000 bytes, 149 bad ones give 14 and pass, 150 give 15
        // and are refused. A check without data counts as 100 percent bad.
        trainPercent = byteCount == 0 ? 100 : trainBad * 100 / byteCount;
        LogMasked(LOG_FAX, "Data : %u; Bad : %u; Percent : %u\n", byteCount, trainBad, trainPercent);
        if (trainPercent < kTrainLimitPercent) {
            ResetReply();
            state = rf1FinishTrain;
        } else {
            // awaitSilence_ is not set on this path: the check has been received to its end, so
            // rf1Retrain can send the FTT on the CONNECT that follows.
            ReceiveFlow(false);
            StartFrameSend();
            state = rf1Retrain;
        }
    }
    if (TimerExpired(&mainTimer)) state = rfAbort;
}

// ---- page data -------------------------------------------------------------------

int32_t FaxReceiver::ReadPageData() {
    SetPortStatus(port, 0);
    int32_t result = 0;
    uint8_t chunk[kChunk];
    bool last = false;
    // Normally one pass. With 20000 bytes waiting and none arriving, the first two passes leave
    // 17952 and 15904; the third starts below the 16384 limit and is the last, unless the time
    // limit cuts one short.
    while (!last) {
        int waiting = LineInputCount(port);
        Timer burst{};
        if (waiting > 0) StartTimerMs(&burst, kBurstMs);
        else last = true;
        if (waiting > kBacklog) {
            dataPhase = 1;
            LogMasked(LOG_FAX, "Safety pool\n");
        } else {
            last = true;
        }
        int fill = 0;
        while (fill < kChunk && waiting > 0 && !TimerExpired(&burst)) {
            uint8_t b = 0;
            if (Readline(port, &b) != 0) {
                last = true;
                break;
            }
            --waiting;
            // Bytes that arrive during the pass are taken too, up to the size of the chunk or the
            // end of the time limit.
            if (waiting == 0) waiting = LineInputCount(port);
            // A negative result is the end of the page data; otherwise it is the number of bytes
            // stored. That may be at most one per call, as the last place in chunk has room for
            // one.
            const int r = decoder_.Put(b, &chunk[fill]);
            if (r < 0) {
                LogMasked(LOG_FAX, "Stream end\n");
                receiverFlag = 0;
                SetPortStatus(port, 0);
                last = true;
                break;
            }
            fill += r;
        }
        if (fill > 0) {
            // Bytes decoded before the end mark in the same pass are still written.
            const int32_t w = WriteBuffered(chunk, static_cast<uint16_t>(fill), false);
            if (w < 0) {
                result = w;
                last = true;
            }
            // Restarted whenever data came in, so the timer measures silence and not the length of
            // the page.
            StartTimer(&mainTimer, static_cast<int32_t>(replyTimeout));
        } else {
            last = true;
        }
    }
    // A line that falls silent ends the page as its end mark would, and what arrived is kept.
    if (receiverFlag && TimerExpired(&mainTimer)) {
        LogMasked(LOG_FAX, "Stream end on timeout\n");
        SetPortStatus(port, 0);
        receiverFlag = 0;
    }
    // Below this line the page is over. The buffer has to be flushed before FindEols, which looks
    // for the page end in the file; a write error from above is not replaced by a later one.
    if (receiverFlag && result >= 0) return result;
    if (writeFill > 0) {
        const int32_t w = WriteBuffered(nullptr, 0, true);
        if (result == 0) result = w;
    }
    FindEols();
    return result;
}

int32_t FaxReceiver::WriteBuffered(const uint8_t* data, uint16_t count, bool flush) {
    // The buffer is written out when the new bytes would not fit, and they then go into the empty
    // buffer. One call must therefore not bring more than kFaxPageBufferSize bytes. With flush set
    // the data argument is ignored.
    if (writeFill + count > kFaxPageBufferSize || flush) {
        if (writeFill > 0 && FileWrite(pageBuffer, writeFill) != writeFill) return -1;
        writeFill = 0;
        if (flush) return 0;
    }
    if (count > 0) std::memcpy(pageBuffer + writeFill, data, count);
    writeFill = static_cast<uint16_t>(writeFill + count);
    // Counts bytes still in the buffer as well; FindEols replaces the value with the length found
    // in the file.
    pageBytes += count;
    totalBytes += count;
    return 0;
}

void FaxReceiver::FindEols() {
    const int32_t end = FileTell();
    if (end < 0) return;
    // The RTC is looked for in the last bytes of this page only: a short
    // page must not be cut back into the page or the header before it.
    int32_t from = end - kRtcSearchTail;
    if (from < pageStart) from = pageStart;
    uint8_t tail[kRtcSearchTail];
    int32_t n = 0;
    if (end > from && FileSeek(from) == from) n = FileRead(tail, static_cast<uint16_t>(end - from));
    // The RTC at whatever bit alignment it came in, followed by whatever the
    // modem gave after it; it is written again in its normalised form right
    // after the page's last data bit.
    size_t keep = 0;
    int zeroBits = 0;
    int32_t rtcAt = -1;
    bool fill = false;
    if (FindRtc(tail, static_cast<size_t>(n), &keep, &zeroBits)) {
        rtcAt = from + static_cast<int32_t>(keep);
        // The last code of the page may end in up to three 0 bits, which must
        // not be taken from the first EOL: a fill byte keeps them apart.
        fill = keep > 0 && zeroBits < 4;
        LogMasked(LOG_FAX, "EOLs found. %X\n", static_cast<unsigned>(rtcAt));
    } else {
        // No recognisable RTC: it takes the place of the last 9 bytes (or
        // follows a page shorter than that).
        LogMasked(LOG_FAX, "EOLs not found.\n");
        // A page from 500 to 1500 without an RTC gets one at 1491, so its length stays the same.
        rtcAt = end - static_cast<int32_t>(kRtcLength);
        if (rtcAt < pageStart) rtcAt = pageStart;
    }
    FileSeek(rtcAt);
    const uint8_t zero = 0;
    if (fill) {
        FileWrite(&zero, 1);
        ++rtcAt;
    }
    FileWrite(NormalRtc(), kRtcLength);
    const int32_t cut = rtcAt + static_cast<int32_t>(kRtcLength);
    // Removes what the modem sent behind the RTC. When the file has grown past its old end there
    // is nothing to cut.
    if (cut < end) FileTruncate(cut);
    FileSeek(cut);
    // The length includes the RTC just written, so even a page without data does not come out as
    // 0.
    pageBytes = static_cast<uint32_t>(FileTell() - pageStart);
}

// ---- the fax file ----------------------------------------------------------------

int FaxReceiver::OpenOutput() {
    pageNumber = 1;
    faxHeader = MakeFaxFileHeader(NowDosDateTime(nullptr), stationId);
    // A name set beforehand is used as it stands.
    if (!currentFile[0]) MakeFileName(currentFile);
    fileHandle = FileCreate(currentFile);
    if (fileHandle == -1) return 1;
    if (FileWrite(&faxHeader, sizeof faxHeader) != sizeof faxHeader) {
        // A file without a complete main header is not left behind.
        FileClose();
        plat::RemoveFile(currentFile);
        return 1;
    }
    // The file is complete up to here. EndPage moves the mark on with each stored page, and Finish
    // cuts off what lies beyond it.
    keptEnd_ = static_cast<int32_t>(sizeof faxHeader);
    LogMasked(LOG_FAX, "OpenwriteOK\n");
    StartTimerMs(&durationTimer, 0);
    return 0;
}

// Returns 1 on success, like PageHeader, so StartPage can use both results as its ok value.
int FaxReceiver::EmptyPageHeader() {
    FaxPageHeader empty{};
    return FileWrite(&empty, sizeof empty) == sizeof empty ? 1 : 0;
}

int FaxReceiver::PageHeader() {
    pageHeader = FaxPageHeader{};
    if (fine) pageHeader.flags |= kFaxPageFine;
    return FileWrite(&pageHeader, sizeof pageHeader) == sizeof pageHeader ? 1 : 0;
}

// Makes the data already in the file count as a page. For a third page the count goes from 2 to 3,
// the header of page 3 receives the length, and the main header is rewritten with 3. It needs
// pageBytes as FindEols left it.
uint16_t FaxReceiver::EndPage() {
    const int32_t end = FileTell();
    faxHeader.pageCount = static_cast<uint16_t>(faxHeader.pageCount + 1);
    byteCount += pageBytes;
    pageHeader = FaxPageHeader{};
    if (fine) pageHeader.flags |= kFaxPageFine;
    pageHeader.length = pageBytes;
    // The page's own header first, then the count of the main header: a file
    // cut off between the two never counts a page without its length.
    uint16_t r = crUpdatePageHeader(faxHeader.pageCount, pageHeader);
    if (r == 0) r = crUpdateMainHeader();
    // On failure the count goes back and keptEnd_ stays at the page before, so Finish cuts this
    // page off.
    if (r != 0) faxHeader.pageCount = static_cast<uint16_t>(faxHeader.pageCount - 1);
    else if (end >= 0) keptEnd_ = end;
    // Cleared on failure too, so that StartPage or Finish does not enter the same page twice.
    pageBytes = 0;
    LogMasked(LOG_FAX, "writepage %d\n", r);
    return r;
}

uint16_t FaxReceiver::crUpdateMainHeader() {
    LogMasked(LOG_FAX, "crUpdateMainHeader\n");
    const int32_t at = FileTell();
    if (at < 0) return 1;
    if (FileSeek(0) != 0) return 1;
    // The outcome is noted first, so that the position is restored even after a failed write; the
    // next page is appended there.
    const bool written = FileWrite(&faxHeader, sizeof faxHeader) == sizeof faxHeader;
    if (FileSeek(at) != at) return 1;
    return written ? 0 : 0x41;
}

uint16_t FaxReceiver::crUpdatePageHeader(uint16_t page, const FaxPageHeader& header) {
    LogMasked(LOG_FAX, "crUpdatePageHeader\n");
    const int32_t at = FileTell();
    if (at < 0) return 1;
    // Leaves the file at the header of that page, where the write below goes. On failure the old
    // position is restored and the code passed on.
    const int16_t located = caLocatePage(page);
    if (located != 0) {
        FileSeek(at);
        return static_cast<uint16_t>(located);
    }
    const bool written = FileWrite(&header, sizeof header) == sizeof header;
    if (FileSeek(at) != at) return 1;
    return written ? 0 : 0x41;
}

int FaxReceiver::Finish() {
    if (receiverFlag) {
        // The call ended inside a page: what arrived of it is kept as a page.
        receiverFlag = 0;
        // The order matters: FindEols works on the file, so the buffered rest has to be in it
        // first.
        if (writeFill > 0) WriteBuffered(nullptr, 0, true);
        FindEols();
    }
    if (pageBytes > 0) EndPage();
    int result = 0;
    // Judged by pages entered in the headers, not by bytes received. The cut also removes the
    // header of a page that was begun but not kept.
    if (faxHeader.pageCount > 0) {
        // Nothing of a page that was not kept stays behind the last one.
        if (FileSize() > keptEnd_) FileTruncate(keptEnd_);
        WriteCover();
        FileClose();
        result = 1;
    } else {
        // Not one page was kept, so neither a fax file nor a cover remains, and the result is 0.
        FileClose();
        plat::RemoveFile(currentFile);
    }
    fileHandle = -1;
    return result;
}

char* FaxReceiver::MakeFileName(char* out) {
    const std::string folder = FolderWithBackslash(GetHomeDir()) + "VSTUPNI\\";
    plat::MakeFolder(folder);
    // Kept in the member because WriteCover puts the same number into the cover. Number 0x1A2B
    // gives 00001a2b.FAX.
    faxNumber = NextFaxFileNumber();
    std::snprintf(out, kFaxFileNameSize, "%s%08lx.FAX", folder.c_str(), static_cast<unsigned long>(faxNumber));
    return out;
}

int FaxReceiver::WriteCover() {
    FaxCoverFile cover{};
    const uint32_t now = NowDosDateTime(nullptr);
    cover.stationId.assign(stationId);
    cover.stationId2.assign(stationId);
    cover.written = cover.written2 = now;
    // A result other than broken is recorded as finished.
    cover.result = resultCode == FAXRX_SHOW_BROKEN ? FAXRX_SHOW_BROKEN : FAXRX_SHOW_FINISHED;
    cover.pages = faxHeader.pageCount;
    const int32_t ms = ElapsedTime(&durationTimer);
    // Rounded up to whole seconds: 1 ms counts as 1 and 61001 ms as 62. The time runs from the
    // opening of the file.
    cover.seconds = static_cast<uint16_t>((ms + 999) / 1000);
    cover.faxNumber = cover.faxNumber2 = faxNumber;
    cover.receivedBytes = byteCount;
    std::string name = currentFile;
    const size_t dot = name.rfind('.');
    const size_t slash = name.rfind('\\');
    // A dot counts as the start of the extension just when it stands behind the last backslash;
    // otherwise a dotted folder name would be cut. The cover thus gets the name of the fax file
    // with .FCK.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.erase(dot);
    name += ".FCK";
    return WriteFaxCoverFile(cover, name.c_str());
}
