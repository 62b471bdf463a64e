// The two answer readers: the single answer of a Hayes command and the
// multi-line answer of a GSM command.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "gateway/modem/modem_command.h"
#include "platform/clock.h"

namespace {

// Lines that are no answer (the echo of the command, RING) are skipped only
// within the answer time-out counted from the start of the read: a modem that
// keeps sending them is a modem that gives no answer, and the read ends with
// the line reader's time-out status instead of waiting for ever.
class SkipDeadline {
public:
    explicit SkipDeadline(uint32_t ms) : start_(plat::TickMs()), ms_(ms) {}
    // true (and the port status 2923) once the time-out has passed.
    bool Passed(PortRecord* port) const {
        if (plat::TickMs() - start_ < ms_) return false;
        port->status = LINE_TIMEOUT;
        return true;
    }
private:
    uint32_t start_;
    uint32_t ms_;
};

StopSet StopAt(uint8_t c) {
    StopSet s;
    StopSetClear(&s);
    StopSetAdd(&s, c);
    return s;
}

void TrimControls(char* text) {
    size_t len = std::strlen(text);
    size_t start = 0;
    while (start < len && static_cast<uint8_t>(text[start]) <= 32) ++start;
    while (len > start && static_cast<uint8_t>(text[len - 1]) <= 32) --len;
    std::memmove(text, text + start, len - start);
    text[len - start] = 0;
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The decimal value of a numeric answer, held within 16 bits.
uint16_t NumberOf(const char* text) {
    unsigned long v = 0;
    for (const char* p = text; IsDigit(static_cast<uint8_t>(*p)); ++p) {
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        if (v > 0xFFFF) v = 0xFFFF;
    }
    return static_cast<uint16_t>(v);
}

// A numeric answer line read up to stop: status 0 and the number, or 9940.
int NumericAnswer(PortRecord* port, ModemBlock* block, uint8_t stop, uint16_t* number, uint32_t ms) {
    block->verbose = 0;
    StopSet stops = StopAt(stop);
    char line[kLineTextSize];
    int rc = ReadLineText(port, line, 0, &stops, ms);
    if (rc != 0) return rc;
    TrimControls(line);
    if (!IsDigit(static_cast<uint8_t>(line[0]))) {
        port->status = MODEM_STATUS_OTHER;
        return port->status;
    }
    *number = NumberOf(line);
    port->status = 0;
    return 0;
}

int UnknownShape(PortRecord* port) {
    FlushLineInput(port);
    port->status = MODEM_STATUS_OTHER;
    return port->status;
}

}  // namespace

int ReadSingleAnswer(PortRecord* port, char* text, uint16_t* number, int /*ignored*/, uint32_t ms) {
    ModemBlock* block = port->modem;
    text[0] = 0;
    *number = 0xFFFF;
    if (!block) {
        port->status = LINE_NO_MEMORY;
        return port->status;
    }
    int rc = WaitLineDrained(port, static_cast<uint16_t>(ms > 0xFFFF ? 0xFFFF : ms));
    if (rc != 0) return rc;
    const uint8_t prefix = static_cast<uint8_t>(block->commandPrefix[0]);
    StopSet toCr = StopAt(block->lineEnd);
    StopSet toLf = StopAt(block->lineFeed);
    char line[kLineTextSize];
    const SkipDeadline deadline(ms);
    for (;;) {
        uint8_t b;
        rc = PeekLineByte(port, &b, 0, ms);
        if (rc != 0) return rc;
        if (b == prefix) {
            // The echo of the command.
            rc = ReadLineText(port, line, 0, &toCr, ms);
            if (rc != 0) return rc;
            if (deadline.Passed(port)) return port->status;
            continue;
        }
        if (b == block->lineEnd) {
            block->verbose = 1;
            rc = ReadLineText(port, line, 0, &toLf, ms);   // the CR LF that opens the answer
            if (rc != 0) return rc;
            for (;;) {
                rc = ReadLineText(port, line, 0, &toLf, ms);
                if (rc != 0) return rc;
                uint8_t first = static_cast<uint8_t>(line[0]);
                if (std::strstr(line, "RING") || first == block->lineEnd || first == prefix) {
                    if (deadline.Passed(port)) return port->status;
                    continue;
                }
                break;
            }
            MaskModemSecrets(line);
            std::memcpy(block->lineBuffer, line, std::strlen(line) + 1);
            TrimControls(line);
            std::memcpy(text, line, std::strlen(line) + 1);
            port->status = 0;
            return 0;
        }
        if (IsDigit(b)) return NumericAnswer(port, block, block->lineFeed, number, ms);
        return UnknownShape(port);
    }
}

int ReadMultiLineAnswer(PortRecord* port, char* text, uint16_t* number, int expectLf, uint32_t ms, int cont) {
    ModemBlock* block = port->modem;
    text[0] = 0;
    *number = 0xFFFF;
    if (!block) {
        port->status = LINE_NO_MEMORY;
        return port->status;
    }
    const uint8_t prefix = static_cast<uint8_t>(block->commandPrefix[0]);
    StopSet toCr = StopAt(block->lineEnd);
    StopSet toLf = StopAt(block->lineFeed);
    char line[kLineTextSize];
    int rc;
    const SkipDeadline deadline(ms);
    if (!cont) {
        rc = WaitLineDrained(port, static_cast<uint16_t>(ms > 0xFFFF ? 0xFFFF : ms));
        if (rc != 0) return rc;
        bool leadingCrSkipped = false;
        for (;;) {
            uint8_t b;
            rc = PeekLineByte(port, &b, 0, ms);
            if (rc != 0) return rc;
            if (b == prefix) {
                rc = ReadLineText(port, line, 0, &toCr, ms);
                if (rc != 0) return rc;
                if (deadline.Passed(port)) return port->status;
                continue;
            }
            if (b == block->lineEnd) {
                if (expectLf && !leadingCrSkipped) {
                    uint8_t taken;
                    rc = GetLineByte(port, &taken, ms);
                    if (rc != 0) return rc;
                    leadingCrSkipped = true;   // a CR is no LF: decide again on the next byte
                    continue;
                }
                block->verbose = 1;
                rc = ReadLineText(port, line, 0, &toLf, ms);
                if (rc != 0) return rc;
                break;
            }
            if (IsDigit(b)) return NumericAnswer(port, block, block->lineEnd, number, ms);
            return UnknownShape(port);
        }
    }

    // Collect the lines up to the final answer.  The counter shortens the
    // wait for each further line; a RING lengthens it again, but never below
    // the first line's wait (the counter is a divisor and stays at least 1).
    char collected[kModemTextSize];
    collected[0] = 0;
    size_t collectedLength = 0;
    int counter = 1;
    for (;;) {
        uint32_t wait = ms / static_cast<uint32_t>(counter);
        rc = ReadLineText(port, line, 255, &toLf, wait);
        if (rc != 0 && rc != LINE_NOTHING && rc != LINE_TIMEOUT) return rc;
        if (rc == LINE_NOTHING) break;
        if (rc == LINE_TIMEOUT && counter > 2) {
            counter = 4;
        } else if (line[0] == 0) {
            ++counter;
        } else if (std::strstr(line, "RING")) {
            if (deadline.Passed(port)) return port->status;
            if (counter > 1) --counter;
        } else {
            size_t len = std::strlen(line);
            if (collectedLength + len < sizeof collected) {
                std::memcpy(collected + collectedLength, line, len + 1);
                collectedLength += len;
            } else {
                counter = 4;
            }
            if (std::strstr(line, "OK") || std::strstr(line, "ERROR")) counter = 4;
        }
        if (counter >= 4) break;
    }
    std::memcpy(block->lineBuffer, collected, collectedLength + 1);
    std::memcpy(text, collected, collectedLength + 1);
    TrimControls(text);
    MaskModemSecrets(block->lineBuffer);
    MaskModemSecrets(text);
    port->status = 0;
    return 0;
}
