// T.30 frames and fax modem operations of FaxBase.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/fax/fax_base.h"
#include "gateway/line/line_io.h"
#include "gateway/modem/modem_command.h"
#include "platform/clock.h"
#include "store/util/log.h"

// DCS rate bits follow T.30 (bits 11-14): V.27ter 2400/4800, V.29 7200/9600,
// V.17 12000/14400.  The DIS column announces what a receiver takes.
const FaxSpeed kFaxSpeeds[kFaxSpeedCount] = {
    {2400, "24", 0x00, 0x00},  {4800, "48", 0x08, 0x08},   {7200, "72", 0x0C, 0x0C},
    {9600, "96", 0x0C, 0x04},  {12000, "121", 0x1C, 0x28}, {14400, "145", 0x2C, 0x20},
};

// The scan-time code indexes this table: minimum milliseconds per scan line at normal and at fine
// resolution, then the DCS bits that name each time. Row 2 means 10 ms normal (0x20) but 5 ms fine
// (0x10), so one code can need different bits for the two resolutions.
const FaxScanTime kFaxScanTimes[8] = {
    {0, 0, 0x70, 0x70},   {5, 5, 0x10, 0x10},   {10, 5, 0x20, 0x10},  {10, 10, 0x20, 0x20},
    {20, 10, 0x00, 0x20}, {20, 20, 0x00, 0x00}, {40, 20, 0x40, 0x00}, {40, 40, 0x40, 0x40},
};

// An out-of-range speed index or scan-time code falls back to 0, so both tables are read within
// their bounds.
DisDcsFif BuildDisDcs(bool isDis, uint32_t speedIndex, bool fineRequested, bool fineInUse, uint8_t scanTimeCode) {
    if (speedIndex >= kFaxSpeedCount) speedIndex = 0;
    if (scanTimeCode > 7) scanTimeCode = 0;
    DisDcsFif f{};
    f.b[0] = 0x00;
    // A DIS offers fine resolution regardless of the arguments; a DCS names it when requested. At
    // 14400 with fine, a DIS gives 0x02 | 0x40 | 0x2C = 0x6E and a DCS gives 0x02 | 0x40 | 0x20 =
    // 0x62.
    f.b[1] = static_cast<uint8_t>(0x02 | ((isDis || fineRequested) ? 0x40 : 0x00) |
                                  (isDis ? kFaxSpeeds[speedIndex].disBits : kFaxSpeeds[speedIndex].dcsBits));
    if (isDis) {
        // The scan-time bits (0x70) are all set here, which ParseDisDcs maps to code 0: no minimum
        // line time is asked of the sender.
        f.b[2] = 0xF8;
    } else {
        const FaxScanTime& st = kFaxScanTimes[scanTimeCode];
        // The resolution in use picks the column: code 2 gives 0x88 | 0x20 = 0xA8 for a normal
        // page and 0x88 | 0x10 = 0x98 for a fine one.
        f.b[2] = static_cast<uint8_t>(0x88 | (fineInUse ? st.dcsFine : st.dcsNormal));
    }
    f.b[3] = 0x00;
    return f;
}

// The index gives only the bit rate; the returned text also keeps the modulation apart, as 9600 is
// "97" in V.17 but "96" in V.29, both index 3. An unknown pattern is taken as 2400.
const char* DcsModulation(uint8_t fif2, uint32_t* index) {
    switch (fif2 & 0x3C) {
        case 0x20: *index = 5; return "145";   // V.17
        case 0x28: *index = 4; return "121";
        case 0x24: *index = 3; return "97";
        case 0x2C: *index = 2; return "73";
        case 0x10: *index = 5; return "145";   // V.33, taken as V.17 by class-1 modems
        case 0x18: *index = 4; return "121";
        case 0x04: *index = 3; return "96";    // V.29
        case 0x0C: *index = 2; return "72";
        case 0x08: *index = 1; return "48";    // V.27ter
        default: *index = 0; return "24";
    }
}

// --- commands and replies -------------------------------------------------------

namespace {

// Logs a command and writes it, ended by CR, with the writer given.
void WriteFaxCommand(PortRecord* port, const char* command, int (*write)(PortRecord*, const char*)) {
    LogMasked(LOG_FAX, "Command : %s\n", command);
    char text[kModemTextSize];
    std::snprintf(text, sizeof text, "%s\r", command);
    write(port, text);
}

}  // namespace

// Differs from SendFaxCommandNow only in the writer used. The reset comes after the write, so the
// reply timer does not count the time spent in the writer.
int FaxBase::SendFaxCommand(const char* command) {
    WriteFaxCommand(port, command, SendStringDelayed);
    ResetReply();
    return 1;
}

int FaxBase::SendFaxCommandNow(const char* command) {
    WriteFaxCommand(port, command, SendStringSlowly);
    ResetReply();
    return 1;
}

// Empties the reply buffer and restarts the wait. It also puts replyTimeout back to 15, so a
// caller that wants another limit must set it after this call, not before.
void FaxBase::ResetReply() {
    if (replyBuffer) replyBuffer[0] = 0;
    replyLength = 0;
    commandSent = 1;
    replyTimeout = 15;
    StartTimer(&mainTimer, 15);
}

// The reply is reset before the command goes out, so what the modem answers is collected from an
// empty buffer.
void FaxBase::StartFrameReceive() {
    plat::SleepMs(40);
    ResetReply();
    LogMasked(LOG_FAX, "Command : %s\n", "AT+FRH=3");
    SendStringSlowly(port, "AT+FRH=3\r");
}

void FaxBase::StartFrameSend() {
    plat::SleepMs(40);
    ResetReply();
    LogMasked(LOG_FAX, "Command : %s\n", "AT+FTH=3");
    SendStringSlowly(port, "AT+FTH=3\r");
    // The slow write has used up part of the time, so a second reset gives the modem's answer the
    // full timeout.
    ResetReply();
}

// Returns 1 when a CR closes a non-empty line, and 0 when input runs out first. A partial line
// stays in the buffer and the next call continues it. After a full line the caller must clear
// replyLength, or the next line is appended to it.
int FaxBase::ReadReplyLine() {
    while (LineDataAvailable(port) > 0) {
        uint8_t b;
        if (Readline(port, &b) != 0) break;
        if (b == '\r' && replyLength > 0) {
            replyBuffer[replyLength] = 0;
            return 1;
        }
        // Drops LF and other control bytes, and also a CR that arrives while the buffer is empty,
        // so CR LF "OK" CR yields just "OK".
        if (b < 0x20 || b > 0x7F) continue;
        // One place is kept for the closing zero. The excess of an overlong line is dropped, but
        // its CR still ends it.
        if (replyLength < kFaxReplyBufferSize - 1) {
            replyBuffer[replyLength++] = b;
            replyBuffer[replyLength] = 0;
        }
    }
    return 0;
}

// --- frames ------------------------------------------------------------------------

void FaxBase::SendFrameHeader(bool final) {
    // After the pause come the address byte and the control byte. Bit 0x10 of the control byte
    // marks the last frame of a sequence; ProcessFrame tests the same bit.
    plat::SleepMs(40);
    WriteLineByte(port, 0xFF);
    WriteLineByte(port, final ? 0x13 : 0x03);
}

// DLE ETX tells the modem that the data is complete. This DLE must stay single, which is why
// WriteFrameByte is not used here.
void FaxBase::SendFrameEnd() {
    WriteLineByte(port, 0x10);
    WriteLineByte(port, 0x03);
}

void FaxBase::SendShortFrame(uint8_t fcf) {
    SendFrameHeader(true);
    WriteLineByte(port, fcf);
    SendFrameEnd();
}

namespace {

// Writes a frame byte, doubling a DLE as the modem link asks.
void WriteFrameByte(PortRecord* port, uint8_t b) {
    WriteLineByte(port, b);
    if (b == 0x10) WriteLineByte(port, b);
}

}  // namespace

// The ID travels last character first in a field of 20. "123" goes out as 17 blanks, then 3, 2, 1,
// so a receiver that reverses the field reads the text followed by blanks. The frame is not final,
// so another must follow it.
void FaxBase::SendStationIdFrame(uint8_t fcf) {
    SendFrameHeader(false);
    WriteLineByte(port, fcf);
    size_t n = strnlen(stationId, 20);
    for (size_t i = n; i < 20; i++) WriteLineByte(port, ' ');
    for (size_t i = n; i > 0; i--) WriteFrameByte(port, static_cast<uint8_t>(stationId[i - 1]));
    SendFrameEnd();
}

void FaxBase::SendTsiFrame() { SendStationIdFrame(FCF_TSI); }

void FaxBase::SendCsiFrame() { SendStationIdFrame(FCF_CSI); }

void FaxBase::SendDisDcsFrame(bool isDis) {
    SendFrameHeader(true);
    WriteLineByte(port, isDis ? FCF_DIS : FCF_DCS);
    if (speedIndex >= kFaxSpeedCount) speedIndex = 0;
    // The two resolution values have separate jobs: resolutionText sets the resolution bit, while
    // fine picks the scan-time column.
    DisDcsFif f = BuildDisDcs(isDis, speedIndex, resolutionText[0] == '1', fine != 0, scanTimeCode);
    // Sending a DCS sets the modulation code afresh from the table, which also undoes an earlier
    // UseShortTraining.
    if (!isDis) std::snprintf(modulationCode, sizeof modulationCode, "%s", kFaxSpeeds[speedIndex].modulation);
    for (uint8_t b : f.b) WriteFrameByte(port, b);
    SendFrameEnd();
}

// True means that the line took all n bytes. The limit ms covers the whole transfer, not each
// block, and false does not say how much was written.
bool FaxBase::WriteLineAll(const uint8_t* data, uint32_t n, uint32_t ms) {
    if (!port) return false;
    uint32_t done = 0;
    uint32_t start = plat::TickMs();
    while (done < n) {
        // WriteLineBlock takes a 16-bit count, so larger data goes in blocks of at most 65535
        // bytes.
        uint32_t chunk = n - done > 0xFFFF ? 0xFFFF : n - done;
        uint16_t written = 0;
        WriteLineBlock(port, data + done, static_cast<uint16_t>(chunk), &written);
        done += written;
        if (done >= n) break;
        // Without a driver, a write that took nothing will not improve by waiting, so give up at
        // once instead of using up the time limit.
        if (port->driver == nullptr && written == 0) return false;
        if (plat::TickMs() - start >= ms) return false;
        // The queue is full: give the line a moment to take bytes.
        plat::SleepMs(written ? 1 : 5);
    }
    return true;
}

void FaxBase::SendTcf() {
    // One and a half seconds of zeros at the current rate, plus one byte: 14400 / 16 * 3 + 1 =
    // 2701. Zero bytes hold no DLE, so nothing needs doubling.
    uint32_t count = bitRate / 16 * 3 + 1;
    if (count > 8191) count = 8191;
    LogMasked(LOG_FAX, "TCF : %d\n", static_cast<int>(count - 1));
    std::memset(tcfBuffer, 0, count);
    WriteLineAll(tcfBuffer, count, 10000);
    SendFrameEnd();
}

// Reads the frame collected in replyBuffer, stores what it says in the members and clears the
// buffer. The result is kFaxGotDcn for a DCN and 0 otherwise. *retrain is reset on each call, but
// *final is written only when a frame is found.
uint16_t FaxBase::ProcessFrame(uint32_t* retrain, uint32_t* final) {
    *retrain = 0;
    uint16_t result = 0;
    uint32_t at = 0;
    if (replyLength > 1) {
        while (replyLength - at > 1 && replyBuffer[at] != 0xFF) at++;
    }
    // Bytes before the 0xFF address were skipped above. If there was no 0xFF, a single byte
    // remains at this point and the buffer is not taken as a frame.
    if (replyLength > 1 && replyLength - at > 1) {
        const uint8_t* f = replyBuffer + at;
        uint32_t len = replyLength - at;
        *final = (f[1] & 0x10) ? 1 : 0;
        lastFcf = len > 2 ? f[2] : 0;
        LogMasked(LOG_FAX, "LastFrame %02x; ReceivedFrame %02x\n", *final, lastFcf);
        // The frame as collected: address, control, FCF, FIF, then the two
        // check bytes of the modem.
        uint32_t fifLen = len > 5 ? len - 5 : 0;
        const uint8_t* fif = f + 3;
        // The lowest bit of the FCF is masked off, so both variants of a frame type reach the same
        // case.
        switch (lastFcf & 0xFE) {
            case FCF_CSI:
            case FCF_TSI_RX: {
                uint32_t n = fifLen < 20 ? fifLen : 20;
                for (uint32_t i = 0; i < n; i++) {
                    // Undoes the reversed order of SendStationIdFrame: the last byte received
                    // becomes the first character. Control characters and DEL become blanks.
                    uint8_t c = fif[n - 1 - i];
                    stationId[i] = static_cast<char>(c < 0x20 || c == 0x7F ? ' ' : c);
                }
                // n can be 20, so stationId must have room for 21 characters.
                stationId[n] = 0;
                LogMasked(LOG_FAX, "GotFaxID : %s\n", stationId);
                displayState = 6;
                statusChanged = 1;
                break;
            }
            case FCF_FTT:
            case FCF_RTN & 0xFE:
                *retrain = 1;
                break;
            case FCF_DIS:
                // Bytes missing from a short frame are passed as 0, so nothing behind the received
                // data is read.
                ParseDisDcs(true, fifLen > 1 ? fif[1] : 0, fifLen > 2 ? fif[2] : 0);
                // When the page needs a resolution or width that the receiver does not offer, only
                // the display update is skipped; the speed and scan time just parsed stay in
                // force.
                if (((pageHeader.flags & kFaxPageFine) && !remoteFine) ||
                    ((pageHeader.flags & kFaxPageWide) && !remoteWide))
                    break;
                displayState = 1;
                statusChanged = 1;
                break;
            case FCF_DCS_RX: {
                ParseDisDcs(false, fifLen > 1 ? fif[1] : 0, fifLen > 2 ? fif[2] : 0);
                uint32_t index = 0;
                // ParseDisDcs has already set the speed index, so the index is ignored here. The
                // text is needed to tell V.17 from V.29 at the same rate.
                std::snprintf(modulationCode, sizeof modulationCode, "%s", DcsModulation(fifLen > 1 ? fif[1] : 0, &index));
                displayState = 1;
                statusChanged = 1;
                break;
            }
            case FCF_CFR:
                cfrReceived = 1;
                break;
            case FCF_DCN_RX:
                result = kFaxGotDcn;
                break;
            default:
                break;
        }
    }
    ResetReply();
    StartTimer(&mainTimer, static_cast<int32_t>(replyTimeout));
    return result;
}

// A DIS lists what the other side can do, so a speed is chosen here; a DCS dictates the speed, and
// it is taken over as it stands.
void FaxBase::ParseDisDcs(bool isDis, uint8_t fif2, uint8_t fif3) {
    for (uint32_t& s : remoteSpeeds) s = 0;
    remoteSpeeds[0] = 1;
    if (isDis) {
        if (fif2 & 0x20) remoteSpeeds[5] = 1;
        if (fif2 & 0x10) remoteSpeeds[4] = 1;
        switch (fif2 & 0x0C) {
            case 0x04: remoteSpeeds[3] = 1; break;
            case 0x08: remoteSpeeds[1] = 1; break;
            case 0x0C: remoteSpeeds[1] = remoteSpeeds[2] = remoteSpeeds[3] = 1; break;
            default: break;
        }
        speedIndex = 0;
        // Takes the fastest speed that both sides have and maxBitRate permits. For DIS bits 0x2C
        // the remote side has 14400, 9600, 7200 and 4800; with maxBitRate 9600, index 3 is chosen
        // if the local modem has it. Without a match, 2400 remains.
        for (int i = kFaxSpeedCount - 1; i > 0; i--) {
            if (localSpeeds[i] && remoteSpeeds[i] && kFaxSpeeds[i].bitRate <= maxBitRate) {
                speedIndex = static_cast<uint32_t>(i);
                break;
            }
        }
    } else {
        // The rate as T.30 codes it; V.17 rates below 14400 included.
        DcsModulation(fif2, &speedIndex);
    }
    bitRate = kFaxSpeeds[speedIndex].bitRate;
    // On a DIS this is our own wish, on a DCS the sender's decision. What the receiver can do goes
    // to remoteFine and remoteWide instead, which a DCS leaves unchanged.
    fine = isDis ? (resolutionText[0] == '1') : ((fif2 & 0x40) != 0);
    // T.30 bits 17-18 (fif3 0x01, 0x02): the page width; bit 17 alone is
    // 2048 pixels, width code 1.  A DIS with bit 18 also takes that width.
    wide = isDis ? ((pageHeader.flags & kFaxPageWide) != 0) : ((fif3 & 0x03) == 0x01);
    ecm = 0;
    if (isDis) {
        remoteFine = (fif2 & 0x40) != 0;
        remoteWide = (fif3 & 0x03) == 0x01 || (fif3 & 0x03) == 0x02;
    }
    // Turns the three scan-time bits into a row of kFaxScanTimes: 0x20 gives position 2, hence
    // code 3, which is 10 ms at both resolutions.
    static const uint8_t kScan[8] = {5, 1, 3, 4, 7, 6, 2, 0};
    scanTimeCode = kScan[(fif3 >> 4) & 0x07];
    LogMasked(LOG_FAX, "DCS - BPS : %d; RES : %d; WID %d; SCAN : %d; ECM : %d\n", static_cast<int>(bitRate),
              static_cast<int>(fine), static_cast<int>(wide), scanTimeCode, 0);
    ComputeMinBytes();
}

// The text is a list of single digits with commas, so the values stand at even positions.
// "1,5,0,2,0,0,0,3" means fine, 14400 and scan code 3. Positions beyond the end read as 0 and
// select the defaults.
void FaxBase::ParseClass2Dcs(const char* text) {
    auto at = [&](size_t i) -> char { return std::strlen(text) > i ? text[i] : 0; };
    switch (at(2)) {
        case '1': bitRate = 4800; break;
        case '2': bitRate = 7200; break;
        case '3': bitRate = 9600; break;
        case '4': bitRate = 12000; break;
        case '5': bitRate = 14400; break;
        default: bitRate = 2400; break;
    }
    fine = remoteFine = at(0) == '1';
    wide = remoteWide = at(4) == '1';
    ecm = at(10) == '1' || at(10) == '2';
    char st = at(14);
    scanTimeCode = static_cast<uint8_t>(st >= '0' && st <= '7' ? st - '0' : 0);
    LogMasked(LOG_FAX, "DCS - BPS : %d; RES : %d; WID %d; SCAN : %d; ECM : %d\n", static_cast<int>(bitRate),
              static_cast<int>(fine), static_cast<int>(wide), scanTimeCode, static_cast<int>(ecm));
    ComputeMinBytes();
}

// Needs fine, bitRate and scanTimeCode to be set first, and must run again when one of them
// changes. 20 ms at 9600 gives 20 * 9600 / 8000 = 24 bytes; fractions are cut off.
void FaxBase::ComputeMinBytes() {
    uint8_t code = scanTimeCode > 7 ? 0 : scanTimeCode;
    uint32_t ms = fine ? kFaxScanTimes[code].msFine : kFaxScanTimes[code].msNormal;
    minBytesPerLine = static_cast<uint16_t>(ms * bitRate / 8000);
    LogMasked(LOG_FAX, "MinBytes : %d\n", minBytesPerLine);
}

// Blocks until the modem has answered or the time is up. Without an answer only 2400 remains
// available.
void FaxBase::QueryModulations(bool transmit) {
    for (uint32_t& s : localSpeeds) s = 0;
    localSpeeds[0] = 1;
    speedIndex = 0;
    SendFaxCommand(transmit ? "AT+FTM=?" : "AT+FRM=?");
    Timer local;
    StartTimer(&local, static_cast<int32_t>(replyTimeout));
    for (;;) {
        // ReadReplyLine appends, so each line needs an emptied buffer.
        replyBuffer[0] = 0;
        replyLength = 0;
        int got = 0;
        while (!(got = ReadReplyLine()) && !TimerExpired(&local)) plat::SleepMs(5);
        if (!got) break;
        const char* line = reinterpret_cast<const char*>(replyBuffer);
        // Only a line with a comma counts as the list; an echo of the command has none.
        if (std::strchr(line, ',')) {
            LogMasked(LOG_FAX, "Modulations %s\n", line);
            for (int i = 1; i < kFaxSpeedCount; i++) {
                if (std::strstr(line, kFaxSpeeds[i].modulation)) {
                    localSpeeds[i] = 1;
                    // The speeds are tried in rising order, so the last match leaves speedIndex at
                    // the fastest one.
                    speedIndex = static_cast<uint32_t>(i);
                }
            }
        }
        if (std::strncmp(line, "OK", 2) == 0 || std::strncmp(line, "ERROR", 5) == 0) break;
        // Once the modem has begun to answer, each further line gets a shorter wait.
        StartTimer(&local, 2);
    }
    replyBuffer[0] = 0;
    replyLength = 0;
}

void FaxBase::SetModemSpeeds(const uint32_t flags[kFaxSpeedCount], uint32_t index) {
    for (int i = 0; i < kFaxSpeedCount; i++) localSpeeds[i] = flags[i];
    speedIndex = index < kFaxSpeedCount ? index : 0;
}

// Moves down to the next speed that both sides have and returns 1; reaching index 0 returns 0.
// From 14400, if 12000 is not shared but 9600 is, index 5 becomes 3.
int FaxBase::StepDownSpeed() {
    if (speedIndex >= kFaxSpeedCount) speedIndex = kFaxSpeedCount - 1;
    while (speedIndex > 0) {
        speedIndex--;
        if (speedIndex == 0 || (localSpeeds[speedIndex] && remoteSpeeds[speedIndex])) break;
    }
    if (speedIndex > 0) bitRate = kFaxSpeeds[speedIndex].bitRate;
    // The minimum bytes per line depend on the bit rate, so they must follow each change of speed.
    ComputeMinBytes();
    return speedIndex > 0 ? 1 : 0;
}

void FaxBase::UseShortTraining() {
    const int code = std::atoi(modulationCode);
    // Two-digit codes stay as they are, and the upper limit keeps code + 1 within three digits.
    // "145" becomes "146". Each call adds one, so call this once per training code.
    if (code <= 100 || code >= 999) return;
    // Three digits fit the field; the compiler cannot see that the range
    // check bounds the number, so it is formatted into room for any int.
    char shortTrain[12];
    std::snprintf(shortTrain, sizeof shortTrain, "%d", code + 1);
    std::memcpy(modulationCode, shortTrain, 3);
    modulationCode[3] = 0;
}

// --- minimum scan-line time ------------------------------------------------------

void ScanLineFill::Reset(uint32_t minBits) {
    *this = ScanLineFill();
    minBits_ = minBits;
}

// Collects bits from the highest down. An unfinished byte waits in byte_ for the next call or for
// Flush.
void ScanLineFill::Put(int bit, std::vector<uint8_t>& out) {
    byte_ = static_cast<uint8_t>((byte_ << 1) | bit);
    if (++bits_ == 8) {
        out.push_back(byte_);
        byte_ = 0;
        bits_ = 0;
    }
}

// All state lives in the members, so page data may be cut at any byte, even inside an EOL. Output
// is appended to out.
void ScanLineFill::Feed(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    for (size_t i = 0; i < n; i++) {
        for (int k = 7; k >= 0; k--) {
            int bit = (in[i] >> k) & 1;
            if (bit == 0) {
                zeroRun_++;
                lineBits_++;
                Put(0, out);
                continue;
            }
            // Eleven or more zeros followed by a 1 form an EOL.
            if (zeroRun_ >= 11) {
                // The 1 that closes an EOL: the line before it had its data
                // after the last EOL; fill it up to the minimum.
                if (seenEol_ && lineHasData_) {
                    // lineBits_ includes the zeros of this EOL, and the + 1 stands for its closing
                    // 1. With a minimum of 40 and 30 bits so far, 9 zeros are added: 30 + 9 + 1 =
                    // 40. They go in before the 1, so they merely lengthen the EOL. Data before
                    // the first EOL and EOLs in direct succession get no fill.
                    for (uint32_t b = lineBits_ + 1; b < minBits_; b++) Put(0, out);
                }
                seenEol_ = true;
                lineHasData_ = false;
                lineBits_ = 0;
            } else {
                lineHasData_ = true;
                lineBits_++;
            }
            zeroRun_ = 0;
            Put(1, out);
        }
    }
}

// Pads the last byte with zeros. On a byte boundary nothing is added.
void ScanLineFill::Flush(std::vector<uint8_t>& out) {
    while (bits_ != 0) Put(0, out);
}
