// FaxBase: what a fax call on a modem line needs in either direction (the
// common base of the transmit and receive machines).  It holds the line, the
// fax class, the reply buffer where modem replies and HDLC frames collect,
// the call's timers, the station identifier, the T.30 parameters agreed with
// the far end, a page buffer and one open fax file reached only through the
// virtual file operations (a derived class can keep the file elsewhere; the
// base works on plain files).
//
// The T.30 and modem operations (commands and replies, HDLC frames through a
// class-1 modem, DIS/DCS, TCF, the speed table, class-2 parameters) are
// members too; they live in fax_t30.cpp.
//
// Beside the class: DetectFaxClass (fax_class.h), StripReplyPrefix,
// ReadIniNumber and HangUpFaxLine.
#pragma once

#include <cstdint>
#include <vector>

#include "gateway/fax/fax_file.h"
#include "gateway/line/port_record.h"
#include "store/util/timer.h"

constexpr int kFaxPageBufferSize = 9472;
constexpr int kFaxReplyBufferSize = 256;
constexpr int kFaxStationIdSize = 21;
constexpr int kFaxFileNameSize = 255;
constexpr int kFaxTcfBufferSize = 8192;
constexpr int kFaxSpeedCount = 6;

// T.30 frame codes as a class-1 modem delivers them (first bit received in
// bit 0).  Sent with the X bit set where the table says so.
enum : uint8_t {
    FCF_DIS = 0x80,
    FCF_CSI = 0x40,
    FCF_DCS = 0x83,     // sent
    FCF_TSI = 0x43,     // sent
    FCF_MPS = 0x4F,
    FCF_EOP = 0x2F,
    FCF_DCN = 0xFB,
    FCF_TSI_RX = 0x42,
    FCF_FTT = 0x44,
    FCF_RTN = 0x4C,
    FCF_DCS_RX = 0x82,
    FCF_CFR = 0x84,
    FCF_DCN_RX = 0xFA,
    FCF_MCF = 0x8C,
    FCF_RTP = 0xCC,
};

// ProcessFrame's result when a DCN arrived.
constexpr uint16_t kFaxGotDcn = 9902;

// One row of the speed table.
struct FaxSpeed {
    uint32_t bitRate;
    const char* modulation;   // class-1 code with long training
    uint8_t disBits;          // rate bits of the second FIF byte of a DIS
    uint8_t dcsBits;          // ... of a DCS
};
extern const FaxSpeed kFaxSpeeds[kFaxSpeedCount];

// One row of the scan-time table.
struct FaxScanTime {
    uint8_t msNormal, msFine;
    uint8_t dcsNormal, dcsFine;
};
extern const FaxScanTime kFaxScanTimes[8];

// The four FIF bytes of a DIS or DCS as this side sends them.
struct DisDcsFif {
    uint8_t b[4];
};
// isDis: the DIS of a receiver; otherwise the DCS for speedIndex.
DisDcsFif BuildDisDcs(bool isDis, uint32_t speedIndex, bool fineRequested, bool fineInUse, uint8_t scanTimeCode);
// The class-1 modulation code (long training) of the rate a received DCS
// announces, and its speed index; V.17 rates below 12000 have codes of their
// own ("97", "73").
const char* DcsModulation(uint8_t fif2, uint32_t* speedIndex);

// Zero fill before the EOL codes of T.4 page data (MSB first), so that each
// coded line takes at least the minimum scan-line time the call agreed:
// every line that holds data gets zero bits in front of its closing EOL up
// to minBits bits.  The EOLs of the RTC are left as they are.  Streams
// across calls; Flush writes the last part byte (zero-padded).
class ScanLineFill {
public:
    void Reset(uint32_t minBits);
    void Feed(const uint8_t* in, size_t n, std::vector<uint8_t>& out);
    void Flush(std::vector<uint8_t>& out);
    bool active() const { return minBits_ > 0; }
private:
    void Put(int bit, std::vector<uint8_t>& out);
    uint32_t minBits_ = 0;
    uint32_t zeroRun_ = 0;
    uint32_t lineBits_ = 0;
    bool lineHasData_ = false;
    bool seenEol_ = false;
    uint8_t byte_ = 0;
    int bits_ = 0;
};

class FaxBase {
public:
    FaxBase(PortRecord* port, uint16_t faxClass, uint32_t jobStatus);
    virtual ~FaxBase();
    FaxBase(const FaxBase&) = delete;
    FaxBase& operator=(const FaxBase&) = delete;

    // --- virtual operations ------------------------------------------------
    // Positions the file at the header of a page: 0 there, 1 no such page or
    // not reachable, -1 a page header that cannot be read whole.
    virtual int16_t caLocatePage(uint16_t page);
    virtual void FileClose();
    virtual int32_t FileTell();
    virtual int32_t FileSize();
    virtual void FileTruncate(int32_t length);
    virtual int32_t FileSeek(int32_t position);
    virtual uint16_t FileRead(void* buffer, uint16_t count);
    virtual int FileOpenRead(const char* name);
    virtual uint16_t FileWrite(const void* buffer, uint16_t count);
    virtual int FileCreate(const char* name);
    // Where the page that starts at *position ends in a file without page
    // index (SearchPageEnd of fax_file.h on this object's file).
    virtual uint32_t FindPagePattern(int32_t* position, int32_t limit);
    virtual void Notify() {}
    virtual void SetState(uint32_t newState) { state = newState; }

    // --- commands and replies ---------------------------------------------
    int SendFaxCommand(const char* command);
    int SendFaxCommandNow(const char* command);
    void ResetReply();
    void StartFrameReceive();
    void StartFrameSend();
    // Adds the bytes waiting on the line to replyBuffer; 1 when a line ended
    // (CR), 0 otherwise (the partial line stays).
    int ReadReplyLine();

    // --- HDLC frames (class 1) --------------------------------------------
    void SendFrameHeader(bool final);
    void SendFrameEnd();
    void SendShortFrame(uint8_t fcf);
    // A TSI or CSI frame (fcf) of the station identifier: stationId padded
    // to 20 characters, the last character first, as T.30 sends it.
    void SendStationIdFrame(uint8_t fcf);
    void SendTsiFrame();
    void SendCsiFrame();
    void SendDisDcsFrame(bool isDis);
    void SendTcf();
    // Interprets the frame in replyBuffer[0..replyLength): 0, or kFaxGotDcn.
    uint16_t ProcessFrame(uint32_t* retrain, uint32_t* final);
    void ParseDisDcs(bool isDis, uint8_t fif2, uint8_t fif3);
    void ParseClass2Dcs(const char* text);
    void ComputeMinBytes();
    void QueryModulations(bool transmit);
    void SetModemSpeeds(const uint32_t flags[kFaxSpeedCount], uint32_t index);
    int StepDownSpeed();
    // The V.17 rates train short from the first page on: modulationCode
    // moves to its short-training code ("121" -> "122"); the others stay.
    void UseShortTraining();
    uint32_t GetBitRate() const { return bitRate; }

    // Writes all n bytes to the line, waiting (on the injectable clock) for
    // room in the output queue while the driver takes only part of them;
    // false when the rest could not be written within ms.
    bool WriteLineAll(const uint8_t* data, uint32_t n, uint32_t ms);

    // --- fields -----------------------------------------------------------
    uint32_t statusChanged = 0;
    uint32_t commandSent = 0;
    char resolutionText[2] = {'0', 0};
    uint8_t scanTimeCode = 0;
    uint32_t replyTimeout = 15;
    uint16_t hangupCode = 0;
    uint32_t bitRate = 0;
    char* currentFile = nullptr;          // kFaxFileNameSize bytes
    char dcsText[21] = {};
    uint8_t displayState = 27;
    Timer mainTimer = {};
    Timer connectTimer = {};
    char* stationId = nullptr;            // kFaxStationIdSize bytes
    uint8_t* replyBuffer = nullptr;       // kFaxReplyBufferSize bytes
    uint32_t replyLength = 0;
    uint32_t initRetries = 0;
    int fileHandle = -1;
    FaxFileHeader faxHeader = {};
    FaxPageHeader pageHeader = {};
    uint32_t fine = 0;
    uint32_t wide = 0;
    uint32_t ecm = 0;
    uint32_t remoteFine = 0;
    uint32_t remoteWide = 0;
    uint32_t cfrReceived = 0;
    uint16_t minBytesPerLine = 0;
    uint16_t faxClass = 1;
    PortRecord* port = nullptr;
    uint32_t lineReady = 0;
    uint8_t* pageBuffer = nullptr;        // kFaxPageBufferSize bytes
    uint32_t receiverFlag = 0;
    uint32_t jobStatus = 0;
    Timer statusTimer = {};
    uint32_t state = 0;
    uint32_t localSpeeds[kFaxSpeedCount] = {};
    uint32_t remoteSpeeds[kFaxSpeedCount] = {};
    uint32_t finalFrame = 0;
    uint8_t lastFcf = 0;
    uint32_t maxBitRate = 14400;
    uint32_t speedIndex = 0;
    char modulationCode[4] = {};
    uint8_t tcfBuffer[kFaxTcfBufferSize];

    // True when the constructor got all its buffers.
    bool ok() const { return pageBuffer && replyBuffer && stationId && currentFile; }
};

// Whether page data crosses the modem link with its bytes in the other bit
// order than the fax file holds them (the file: first bit on the line in the
// most significant bit).  Class 1 always; class 2 and 2.0 when the phase C
// bit order set in the modem (+FBOR / +FBO) is direct (0 or 2: the first bit
// on the line travels as the least significant bit of the byte on the
// serial link).  The same holds for page data received.
inline bool PhaseCBytesReversed(uint16_t faxClass, uint8_t bitOrder) {
    return faxClass == 1 || (bitOrder & 1) == 0;
}

// Cuts a modem reply down to what follows its first colon or, without one,
// its first double quote, trimmed of blanks and tabs, in place.  A text
// with neither is left as it is.
char* StripReplyPrefix(char* text);
// The decimal number at the start of a private-profile value (at most 79
// characters read, the first 19 converted); the default when the key is
// missing or empty.
int32_t ReadIniNumber(const char* section, const char* key, int32_t defaultValue, const char* file);
// Drops DTR for 3 seconds, then the modem's own hang-up while carrier stays.
void HangUpFaxLine(PortRecord* port);
// Destroys a fax machine (its destructor hangs up): its last display state,
// 0 without a machine.
uint8_t DeleteFaxMachine(FaxBase* machine);
