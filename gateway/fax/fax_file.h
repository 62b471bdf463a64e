// The gateway's fax file ("FAXZEQ" version "3.00"): a main header, then each
// page as a page header and its T.4 data (first transmitted bit in the most
// significant bit of each byte, DLE shielding removed, ending in exactly one
// RTC in the normalised form 00 10 01 00 10 01 00 10 01); the ".FCK" cover
// record of a stand-alone receiver; the RTC pattern table and its searches;
// the fax file number; the bit-order reversal of the modem link.
//
// Also a plain writer and reader of whole fax files for tools and tests (the
// fax machines reach their file through the virtual file operations of
// FaxBase instead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/util/text.h"

#pragma pack(push, 1)
struct FaxFileHeader {
    char signature[6];        // "FAXZEQ", no terminator
    char version[4];          // "3.00", no terminator
    uint32_t created;         // packed DOS date and time (local)
    LpStr<20> stationId;      // remote station identification
    uint16_t pageCount;
    uint8_t reserved[105];
    uint32_t firstPage;       // offset of the first page header (146)
};

struct FaxPageHeader {
    uint32_t length;          // page data bytes, this header not included
    uint16_t reserved1;
    uint8_t flags;            // kFaxPageFine, kFaxPageWide
    uint8_t reserved2[9];
};

// The ".FCK" companion of a stand-alone receiver (the size of a cover record).
struct FaxCoverFile {
    LpStr<30> stationId;      // 0
    uint8_t reserved1[50];    // 31
    uint32_t written;         // 81 packed DOS time of writing
    uint8_t result;           // 85 19 finished, 17 interrupted
    uint16_t pages;           // 86
    uint16_t seconds;         // 88
    uint32_t faxNumber;       // 90
    LpStr<30> stationId2;     // 94
    uint32_t receivedBytes;   // 125
    uint8_t reserved2[80];    // 129
    uint32_t faxNumber2;      // 209
    uint32_t written2;        // 213
    uint8_t reserved3[213];   // 217
};
#pragma pack(pop)

static_assert(sizeof(FaxFileHeader) == 146);
static_assert(offsetof(FaxFileHeader, version) == 6);
static_assert(offsetof(FaxFileHeader, created) == 10);
static_assert(offsetof(FaxFileHeader, stationId) == 14);
static_assert(offsetof(FaxFileHeader, pageCount) == 35);
static_assert(offsetof(FaxFileHeader, reserved) == 37);
static_assert(offsetof(FaxFileHeader, firstPage) == 142);
static_assert(sizeof(FaxPageHeader) == 16);
static_assert(offsetof(FaxPageHeader, reserved1) == 4);
static_assert(offsetof(FaxPageHeader, flags) == 6);
static_assert(offsetof(FaxPageHeader, reserved2) == 7);
static_assert(sizeof(FaxCoverFile) == 430);
static_assert(offsetof(FaxCoverFile, written) == 81);
static_assert(offsetof(FaxCoverFile, result) == 85);
static_assert(offsetof(FaxCoverFile, pages) == 86);
static_assert(offsetof(FaxCoverFile, seconds) == 88);
static_assert(offsetof(FaxCoverFile, faxNumber) == 90);
static_assert(offsetof(FaxCoverFile, stationId2) == 94);
static_assert(offsetof(FaxCoverFile, receivedBytes) == 125);
static_assert(offsetof(FaxCoverFile, faxNumber2) == 209);
static_assert(offsetof(FaxCoverFile, written2) == 213);

constexpr const char kFaxSignature[] = "FAXZEQ";
constexpr const char kFaxVersion[] = "3.00";
constexpr uint32_t kFaxFirstPageOffset = sizeof(FaxFileHeader);

enum : uint8_t {
    kFaxPageFine = 0x01,   // fine vertical resolution
    kFaxPageWide = 0x02,   // the page needs page-width code 1
};

constexpr size_t kRtcLength = 9;
constexpr int kRtcPatternCount = 8;
// The eight images of a run of EOL codes at the bit phases that occur, in the
// order they are searched; the first is the normalised RTC.
extern const uint8_t kRtcPatterns[kRtcPatternCount][kRtcLength];
inline const uint8_t* NormalRtc() { return kRtcPatterns[0]; }

// Size of the windows in which page ends are searched and their step (the
// next window overlaps the last 9 bytes of the one before).
constexpr int32_t kPageSearchWindow = 2048;
constexpr int32_t kPageSearchStep = 2039;
// A page end is not searched when less than this remains before the limit.
constexpr int32_t kPageSearchMinimum = 100;
// The receiver looks for the RTC in this many last bytes of a page.
constexpr int32_t kRtcSearchTail = 150;

// The header of a new file: signature, version, the creation time, the
// station id (cut to 20 characters), no pages, first page at 146.
FaxFileHeader MakeFaxFileHeader(uint32_t created, const char* stationId);
bool IsFaxZeqHeader(const FaxFileHeader& header);

// Scans buffer[0..last] for pattern with a match counter that restarts at
// the pattern's first byte after a mismatch; the index at which the match
// begins (it fits inside the buffer), or 0xFFFF.
uint16_t FindPattern(const uint8_t* buffer, uint16_t last, const uint8_t* pattern, uint16_t length);

// What the page search reads: an absolute seek and a read from there.
class PageSearchSource {
public:
    virtual ~PageSearchSource() = default;
    virtual int32_t Seek(int32_t position) = 0;               // new position, -1 failure
    virtual int32_t Read(uint8_t* buffer, int32_t count) = 0; // bytes read, <= 0 none
};

// The page-end search: from *position up to limit in windows of 2048 bytes,
// each searched for the patterns in order.  1 with *position just after the
// first pattern found (capped at limit), or at limit when the data end
// first; 0 when less than 100 bytes remain before limit or nothing could be
// read.  The source is left at the position it had on entry, except after a
// read that gave nothing.
uint32_t SearchPageEnd(PageSearchSource& source, int32_t* position, int32_t limit);

// Normalises the end of one page held in memory as the receiver does with
// its file: the last 150 bytes (never before the page's start) are searched
// for an RTC; the one found is overwritten by the normalised RTC and the
// data cut after it.  A page without a recognisable RTC there gets its last 9
// bytes replaced (a page of fewer than 9 bytes gets the RTC appended).
// Returns true when an RTC was found.
bool NormalizePageEnd(std::vector<uint8_t>& page);

// The byte with its bit order reversed (bit 0 becomes bit 7).
uint8_t ReverseBits(uint8_t byte);
void ReverseBitsInPlace(uint8_t* data, size_t count);

// A new fax file number: carried as the modification time (packed DOS) of
// home + "VYSTUPNI\fmzeq.lfx"; each call gives a number above every number
// given before, in this run or (through the time stamp) an earlier one.
uint32_t NextFaxFileNumber();
// Forgets the last number of this run (tests).
void ResetFaxFileNumber();
// The successor of a packed DOS date and time that is itself a valid one
// (2 seconds later on the calendar, fields carried); always numerically
// larger.
uint32_t NextDosTime(uint32_t packed);

// Writes the 430-byte cover record to name (created or emptied); 1 when all
// bytes were written, 0 otherwise (a short file is deleted again).
int WriteFaxCoverFile(const FaxCoverFile& record, const char* name);

// --- whole files (tools and tests) -----------------------------------------
struct FaxPage {
    std::vector<uint8_t> data;   // MSB first, ends with the normalised RTC
    uint8_t flags = 0;
};

// Result codes of the whole-file operations.
enum : int {
    FAXFILE_OK = 0,
    FAXFILE_OPEN = 1,        // cannot be opened or created
    FAXFILE_IO = 2,          // read or write failed
    FAXFILE_FORMAT = 3,      // not a fax file, or its page index runs past its end
};

// Writes a fax file with the given pages (taken as they are).
int WriteFaxFile(const std::string& path, const std::vector<FaxPage>& pages, const char* stationId,
                 uint32_t created);
// Reads a fax file written by WriteFaxFile or by the receiver.  A file
// without the signature is read as raw data with its pages found by their
// RTC, as the transmit machine reads it.
int ReadFaxFile(const std::string& path, FaxFileHeader* header, std::vector<FaxPage>* pages);
// The same on bytes in memory (the fuzz target uses it).
int ParseFaxFile(const uint8_t* data, size_t size, FaxFileHeader* header, std::vector<FaxPage>* pages);
