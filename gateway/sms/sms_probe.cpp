/*
 * Queries and sets up the phone with AT commands, reducing each outcome to 1 or 0. The functions
 * build a command and pass it to SendOk, except the operator wait, which sends its own query
 * repeatedly. Both format checks rest on SmsFormatModes. An accepted PIN leads straight into the
 * operator wait, so entering it can block for minutes.
 */
#include "gateway/sms/sms_probe.h"

#include <cstdio>
#include <cstring>

#include "gateway/modem/modem_command.h"
#include "platform/clock.h"
#include "store/util/log.h"
#include "store/util/win_text.h"

namespace {

// Sends the command (CR appended); 1 when the answer is OK.
int SendOk(PortRecord* port, const char* text, char* answer, bool multiLine = false) {
    return AnsweredOk(port, SendAtLine(port, text, answer, multiLine));
}

}  // namespace

int SmsSupported(PortRecord* port) {
    char answer[kModemTextSize];
    return SendOk(port, "AT+CSCA?", answer, true);
}

int SmsFormatModes(PortRecord* port, char* out) {
    char answer[kModemTextSize];
    out[0] = 0;
    // The result is not used: the digits are looked for in the answer text itself, and an answer
    // with neither leaves out empty, which makes the function return 0.
    SendOk(port, "AT+CMGF=?", answer, true);
    if (std::strchr(answer, '0')) std::strcat(out, "0");
    if (std::strchr(answer, '1')) std::strcat(out, "1");
    return out[0] ? 1 : 0;
}

int SmsTextModeSupported(PortRecord* port) {
    char modes[3];
    SmsFormatModes(port, modes);
    return std::strchr(modes, '1') ? 1 : 0;
}

int DetectSmsPduMode(PortRecord* port) {
    char modes[3];
    SmsFormatModes(port, modes);
    return std::strchr(modes, '0') ? 1 : 0;
}

// When no attempt succeeds, the reads and pauses can add up to 25 * (8000 + 500) ms, about 212 s,
// before 0 is returned.
int SmsWaitForOperator(PortRecord* port) {
    static constexpr WinText kSearching("Hledám SMS operátora...");
    LogAlways("%s\n", kSearching.c_str());
    for (int attempt = 0; attempt < kOperatorAttempts; ++attempt) {
        SendStringSlowly(port, "AT+COPS?\r");
        // The answer lines (the echo among them) up to the phone's OK.
        char answer[kModemTextSize];
        uint16_t number = 0;
        ReadMultiLineAnswer(port, answer, &number, 0, kOperatorAnswerMs, 1);
        if (std::strstr(answer, "OK") && std::strchr(answer, '2')) {
            LogMasked(LOG_LINE, "SMS operator OK.\n");
            return 1;
        }
        plat::SleepMs(kOperatorPauseMs);
    }
    LogAlways("SMS operator nebyl nalezen !\n");
    return 0;
}

int SmsEnterPin(PortRecord* port, const char* pin) {
    char command[kModemTextSize];
    std::snprintf(command, sizeof command, "AT+CPIN=%s", pin);
    char answer[kModemTextSize];
    ModemSecretGuard secret(pin);
    // The earlier value is put back afterwards rather than 0, so a caller that had already
    // silenced the log keeps it silent. The guard lives until the function returns and so also
    // spans the operator wait, which runs with the earlier log setting.
    int quiet = ModemLogQuiet;
    ModemLogQuiet = 1;
    int ok = SendOk(port, command, answer);
    ModemLogQuiet = quiet;
    std::memset(command, 0, sizeof command);
    if (ok) SmsWaitForOperator(port);   // its result does not change the PIN's
    return ok;
}

int SmsSetServiceCentre(PortRecord* port, const char* number) {
    // These are 0x91 and 0x81 in decimal, the international and national address types.
    int type = std::strchr(number, '+') ? 145 : 129;
    char command[kModemTextSize];
    char answer[kModemTextSize];
    std::snprintf(command, sizeof command, "AT+CSCA=\"%s\",%d", number, type);
    if (SendOk(port, command, answer)) return 1;
    std::snprintf(command, sizeof command, "AT+CSCA=%s,%d", number, type);
    return SendOk(port, command, answer);
}

int SmsSetMemory(PortRecord* port, const char* memory) {
    char command[kModemTextSize];
    char answer[kModemTextSize];
    std::snprintf(command, sizeof command, "AT+CPMS=\"%s\"", memory);
    // The phone answers with its store counts before the OK: the whole
    // answer is read.
    return SendOk(port, command, answer, true);
}

int SmsSetIndication(PortRecord* port, int8_t mode) {
    char command[kModemTextSize];
    char answer[kModemTextSize];
    if (mode == 0) std::snprintf(command, sizeof command, "AT+CNMI=0,0");
    else std::snprintf(command, sizeof command, "AT+CNMI=1,%d", mode);
    return SendOk(port, command, answer);
}
