// The speed probe: the highest speed at which the modem answers "AT".
#include <cstdio>
#include <cstring>

#include "gateway/modem/modem_command.h"
#include "platform/clock.h"
#include "store/util/log.h"
#include "store/util/timer.h"

namespace {

// Order decides the result: the probe stops at the first speed that answers, so the list runs from
// the fastest to the slowest.
constexpr uint32_t kProbeSpeeds[] = {38400, 19200, 9600, 4800, 2400};

// Each try builds its own writable command, because SendAtCommand upper-cases the text in place
// and cuts its last character.
bool AnswersAt(PortRecord* port) {
    char command[8] = "AT\r";
    char answer[kModemTextSize];
    uint16_t code = 0xFFFF;
    SendAtCommand(port, command, answer, &code);
    return port->status == 0 && code == 0;
}

}  // namespace

void ProbeModemSpeed(PortRecord* port, uint32_t* speed, uint16_t* code, const char* init) {
    *speed = 0;
    *code = RESULT_ERROR;
    uint32_t previous = 0, parity = 0, dataBits = 0, stopBits = 0;
    GetLineParams(port, &previous, &parity, &dataBits, &stopBits);
    for (uint32_t s : kProbeSpeeds) {
        // A speed the line does not take ends the whole probe; *speed stays 0 and the previous
        // speed is still set again at the end.
        if (ApplyLineSpeed(port, s) != 0) break;
        plat::SleepMs(50);
        LogAlways("%s%d baud\n", "rychlost:", static_cast<int>(s));
        ModemLogQuiet = 1;
        bool found = AnswersAt(port);
        if (!found) {
            // Throw away what the wrong speed brought, then ask once more.
            Timer t;
            StartTimer(&t, 5);
            uint8_t b;
            while (!TimerExpired(&t) && Readline(port, &b) == 0) {
            }
            found = AnswersAt(port);
        }
        if (found) {
            // Logging is on again before the init command, so this exchange shows in the log. The
            // speed is reported whatever code the init command brings.
            ModemLogQuiet = 0;
            char command[kModemTextSize];
            std::snprintf(command, sizeof command, "%s\r", init ? init : "");
            char answer[kModemTextSize];
            SendAtCommand(port, command, answer, code);
            *speed = s;
            break;
        }
    }
    ModemLogQuiet = 0;
    ApplyLineSpeed(port, previous);
}
