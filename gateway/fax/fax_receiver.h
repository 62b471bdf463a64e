// FaxReceiver: answers (or continues) an incoming fax call on a modem of
// class 1 (ITU-T T.31: this side speaks T.30 through HDLC frames), class 2 or
// class 2.0 (the modem runs T.30 and reports it in "+F" lines) and stores the
// pages in a fax file (gateway/fax/fax_file.h).
//
// A step machine: Run does a bounded piece of work and tells the caller how
// to wait before the next call (step results below).  The page data (the
// DLE shielding, the bit order, the write buffer and the normalisation of
// each page's end to one RTC) are read in ReadPageData; the file is written
// page by page so that it is consistent after every page: its main header
// counts exactly the pages whose page header carries their length.
//
// Pages and documents:
//   - a page the modem reports as bad (class 2/2.0 "+FPTS:" 2 RTN or 4 PIN)
//     is cut off the file again; the pages before it stay as they are;
//   - a second document in the same call ("+FET:1") goes on in the same file
//     after the pages of the first, so that one call is one fax file;
//   - a file that holds no page at the end is deleted (Finish).
//
// The gateway thread only.
#pragma once

#include <cstdint>

#include "gateway/fax/fax_base.h"
#include "gateway/fax/fax_reports.h"

// Machine states (the creator sets the first one: 1, 10 or 22).
enum FaxReceiveState : uint32_t {
    rfInit = 1,
    rf1Init = 2,
    rf2Init1 = 3,
    rf2Init2 = 4,
    rf2Init3 = 5,
    rf2Init4 = 6,
    rf2Init5 = 7,
    fpAnswer = 9,
    rf1SendCSI = 10,
    rf1SendDIS = 11,
    rf1CollectFrames = 12,
    rf1CollectRetry1 = 13,
    rf1CollectRetry2 = 14,
    rf1StartTrain = 15,
    rf1CollectTrain = 16,
    rf1Retrain = 17,
    rf1FinishTrain = 18,
    rf1SendCFR = 19,
    rf1WaitPageConnect = 20,
    rf2ValidConnect = 21,
    fpIncoming = 22,
    rf2WaitPage = 23,
    rfStartPageIn = 24,
    rfGetPageData = 25,
    rf1FinishPage = 26,
    rf1WaitEOP = 27,
    rf1WritePage = 28,
    rf1SendMCF = 29,
    rf1WaitDCN = 30,
    rf1WaitHangup = 31,
    rf2GetPageResult1 = 32,
    rf2GetFHNG = 33,
    rfDone = 34,
    rfAbort = 35,
    rfFinished = 36,
    rfFailed = 37,
};

// Step results of Run.
enum : int {
    FAXRX_WORK = 0,       // more work is ready: call again
    FAXRX_WAITING = 1,    // waiting for the modem
    FAXRX_STREAMING = 2,  // data may stream: call again soon (raised priority)
    FAXRX_OVER = 3,       // the reception is over (resultCode 19)
    FAXRX_FAILED = 4,     // failed or aborted (resultCode 17); pages received are kept
};

// Display codes of the reception (the status record's state).
enum : uint8_t {
    FAXRX_SHOW_CONNECTING = 1,
    FAXRX_SHOW_ID = 6,
    FAXRX_SHOW_CONNECTED = 8,
    FAXRX_SHOW_PAGE_DONE = 14,
    FAXRX_SHOW_BROKEN = 17,
    FAXRX_SHOW_FINISHED = 19,
    FAXRX_SHOW_DATA_ERROR = 26,
    FAXRX_SHOW_SETUP = 27,
    FAXRX_SHOW_SETUP_FAILED = 28,
    FAXRX_SHOW_HUNG_UP = 30,
    FAXRX_SHOW_RECEIVING = 35,
};

class FaxReceiver : public FaxBase {
public:
    FaxReceiver(PortRecord* port, uint16_t faxClass, uint32_t jobStatus);
    ~FaxReceiver() override;

    // One step (abort: the operator's break request).
    int Run(bool abort);

    // --- page data and the fax file (virtual operations 13-24) -------------
    // Takes the page data waiting on the line: 0, or the negative result of
    // a failed write.  Clears receiverFlag when the page has ended.
    virtual int32_t ReadPageData();
    // Creates the fax file with its main header: 0, or 1 on failure.
    virtual int OpenOutput();
    // Appends to the write buffer (pageBuffer), writing it when full or on
    // flush: 0, or -1 when the buffer could not be written whole.
    virtual int32_t WriteBuffered(const uint8_t* data, uint16_t count, bool flush);
    // The name of the fax file (out holds kFaxFileNameSize bytes).
    virtual char* MakeFileName(char* out);
    // Counts the page just completed: 0, or the error of the header update.
    virtual uint16_t EndPage();
    virtual uint16_t crUpdateMainHeader();
    virtual uint16_t crUpdatePageHeader(uint16_t page, const FaxPageHeader& header);
    // Ends the file: written when it holds pages, deleted when not.
    virtual int Finish();
    virtual int WriteCover();
    // Normalises the end of the page just written to one RTC.
    virtual void FindEols();
    virtual int EmptyPageHeader();
    virtual int PageHeader();

    // Collects reply bytes; sets lineReady when one reply line is complete.
    void ReadModemInput();

    // --- fields -----------------------------------------------------------
    uint32_t dataPhase = 0;
    uint8_t resultCode = FAXRX_SHOW_BROKEN;
    uint16_t pageNumber = 0;
    uint32_t byteCount = 0;
    uint32_t trainBad = 0;
    uint32_t trainPercent = 0;
    uint32_t collectRetries = 0;
    uint32_t trainRetries = 0;
    uint32_t totalBytes = 0;
    uint32_t pageBytes = 0;
    int32_t pageStart = 0;
    uint16_t writeFill = 0;
    uint32_t moreToFollow = 0;
    uint32_t pageOk = 0;
    uint32_t pageResult = rpsNewDocument;
    uint32_t faxNumber = 0;
    Timer durationTimer = {};
    // Phase C bit order set in the class-2 modem, "+FBOR=" (class 2) or
    // "+FBO=" (class 2.0): 0 direct, the modem gives the first bit on the
    // line in the least significant bit of each byte, so the bytes are
    // reversed into the file's order; 1 reversed, they are stored as
    // delivered.  The constructor sets 0 for class 2, 1 for class 2.0.
    uint8_t phaseCBitOrder = 0;

protected:
    bool FileOpen() const { return fileHandle != -1; }

private:
    void HandleState();
    void TimeoutRule();
    void InitRetryRule(bool logTimeout);
    bool HangUpReportRule(const char* line);
    void Fail() { state = rfAbort; }
    void ReceiveFlow(bool on);
    void RaiseLineSpeed();
    void StartPage();
    void CollectTraining();
    void KeepOrDropClass2Page(const char* line);
    // Whether a set-up command was answered "OK"; when not, the init retry
    // rule has run.
    bool InitAnswered(bool logTimeout);
    // A reply no step of the state takes: an error fails the call, another
    // line is dropped.
    void ErrorOrDrop();
    // The far end's frames, taken one after the other: true once the final
    // one is in (the modem's OK after it).  A frame's CONNECT, the OK after
    // a frame that is not the final one (the next is asked for at once) and
    // other lines (ErrorOrDrop) give false.
    bool FinalFrameIn();
    // "AT+FRM=" with the modulation agreed, sent at once.
    void SendReceiveModulation();
    // The fax file of the call (made once) for a document whose first page
    // comes next: false when it cannot be made.
    bool BeginDocument();
    void Show(uint8_t code) {
        displayState = code;
        statusChanged = 1;
    }
    const char* Reply() const { return reinterpret_cast<const char*>(replyBuffer); }
    bool Is(const char* text) const { return FaxReplyBegins(Reply(), text); }
    bool Has(const char* text) const { return FaxReplyContains(Reply(), text); }

    PageByteDecoder decoder_;
    bool trainDle_ = false;   // the training check's last byte was a DLE
    bool frameDle_ = false;       // an HDLC frame's last byte was an unpaired DLE
    bool awaitSilence_ = false;   // rf1Retrain waits for the line's silence first
    int32_t keptEnd_ = 0;     // file end after the last page kept
};

// Whether the step reads the modem's replies in this state.
bool FaxReceiveWaitsForReply(uint32_t state);
// Name of a state for the log ("" for an unused one).
const char* FaxReceiveStateName(uint32_t state);
