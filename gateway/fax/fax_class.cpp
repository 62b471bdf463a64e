/*
 * Asks a modem through AT commands which fax classes it lists, or tries a switch into one of them.
 * Listing stores the codes found from the highest down, while a trial switch is followed by a
 * return to data mode. CheckFaxClass relies on the listing alone, so it tests a class without
 * switching the modem.
 */
#include "gateway/fax/fax_class.h"

#include <cstdio>
#include <cstring>

#include "gateway/main/fax_glob.h"
#include "gateway/modem/modem_command.h"
#include "store/util/log.h"

namespace {

// Sends text and CR; the answer lands in answer (512 bytes).  The code.
uint16_t Send(PortRecord* port, const char* text, char* answer, bool multiLine = false) {
    return SendAtLine(port, text, answer, multiLine);
}

}  // namespace

int DetectFaxClass(PortRecord* port, int skipInit, int wanted, uint8_t* classes) {
    classes[0] = 0;
    char answer[kModemTextSize];
    if (!skipInit) {
        Send(port, "AT", answer);
        const FaxGlob* glob = FaxGlobPtr;
        if (glob && glob->CommandBaudFollowsSpeed == 1) {
            uint32_t speed = 0;
            uint16_t code = 0;
            ProbeModemSpeed(port, &speed, &code, glob->Reset);
        }
        // Q0 turns result codes on, E1 the echo, and V1 selects results as words, which the later
        // search for "ERROR" needs.
        if (Send(port, "ATQ0E1V1", answer) != 0) return FAX_CLASS_REFUSED;
    }
    if (wanted == 0) {
        if (Send(port, "AT+FCLASS=?", answer, true) != 0) return FAX_CLASS_NONE;
        // The tests run from the highest class down, so the first hit sets best. A reply of
        // "(0,1,2)" stores 2, 1, 0 and returns 2; three codes and the ending zero just fill the
        // four bytes.
        size_t n = 0;
        int best = 0;
        if (std::strstr(answer, "2.")) {
            LogMasked(LOG_FAX, "ClassType  : CLASS2.0\n");
            classes[n++] = 3;
            best = 3;
        }
        if (std::strchr(answer, '2')) {
            LogMasked(LOG_FAX, "ClassType  : CLASS2\n");
            classes[n++] = 2;
            if (!best) best = 2;
        }
        if (std::strchr(answer, '1')) {
            LogMasked(LOG_FAX, "ClassType  : CLASS1\n");
            classes[n++] = 1;
            if (!best) best = 1;
        }
        classes[n] = 0;
        if (!best) {
            LogMasked(LOG_FAX, "ClassType  : Unsupported\n");
            return FAX_CLASS_NONE;
        }
        return best;
    }
    // Indexed by class code; entry 0 is never reached because wanted 0 was handled above.
    static const char* const kSwitch[] = {nullptr, "AT+FCLASS=1", "AT+FCLASS=2", "AT+FCLASS=2.0"};
    if (wanted < 1 || wanted > 3) return FAX_CLASS_REFUSED;
    if (Send(port, kSwitch[wanted], answer) != 0 || std::strstr(answer, "ERROR")) return FAX_CLASS_REFUSED;
    Send(port, "AT+FCLASS=0", answer);
    return wanted;
}

int CheckFaxClass(PortRecord* port, int wanted) {
    uint8_t classes[4];
    // skipInit is 1, so the modem must already be in a state where it answers commands.
    int best = DetectFaxClass(port, 1, 0, classes);
    if (best == FAX_CLASS_NONE || best == FAX_CLASS_REFUSED) return FAX_CLASS_NONE;
    if (wanted == 0) return best;
    for (const uint8_t* c = classes; *c; ++c)
        if (*c == wanted) return wanted;
    return FAX_CLASS_NONE;
}
