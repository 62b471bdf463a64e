/*
 * Drives a voice modem over a serial line: the command functions choose their AT text by the
 * dialect passed in, send it through SendAtLine and reduce the reply to a small result. A line is
 * opened with OpenVoicePort and its dialect found with DetectVoiceDialect; mode, line, compression
 * and gains come before StartVoiceReceive or StartVoiceTransmit, which turn the line into a byte
 * stream. In the stream, control travels as DLE pairs, and the half-read pair is remembered in the
 * caller's VoiceControlBlock. The one variable kept here is VoicePort, which CloseVoicePort clears
 * when it names the line being freed.
 */
#include "gateway/voice/voice_probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/line/comm_port.h"
#include "gateway/line/line_io.h"
#include "gateway/modem/modem_command.h"
#include "gateway/service/gateway_service.h"
#include "gateway/voice/voice_file.h"
#include "store/util/log.h"
#include "store/util/timer.h"
#include "store/util/win_text.h"

PortRecord* VoicePort = nullptr;

namespace {

constexpr WinText kUnsupportedCompression("Nepodporovaná hlasová kompresní metoda !");

// One command (given without its CR); the result code.
uint16_t Command(PortRecord* port, const std::string& text, char* answer, bool multiLine = false) {
    return SendAtLine(port, text.c_str(), answer, multiLine);
}

bool Ok(PortRecord* port, uint16_t code) { return AnsweredOk(port, code) != 0; }

// "AT<d><rest>" with the dialect character.
std::string Cmd(int dialect, const char* rest) { return std::string("AT") + static_cast<char>(dialect) + rest; }

// A null port gives 0 before anything is sent. The answer text is dropped, so functions that must
// look into it call Command themselves.
int OkCommand(PortRecord* port, const std::string& text, bool multiLine = false) {
    if (!port) return 0;
    char answer[kModemTextSize];
    return Ok(port, Command(port, text, answer, multiLine)) ? 1 : 0;
}

}  // namespace

void SetVoicePort(PortRecord* port) { VoicePort = port; }

int GetVoiceType(PortRecord* port) { return port ? DetectVoiceDialect(port) : VOICE_NONE; }

int GetVoiceClass() { return GetVoiceType(VoicePort); }

// ---- the voice line -----------------------------------------------------------

int OpenVoicePort(PortRecord** port, uint8_t comIndex) {
    if (!port) return 4;
    *port = nullptr;
    SetComBufferSizes(kVoiceQueueBytes, kVoiceQueueBytes);
    PortRecord* record = NewEmptyPort();
    if (!record) return 4;
    // 19200 is the lowest speed VoiceSpeedFor returns; a compression that needs more raises it
    // later through SetVoiceSpeedFor.
    CommPort* driver = OpenComPort(comIndex, 19200, 'N', 8, 1);
    // Opening can fail with null, with the FailedComPort marker or with a real driver whose status
    // is not 0. Only the last is an object to close, and it is closed here because the record does
    // not hold it yet.
    if (!driver || driver == FailedComPort() || driver->status != 0) {
        if (driver && driver != FailedComPort()) driver->ClosePort();
        ClosePort(record);
        return 4;
    }
    record->driver = driver;
    // The index counts from 0, so comIndex 0 becomes "COM1".
    std::snprintf(record->portName, sizeof record->portName, "COM%d", comIndex + 1);
    if (!CreateModemBlock(record)) {
        ClosePort(record);   // closes the driver port and frees the record
        return 5;
    }
    SetHardwareFlow(driver, 1, 2);
    InstallThreadMessagePump();
    *port = record;
    return 0;
}

int CloseVoicePort(PortRecord** port) {
    if (!port || !*port) return -1;
    PortRecord* record = *port;
    *port = nullptr;
    // GetVoiceClass goes through VoicePort, so it must not keep pointing at the record that is
    // freed below.
    if (VoicePort == record) VoicePort = nullptr;
    FreeModemBlock(record);
    ClosePort(record);
    return 0;
}

int ApplyVoiceSpeed(PortRecord* port, uint32_t speed) {
    if (!port) return -1;
    if (port->driver) port->driver->SetParams(static_cast<int>(speed), 'N', 8, 1);   // a refusal is not reported
    return 0;
}

// Playing can need a faster line than recording: compression 2 takes 19200 to record but 38400 to
// play. An unlisted number gets 38400 both ways.
uint32_t VoiceSpeedFor(int compression, bool playing) {
    switch (compression) {
        case 8: case 80: case 81: return 115200;
        case 40: case 4: return 57600;
        case 30: case 3: return playing ? 57600 : 38400;
        case 1: case 2: return playing ? 38400 : 19200;
        default: return 38400;
    }
}

int SetVoiceSpeedFor(PortRecord* port, int compression, bool playing) {
    if (!port) return -1;
    uint32_t speed = VoiceSpeedFor(compression, playing);
    // The speed is only ever raised: a line at 57600 stays there for a compression that needs
    // 38400.
    if (port->speed < speed) return ApplyVoiceSpeed(port, speed);
    return 0;
}

// ---- commands -------------------------------------------------------------------

int DetectVoiceDialect(PortRecord* port) {
    if (!port) return VOICE_NONE;
    char answer[kModemTextSize];
    // The '#' set is asked first, so a modem that lists class 8 in both sets counts as Rockwell.
    // The test looks for the digit 8 anywhere in the answer, not for a whole list item.
    if (Ok(port, Command(port, "AT#CLS=?", answer, true)) && std::strchr(answer, '8')) return VOICE_ROCKWELL;
    if (!Ok(port, Command(port, "AT+FCLASS=?", answer, true)) || !std::strchr(answer, '8')) return VOICE_NONE;
    // The result code is not checked here: class 8 is already established, and an answer without
    // the maker's name simply gives VOICE_OTHER_MAKER. The upper-case copy makes the search ignore
    // case.
    Command(port, "AT+FMFR?", answer, true);
    std::string up(answer);
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return up.find("ZYXEL") != std::string::npos ? VOICE_ZYXEL : VOICE_OTHER_MAKER;
}

int EnterVoiceMode(PortRecord* port, int dialect) {
    return OkCommand(port, dialect == VOICE_ROCKWELL ? "AT#CLS=8" : "AT+FCLASS=8");
}

int LeaveVoiceMode(PortRecord* port, int dialect) {
    return OkCommand(port, dialect == VOICE_ROCKWELL ? "AT#CLS=0" : "AT+FCLASS=0");
}

int SelectVoiceLine(PortRecord* port, int dialect, int line) {
    if (!port) return 0;
    char answer[kModemTextSize];
    uint16_t code = Command(port, Cmd(dialect, "VLS=") + std::to_string(line), answer);
    // Some selections are answered with VCON instead of OK, so the answer text is searched as well
    // as the code.
    return Ok(port, code) || std::strstr(answer, "VCON") ? 1 : 0;
}

int StartVoiceReceive(PortRecord* port, int dialect) {
    if (!port) return 0;
    char answer[kModemTextSize];
    // Success is CONNECT, not OK: from here on the line carries audio and DLE codes, so ordinary
    // commands must wait until the stream has ended.
    return Command(port, Cmd(dialect, "VRX"), answer) == RESULT_CONNECT ? 1 : 0;
}

int StartVoiceTransmit(PortRecord* port, int dialect) {
    if (!port) return 0;
    char answer[kModemTextSize];
    return Command(port, Cmd(dialect, "VTX"), answer) == RESULT_CONNECT ? 1 : 0;
}

int VoiceBeep(PortRecord* port, int dialect) {
    // This form also sets the transmit gain to 60, so a gain wanted for a playback has to be set
    // after the beep.
    if (dialect == VOICE_ZYXEL) return OkCommand(port, "AT+VGT=60+VTS=[970,30,50]", true);
    return OkCommand(port, Cmd(dialect, "VTS=[1000,0,10]"), true);
}

int SetVoiceOption(PortRecord* port, int dialect, int option) {
    // A dialect without this command reports success and sends nothing, so the step machines can
    // run the same sequence for every modem. SetVoiceGain, AnswerVoiceCall and ResetVoiceParams do
    // likewise.
    if (dialect != VOICE_ZYXEL) return 1;
    return OkCommand(port, "ATS39.7=" + std::to_string(option));
}

int SetVoiceGain(PortRecord* port, int dialect, int gain, bool transmit) {
    if (dialect != VOICE_ZYXEL) return 1;
    return OkCommand(port, std::string(transmit ? "AT+VGT=" : "AT+VGR=") + std::to_string(gain));
}

int SetTransmitGain(PortRecord* port, int dialect, int gain) { return SetVoiceGain(port, dialect, gain, true); }

int AnswerVoiceCall(PortRecord* port, int dialect) {
    if (dialect != VOICE_ROCKWELL) return 1;
    if (!port) return 0;
    char answer[kModemTextSize];
    return Command(port, "ATA", answer) == RESULT_VCON ? 1 : 0;
}

int IsPhoneOffHook(PortRecord* port, int dialect) {
    if (!port) return 0;
    char answer[kModemTextSize];
    uint16_t code = Command(port, Cmd(dialect, "VLH?"), answer, true);
    // Needs both an OK and a '1' somewhere in the answer; a failed query therefore reads as on
    // hook.
    return Ok(port, code) && std::strchr(answer, '1') ? 1 : 0;
}

int ResetVoiceParams(PortRecord* port, int dialect) {
    if (dialect != VOICE_ZYXEL) return 1;
    return OkCommand(port, "AT+VIP");
}

int SetSilenceParams(PortRecord* port, int dialect, int sensitivity, int period) {
    if (dialect == VOICE_ROCKWELL) {
        // Brings a sensitivity on the larger scale down to one digit: 25 becomes 2, while 0 to 3
        // pass unchanged. A result of 0, as from 0 or from 4 to 9, also sends VSD=0 below.
        int s = sensitivity > 3 ? sensitivity / 10 : sensitivity;
        if (!OkCommand(port, Cmd(dialect, "VSS=") + std::to_string(s))) return 0;
        if (!OkCommand(port, Cmd(dialect, "VSD=") + (s > 0 ? "1" : "0"))) return 0;
        return OkCommand(port, Cmd(dialect, "VSP=") + std::to_string(period));
    }
    if (dialect == VOICE_ZYXEL)
        return OkCommand(port, Cmd(dialect, "VSD=") + std::to_string(sensitivity) + "," + std::to_string(period));
    // -1 is true in a plain test, so callers have to compare the result with 1.
    return -1;
}

int SetVoiceCompression(PortRecord* port, int dialect, int compression) {
    if (!port) return 0;
    char answer[kModemTextSize];
    uint16_t code;
    if (dialect == VOICE_ROCKWELL) {
        // The driver's flow control is set before the compression is chosen: XON/XOFF for
        // Rockwell, RTS/CTS for the others, where the modem is told as well.
        if (port->driver) port->driver->SetXonXoff(1);
        code = Command(port, Cmd(dialect, "VBS=") + std::to_string(compression), answer);
    } else {
        if (port->driver) port->driver->SetRtsCts(1);
        // A modem that refuses this command is only noted in the log; the compression command
        // alone decides the result.
        if (Command(port, "AT+FLO=2", answer) == RESULT_ERROR)
            LogMasked(LOG_VOICE, "Hardware flow control unsupported.\n");
        code = Command(port, Cmd(dialect, "VSM=") + std::to_string(compression), answer);
    }
    if (code == RESULT_ERROR) LogAlways("%s : %d\n", kUnsupportedCompression.c_str(), compression);
    return Ok(port, code) ? 1 : 0;
}

// ---- compressions ------------------------------------------------------------------

namespace {

void Append(char* out, size_t room, size_t& n, long value) {
    // The list is a C string with the numbers as characters, so 0 would end it and anything above
    // 255 does not fit. The last byte is kept for the NUL: a room of 32 holds 31 numbers.
    if (value <= 0 || value > 255 || n + 1 >= room) return;
    // A reply whose lines are read twice (CR LF line ends) lists a number
    // once.
    if (std::memchr(out, static_cast<int>(value), n)) return;
    out[n++] = static_cast<char>(value);
    out[n] = '\0';
}

// The decimal number at the start of [p, end): digits after leading blanks.
long NumberAt(const char* p, const char* end) {
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    long v = 0;
    bool any = false;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        // The cap keeps a long run of digits from overflowing; Append then rejects the value
        // because it is above 255.
        if (v > 100000) v = 100000;
        ++p;
        any = true;
    }
    return any ? v : 0;
}

}  // namespace

size_t ParseZyxelCompressions(const char* reply, char* out, size_t room) {
    size_t n = 0;
    if (room == 0) return 0;
    out[0] = '\0';
    const char* p = reply;
    const char* end = reply + std::strlen(reply);
    // Reads one number per line, in front of the first semicolon found from p on. For "\r\n30
    // ;x\r" the first pass skips the leading CR and LF and finds 30; the next pass starts at the
    // LF and finds 30 again, which Append drops.
    while (p < end) {
        const char* semi = std::strchr(p, ';');
        if (semi) {
            // The characters up to the semicolon, without the last of them.
            const char* stop = semi > p ? semi - 1 : p;
            Append(out, room, n, NumberAt(p, stop));
        }
        const char* cr = std::strchr(p, '\r');
        p = cr ? cr + 1 : p + 1;
    }
    return n;
}

size_t ParseRockwellCompressions(const char* reply, char* out, size_t room) {
    size_t n = 0;
    if (room == 0) return 0;
    out[0] = '\0';
    const char* p = reply;
    // Each pass reads up to the next comma, or to the next CR when no comma is left.
    // "2,3,4\r\nOK\r\n" gives 2, 3 and 4; "OK" yields 0, which Append ignores, and the lone LF at
    // the end stops the loop.
    for (;;) {
        const char* comma = std::strchr(p, ',');
        const char* stop = comma;
        if (!stop) stop = std::strchr(p, '\r');
        if (!stop) break;   // text after the last CR is not read
        Append(out, room, n, NumberAt(p, stop));
        p = stop + 1;
    }
    return n;
}

int QueryVoiceCompressions(PortRecord* port, char* out, size_t room, int dialect) {
    // The list is emptied before anything can fail, so a caller never reads an old one. A result
    // of 1 means the modem said OK, even if no number was found.
    if (!out || room == 0) return 0;
    out[0] = '\0';
    if (!port) return 0;
    char answer[kModemTextSize];
    if (dialect == VOICE_ZYXEL) {
        if (!Ok(port, Command(port, "AT+VSM=?", answer, true))) return 0;
        ParseZyxelCompressions(answer, out, room);
        return 1;
    }
    if (!Ok(port, Command(port, "AT#VBS=?", answer, true))) return 0;
    ParseRockwellCompressions(answer, out, room);
    return 1;
}

bool VoiceCompressionKnown(int c) {
    return c == 1 || c == 2 || c == 3 || c == 4 || c == 30 || c == 40 || c == 80 || c == 81;
}

uint16_t VoiceSampleRate(int dialect, int compression) {
    if (dialect == VOICE_ROCKWELL) return 7200;
    return compression == 8 || compression == 80 || compression == 81 ? 11025 : 9600;
}

// ---- DLE codes -------------------------------------------------------------------------

void BuildDlePair(uint8_t* buffer, uint8_t code) {
    buffer[0] = kVoiceDle;
    buffer[1] = code;
    buffer[2] = 0;
}

int DleDecode(int* code, uint8_t byte, VoiceControlBlock* block) {
    // The byte after a DLE is a code whatever its value, so a second DLE completes a pair instead
    // of opening one. Codes from 0x80 up come out negative through the signed cast.
    if (block->dlePending) {
        *code = static_cast<int8_t>(byte);
        block->dlePending = 0;
        return 2;
    }
    if (byte == kVoiceDle) {
        block->dlePending = 1;
        return 1;
    }
    return 0;
}

int SendDlePair(PortRecord* port, uint8_t code) {
    uint8_t pair[3];
    BuildDlePair(pair, code);
    uint16_t written = 0;
    // Only the two bytes of the pair go out; the terminating zero stays behind.
    return WriteLineBlock(port, pair, 2, &written);
}

void ReadVoiceResponse(PortRecord* port, VoiceControlBlock* block) {
    block->lineReady = 0;
    // Picks up the partial line left by an earlier call, so a response may arrive in pieces over
    // several calls.
    size_t len = std::strlen(block->line);
    while (LineInputCount(port) > 0) {
        uint8_t byte = 0;
        if (Readline(port, &byte) != 0) break;
        int code = 0;
        int kind = DleDecode(&code, byte, block);
        if (kind == 2) {
            block->lastEvent = code;
            return;
        }
        if (kind == 1) continue;
        if (byte == '\n') {
            len = 0;
            block->line[0] = '\0';
            continue;
        }
        if (byte == '\r') {
            if (len == 0) continue;
            // An echoed command or a RING is no response: the line is emptied and the call returns
            // with lineReady still 0.
            if (std::strncmp(block->line, "AT", 2) == 0 || std::strncmp(block->line, "RING", 4) == 0) {
                len = 0;
                block->line[0] = '\0';
            } else {
                block->lineReady = 1;
            }
            return;
        }
        // An overlong line starts again from the beginning, which keeps the index at 100 or below.
        if (len >= 100) len = 0;
        block->line[len++] = static_cast<char>(byte);
        block->line[len] = '\0';
    }
}

bool VoiceInputWaiting(PortRecord* port) { return port->buffered > 0 || LineInputCount(port) > 0; }

void IdleForVoiceInput(PortRecord* port, uint32_t ms) {
    if (VoiceInputWaiting(port)) return;
    uint8_t b = 0;
    // Peeking waits for a byte without taking it, so the next Readline still gets it.
    PeekLineByte(port, &b, 0, ms);
}

void VoiceReplyLine::Clear() {
    len = 0;
    text[0] = '\0';
}

void VoiceReplyLine::Append(char c) {
    // When full, the oldest character is pushed out, so the end of a long line survives. With keep
    // 39, the 40th character drops the first.
    if (len >= keep) {
        std::memmove(text, text + 1, len - 1);
        --len;
    }
    text[len++] = c;
    text[len] = '\0';
}

bool AwaitVoiceOk(PortRecord* port, VoiceReplyLine* reply, uint32_t windowMs, uint32_t idleMs) {
    Timer window{};
    StartTimerMs(&window, windowMs);
    // The window covers the whole wait, not each byte. Text without its CR stays in reply, so a
    // later call with the same reply can complete the line.
    while (!TimerExpired(&window)) {
        if (!VoiceInputWaiting(port)) {
            IdleForVoiceInput(port, idleMs);
            continue;
        }
        uint8_t c = 0;
        if (Readline(port, &c) != 0) break;
        if (c == '\n') {
            reply->Clear();
        } else if (c == '\r') {
            if (std::strstr(reply->text, "OK") || std::strstr(reply->text, "VCON")) return true;
            reply->Clear();
        } else {
            reply->Append(static_cast<char>(c));
        }
    }
    return false;
}
