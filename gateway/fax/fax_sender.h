// FaxSender: the fax transmit machine.  It sends the pages of one or more
// page sources (fax files, or raw page data whose pages end at their RTC)
// over a modem in fax class 1 (the computer runs T.30 through HDLC frames),
// class 2 or class 2.0 (the modem runs T.30).  The caller calls Run again and
// again until it reports the end of the job (3 sent, 4 failed); each call
// reads what the modem has sent so far, does one step and returns.
//
// The page sources come from a derived class (NextSource, IsNextPage); the
// gateway's sender takes them from queued consignments.  FileListFaxSender
// below sends a list of plain files.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "gateway/fax/fax_base.h"

struct FaxGlob;

// Machine states.
enum : uint32_t {
    TF_START = 39,
    TF_INIT = 40,
    TF2_INIT1 = 42,
    TF2_INIT2 = 43,
    TF2_INIT3 = 44,
    TF2_INIT4 = 45,
    TF_DIAL = 46,
    TF_REDIAL = 47,
    TF_REDIAL_WAIT = 48,
    TF1_CONNECT = 49,
    TF1_SEND_TSI = 50,
    TF1_TSI_RESPONSE = 51,
    TF1_DCS_RESPONSE = 52,
    TF1_TRAIN_START = 53,
    TF1_TRAIN_FINISH = 54,
    TF1_WAIT_CFR = 55,
    TF1_WAIT_PAGE_CONNECT = 56,
    TF2_CONNECT = 57,
    TF2_GET_PARAMS = 58,
    TF_WAIT_XON = 59,
    TF_PRE_CONNECT = 60,
    TF_SEND_PAGE = 65,
    TF_DRAIN = 66,
    TF1_PAGE_END = 67,
    TF1_PREPARE_EOP = 68,
    TF1_SEND_EOP = 69,
    TF1_WAIT_MPS = 70,
    TF1_WAIT_MCF = 72,
    TF1_SEND_DCN = 73,
    TF1_HANG_UP = 74,
    TF1_WAIT_HANG_UP = 75,
    TF_SEND_EOP = 76,
    TF2_WAIT_FPTS = 77,
    TF2_WAIT_FET = 78,
    TF2_NEXT_PAGE = 80,
    TF_CLOSE = 81,
    TF_COMPLETE_OK = 82,
    TF_ABORT = 83,
    TF_FAILED = 84,
    TF_DONE = 85,
};

// Step results of Run.
enum : int {
    TF_STEP_DONE = 0,
    TF_STEP_WAITING = 1,
    TF_STEP_PAGE_DATA = 2,
    TF_STEP_SENT = 3,
    TF_STEP_FAILED = 4,
};

// True when text holds only what a dial string may hold (digits, * # , W P
// T ! @, blanks and dashes): nothing that would end the dial command and add
// modem commands of its own.
bool IsSafeDialString(const char* text);

class FaxSender : public FaxBase {
public:
    FaxSender(PortRecord* port, uint16_t faxClass, const char* number);
    ~FaxSender() override;

    virtual int Run(bool abort);
    // Sends page data: each byte in the modem's bit order, DLE doubled, in
    // blocks of 512 (513) bytes, every byte of them (waiting for room in the
    // output queue).  0, or the driver's error when the line would not take
    // the rest within 30 s.
    virtual uint32_t SendPageData(const uint8_t* buffer, uint16_t count);
    virtual int OpenFaxFile(const char* name);
    // 0 ready, 1 no more pages, -1 page unreadable, -2 source cannot be opened.
    virtual int PreparePage(bool first);
    virtual void UpdateJob(uint32_t outcome) { (void)outcome; }
    virtual void ReadPageChunk(uint16_t* read, uint16_t* wanted);
    virtual int NextSource() { return 0; }
    virtual int IsNextPage() { return 0; }

    // The reply reader of Run.
    void ReadModemInput();
    // The step result of a state.
    static int StepResult(uint32_t state);

    char dialText[100] = {};
    uint32_t drainLimit = 0;
    uint16_t pageNumber = 0;
    uint16_t postPageTries = 0;
    uint32_t dataCount = 0;
    uint32_t pageSize = 0;
    uint32_t frameCount = 0;
    uint32_t dialAttempts = 0;
    uint32_t morePages = 0;
    // Phase C bit order set in the class-2 modem (+FBOR / +FBO): 0 direct,
    // the first bit on the line is the least significant bit of each byte
    // on the serial link, so the file's bytes are reversed; 1 reversed, the
    // bytes go as the file holds them.  Class 1 always reverses.
    uint8_t phaseCBitOrder = 0;

protected:
    const FaxGlob& Glob() const;

private:
    bool Begins(const char* text) const;
    void RedialRule();
    void InitFailRule();
    void AbortJob();
    void FlowOff();
    void FlowOnTransmit();
    void WaitMs(uint32_t ms);
    void WriteBytes(std::initializer_list<uint8_t> bytes);
    void ClassOneStep();
    void ClassTwoStep();
    uint32_t WritePageBytes(const uint8_t* data, size_t count);
    bool dlePending_ = false;
    // Class 1: the zero fill of the minimum scan-line time the DCS named.
    ScanLineFill scanFill_;
    std::vector<uint8_t> filled_;
    bool finalPiece_ = false;
    bool prepared_ = false;   // the first page has been made ready
};

// A sender of plain files: each file a fax file or raw page data.
class FileListFaxSender : public FaxSender {
public:
    FileListFaxSender(PortRecord* port, uint16_t faxClass, const char* number, std::vector<std::string> files);
    int NextSource() override;
    int IsNextPage() override;
    void UpdateJob(uint32_t outcome) override { outcome_ = outcome; }
    uint32_t outcome() const { return outcome_; }
private:
    std::vector<std::string> files_;
    size_t next_ = 0;
    uint32_t outcome_ = 0;
};
