// The ZMODEM engine: frame layer (headers, ZDLE escaping, data subpackets and
// their checksums, timed writes), the transfer object XferSession with its
// options, hooks and file lists, the receive engine and the entry points.
//
// One batch runs on one already connected CommPort; everything about it lives
// in one XferSession, created by the entry point for the duration of the call.
// Where received files go and which files are sent is decided by the open
// hook (SetXferOpenHook) and the close hook (SetXferCloseHook).
#pragma once

#include <cstdint>
#include <string>

#include "gateway/line/comm_port.h"

// ---- protocol constants -------------------------------------------------------

enum : int {
    ZPAD = '*',
    ZDLE = 0x18,
    ZDLEE = 0x58,   // escaped ZDLE
    ZBIN = 'A',     // binary header, CRC-16
    ZHEX = 'B',     // hex header, CRC-16
    ZBIN32 = 'C',   // binary header, CRC-32
    XON = 0x11,
    XOFF = 0x13,
    CAN = 0x18,
};

// Frame types.
enum : int {
    ZRQINIT = 0, ZRINIT = 1, ZSINIT = 2, ZACK = 3, ZFILE = 4, ZSKIP = 5, ZNAK = 6, ZABORT = 7,
    ZFIN = 8, ZRPOS = 9, ZDATA = 10, ZEOF = 11, ZFERR = 12, ZCRC = 13, ZCHALLENGE = 14,
    ZCOMPL = 15, ZCAN = 16, ZFREECNT = 17, ZCOMMAND = 18, ZSTDERR = 19,
};

// Data subpacket end codes (the character after ZDLE) and the two rubout escapes.
enum : int { ZCRCE = 'h', ZCRCG = 'i', ZCRCQ = 'j', ZCRCW = 'k', ZRUB0 = 'l', ZRUB1 = 'm' };

// Positions of the flag bytes in the four header bytes ZP0..ZP3.
enum : int { ZP0 = 0, ZP1 = 1, ZP2 = 2, ZP3 = 3, ZF0 = 3, ZF1 = 2, ZF2 = 1, ZF3 = 0 };

// Receiver capability flags (ZF0 of ZRINIT).
enum : int { CANFDX = 0x01, CANOVIO = 0x02, CANBRK = 0x04, CANFC32 = 0x20 };

// Conversion option ZCRESUM (ZF0 of ZFILE) and the management options (ZF1).
enum : int { ZCRESUM = 3 };
enum : int { ZMNEWL = 1, ZMCRC = 2, ZMAPND = 3, ZMCLOB = 4, ZMNEW = 5, ZMDIFF = 6, ZMPROT = 7 };

// Option codes of XferSend and XferReceive (the list ends with XFER_OPT_END).
// Those marked "value" are followed by one 32-bit value.
enum : int32_t {
    XFER_OPT_END = 0,
    XFER_OPT_NONE = 1001,                // accepted by both, does nothing
    XFER_OPT_KEEP_FOLDERS = 1005,        // names keep their folder part
    XFER_OPT_CARRIER_WATCH = 1006,       // abort with XFER_CARRIER_LOST when DCD drops
    XFER_OPT_UNUSED_VALUE = 1007,        // value; accepted, no effect
    XFER_OPT_RECURSIVE = 1009,           // send: the file list descends into sub-folders
    XFER_OPT_RESUME = 1014,              // receive: resume; send: announce ZCRESUM
    XFER_OPT_HOLD_DURING_WRITES = 1015,  // receive: hold the line around disk writes
    XFER_OPT_NO_STREAMING = 1017,        // send: no sliding window
    XFER_OPT_ZMNEWL = 1018,              // send: management option ZMNEWL
    XFER_OPT_ZMAPND = 1019,              // send: management option ZMAPND
    XFER_OPT_ZMCLOB = 1020,              // send: management option ZMCLOB
    XFER_OPT_ZMDIFF = 1021,              // send: management option ZMDIFF
    XFER_OPT_ZMPROT = 1022,              // send: management option ZMPROT
    XFER_OPT_ZMNEW = 1023,               // send: management option ZMNEW
    XFER_OPT_UNUSED_VALUE2 = 1027,       // value; accepted, no effect
    XFER_OPT_ERROR_LIMIT = 1028,         // value: consecutive errors that end the batch (10)
    XFER_OPT_WINDOW_SIZE = 1029,         // value; send: sliding window in bytes (4096)
};

// Status codes of the engine.
enum : int {
    XFER_BAD_OPTION = -7,
    XFER_TIMEOUT = -8,
    XFER_SUBPACKET_TOO_LONG = -31,
    XFER_NO_MEMORY = -601,
    XferOpenFailed = -602,
    XFER_REMOTE_CANCEL = -606,
    XFER_SHORT_WRITE = -607,
    XFER_TOO_MANY_ERRORS = -610,
    XFER_BUFFER_WRITE_FAILED = -612,
    XFER_BAD_EOF_POSITION = -614,
    XFER_CHAR_WRITE_FAILED = -615,
    XFER_CARRIER_LOST = -618,
    XFER_NOTHING_SENT = -619,
    XFER_SKIP_FILE = -620,
};

constexpr int kXferBufferSize = 1024;
constexpr int kXferNameSize = 144;        // receive side: the offered name
constexpr int kXferSendNameSize = 512;    // send side: the path of the file sent
constexpr int kXferLogLineSize = 84;      // a trace line holds at most 83 characters
constexpr int kXferSearchLevels = 10;
constexpr int kXferInputChunk = 8192;    // most input taken from the port at once
constexpr int kXferFileAhead = 32768;    // sending: file bytes read at once
constexpr int kXferOutputGroup = 16384;  // data subpackets gathered for one port write

// ---- open files, file lists ------------------------------------------------------

// The open-file record the open hooks return.  The engine positions,
// measures and closes the file through the enciphered file layer's handle
// and frees the record itself.
struct XferFile {
    int32_t handle = -1;
};

struct XferSession;

// The list of files to send (or, on the receive side, the look-up of a local
// file of the offered name).  Next gives 1 with a current path, 0 at the end.
struct XferFileList {
    std::string listText;        // the remaining text of the names
    int recursive = 0;
    std::string currentPath;     // the file found (lowercased)
    int32_t size = 0;
    int32_t seconds = 0;         // its time as seconds (UnixTimeFromDate of its local time)
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int searchErrno = 0;         // error number of the last search that found nothing
    struct Level;
    Level* levels = nullptr;     // kXferSearchLevels search levels
    std::string prefix;          // folder prefix, built up as the search descends
    std::string pattern;         // current name pattern
    int state = 0;
    int level = 0;

    int Next();
    void Destroy();              // closes every open search and frees the list
};

// Returns a list (none when memory runs out).  text: names separated by
// blanks, ',' or ';', each a DOS path whose last part may hold wildcards.
XferFileList* NewXferFileList(const char* text, int recursive);

// ---- hooks -------------------------------------------------------------------------

using XferLogFn = void (*)(const char* line);
using XferProgressFn = void (*)(XferSession* session);
// May rewrite name (room for kXferNameSize bytes on the receive side).
using XferOpenHook = XferFile* (*)(XferSession* session, char* name, const char* mode);
using XferAbortHook = int (*)(XferSession* session);
// Completes a received file (time, delivery) and closes it: it must close
// session->currentFile->handle; the engine frees the record afterwards.
using XferCloseHook = void (*)(XferSession* session);

// nullptr restores the default (DefaultXferOpen / DefaultXferClose).
void SetXferOpenHook(XferOpenHook hook);
void SetXferCloseHook(XferCloseHook hook);
XferFile* DefaultXferOpen(XferSession* session, char* name, const char* mode);
void DefaultXferClose(XferSession* session);
int CarrierAbortHook(XferSession* session);

// ---- the session --------------------------------------------------------------------

struct XferSession {
    XferFileList* fileList = nullptr;
    char* fileName = nullptr;              // owned: kXferNameSize (receiving) or kXferSendNameSize bytes
    int32_t blockCount = 1;
    int32_t position = 0;
    int32_t fileSize = 0;
    int32_t fileTime = -1;
    XferLogFn log = nullptr;
    XferProgressFn progress = nullptr;
    uint8_t* buffer = nullptr;             // kXferBufferSize bytes, owned
    XferFile* currentFile = nullptr;
    CommPort* port = nullptr;
    int32_t filesDone = 0;
    int32_t status = 0;
    int32_t bufferLength = 0;
    int32_t totalErrors = 0;
    int32_t consecutiveErrors = 0;
    uint8_t direction = 0;                 // 1 sending, 0 receiving
    uint8_t stripFolders = 1;
    uint8_t protocol = 7;
    int32_t canCount = 0;
    int32_t garbageCount = 0;
    int32_t receiverFlags = 0;
    int32_t repositioned = 0;
    int32_t receiverBufferLength = 0;
    int32_t bytesSinceZcrcw = 0;
    uint8_t header[4] = {0, 0, 0, 0};      // ZP0..ZP3 of the last header received
    int32_t headerFormat = 0;              // ZBIN, ZHEX, ZBIN32 or negative
    int32_t resume = 0;                    // XFER_OPT_RESUME
    int32_t receiveFlag1015 = 0;           // XFER_OPT_HOLD_DURING_WRITES
    int32_t streaming = 1;
    int32_t windowSize = 4096;
    int32_t conversionOption = 0;          // ZF0 of the last ZFILE
    int32_t managementOption = 0;          // ZMNEWL..ZMPROT, 0 for none
    int32_t hexLineEndSeen = 0;
    int32_t errorLimit = 10;
    int32_t lastBlockSize = 0;
    // Receive side: the open decision takes the name from the file list.
    uint8_t lookupNameFlag = 0;
    // The port's result of the last read (XFER_TIMEOUT for a time-out).
    int32_t lastReadStatus = 0;
    int32_t carrierWatch = 0;              // XFER_OPT_CARRIER_WATCH
    int32_t recursiveList = 0;             // XFER_OPT_RECURSIVE
    int32_t lastSync = 0;                  // sending: position the receiver has confirmed
    uint8_t cleanedUp = 0;                 // XferCleanup has run for this batch
    // Input taken from the port's queue and not read yet (the queue's head):
    // whatever is waiting is taken in one read, up to kXferInputChunk bytes.
    uint8_t rxAhead[kXferInputChunk] = {};
    int32_t rxCount = 0;
    int32_t rxPos = 0;
    // Sending: encoded data subpackets not yet handed to the port.  They go
    // out before anything else is written and before the engine waits for
    // input, so the far end never waits for bytes still held here.
    uint8_t txGroup[kXferOutputGroup + 2 * kXferBufferSize + 16] = {};
    int32_t txCount = 0;
    // Sending: the current file read ahead, fileAheadCount bytes from
    // position fileAheadAt, so that a block seldom costs a read of its own.
    uint8_t fileAhead[kXferFileAhead] = {};
    int32_t fileAheadAt = 0;
    int32_t fileAheadCount = 0;
};

// ---- entry points -------------------------------------------------------------------

// Options: XFER_OPT_* codes, some followed by one value, ended by
// XFER_OPT_END.  Result: the session status when it is not 0, else the number
// of files done; XFER_BAD_OPTION for an unknown code (nothing sent).
int XferReceive(CommPort* port, XferLogFn log, XferProgressFn progress, ...);
int XferSend(CommPort* port, const char* listText, XferLogFn log, XferProgressFn progress, ...);
// The same with the options as an array ended by XFER_OPT_END.
int XferReceiveOptions(CommPort* port, XferLogFn log, XferProgressFn progress, const int32_t* options);
int XferSendOptions(CommPort* port, const char* listText, XferLogFn log, XferProgressFn progress,
                    const int32_t* options);

// ---- session operations ------------------------------------------------------------

int XferInit(XferSession* s);
void XferLog(XferSession* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
int XferAbortCheck(XferSession* s);
void XferCleanup(XferSession* s);
int XferOpenFile(XferSession* s);
void XferCloseFile(XferSession* s);
// The part of a name after the last '\' or, when there is none, the last ':'.
const char* StripPath(const char* name);

int ZmodemReceiveBatch(XferSession* s);
int XferSendFiles(XferSession* s);

int32_t UnixTimeFromDate(int year, int month, int day, int hour, int minute, int second);
int32_t JulianDayNumber(int year, int month, int day);
void DateFromJulianDay(int32_t jdn, int* year, int* month, int* day);

// ---- input of the session --------------------------------------------------------

// One character within ms milliseconds (the port's negative result on failure).
int XferReadChar(XferSession* s, int ms);
// 1 when no input is waiting, neither taken from the port nor in its queue.
int XferInputEmpty(XferSession* s);
// Discards every character waiting.
void XferDiscardInput(XferSession* s);
// Gives c back: the next XferReadChar returns it.
void XferUnreadChar(XferSession* s, int c);

// ---- frame layer --------------------------------------------------------------------

int ReadFrameHeader(XferSession* s, int once);
int GetPad(XferSession* s);
int GetHeaderType(XferSession* s);
int ReadHeaderChar(XferSession* s);
int ReadHexFrameHeaderData(XferSession* s);
int ReadBinaryHeaderData(XferSession* s, int crc32);
int ReadByte(XferSession* s);
// End code ZCRCE..ZCRCW, XFER_SUBPACKET_TOO_LONG above kXferBufferSize data
// bytes, -1 for a bad end code or checksum, or a negative read failure.
int ReadDataSubpacket(XferSession* s);

int SendHexHeader(XferSession* s, int type, const uint8_t* hdr);
int SendBinaryHeader(XferSession* s, int type, const uint8_t* hdr);
int SendDataSubpacket(XferSession* s, int length, int endCode);
int WriteChar(XferSession* s, int c);
int WriteBuffer(XferSession* s, const void* data, int length);
// Hands the gathered data subpackets to the port (0, or the status of the failed write).
int FlushOutput(XferSession* s);
// Drops them (the port's output is purged).
void DropOutput(XferSession* s);

// Header bytes helpers: a position to ZP0..ZP3 and back (least significant first).
void PositionToHeader(int32_t position, uint8_t* hdr);
int32_t HeaderPosition(const uint8_t* hdr);
