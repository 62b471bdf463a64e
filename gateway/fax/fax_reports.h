// What a fax modem reports while it receives: the class-2/2.0 report lines
// ("+FTSI:", "+FDCS:", "+FPTS:", "+FET:", "+FHNG:" and their class-2.0
// names) and the page-data stream with its DLE shielding (ITU-T T.31 and
// T.32: DLE DLE is one data DLE, DLE ETX ends the page).
//
// Pure functions over the bytes the modem sent; no line, no file.
#pragma once

#include <cstddef>
#include <cstdint>

// The value of a report line: what follows its first colon or, without a
// colon, its first double quote, with blanks and tabs trimmed on both sides.
// The line itself when it has neither.  out holds size bytes.
void FaxReportValue(const char* line, char* out, size_t size);
// The decimal number at the start of the report's value (a sign may lead);
// 0 when there is none.  Values beyond the int range are held at its ends.
int FaxReportNumber(const char* line);
// The remote station identifier of a "+FTSI:"/"+FTI:"/"+FCSI:" report: the
// value without the double quotes around it, cut to 20 characters and
// padded with blanks to 20.  out holds 21 bytes.
void FaxReportStationId(const char* line, char* out);

// Whether a report line begins with text (its first characters equal it) or
// contains it.
bool FaxReplyBegins(const char* line, const char* text);
bool FaxReplyContains(const char* line, const char* text);

// Page result of "+FET:" (post-page message): what the next page start means.
enum FaxPageResult : uint32_t {
    rpsBadPage = 0,
    rpsMoreSame = 1,
    rpsNewPage = 2,
    rpsNewDocument = 3,
    rpsEndOfDocument = 4,
};
// "+FET:" values 0 MPS, 1 EOM, 2 EOP, 3 PRI-MPS... to the page result.
FaxPageResult PageResultOfFet(int value);
// Whether a "+FPTS:"/"+FPS:" page status (ITU-T T.32) keeps the page: the
// good ones, 1 MCF, 3 RTP (retrain) and 5 PIP (interrupt), keep it; the bad
// ones, 2 RTN (retrain) and 4 PIN (interrupt), and unknown values drop it.
bool PageStatusKeepsPage(int value);

// Where a page's RTC (six T.4 EOL codes in a row: eleven or more 0 bits, then
// a 1 bit, first bit in the most significant bit of each byte) begins in
// data, at any bit alignment and whatever follows it (zero fill, the 1 bits
// of a modem's idle line, noise).  On success *keep is the number of bytes
// before the RTC that hold page data (the byte with the last data bit
// included; its bits after that one are 0) and *zeroBits the count of those
// trailing 0 bits.  false when data hold no RTC.
bool FindRtc(const uint8_t* data, size_t size, size_t* keep, int* zeroBits);

// The page-data bytes from the modem, one at a time.
class PageByteDecoder {
public:
    // The bytes are stored in the fax file's bit order (the first bit on the
    // line in the most significant bit): bit-reversed when the modem gives
    // that bit in the least significant one, which class 1 always does and
    // classes 2 and 2.0 (3) do under a direct phase C bit order (bitOrder,
    // the +FBOR / +FBO value set in the modem; see PhaseCBytesReversed).
    PageByteDecoder(uint16_t faxClass, uint8_t bitOrder);
    // Takes one byte; stores the data byte it yields (at most one) at *out
    // and gives 1, gives 0 when it yields none, and -1 at the end of the
    // page (DLE ETX; the DLE was stored before as data).
    int Put(uint8_t byte, uint8_t* out);
    bool DlePending() const { return dlePending_; }

private:
    uint16_t faxClass_;
    bool reverse_;
    bool dlePending_ = false;
};
