// The modem set-up at start and after each call: reset, the user's
// initialisation, the answer format the command layer relies on, and the mode
// of the services switched on (voice, fax of class 1, 2 or 2.0 with or
// without data detection, SMS).  At start (full set-up) it also probes the
// modem's voice command set, fax class, class-1 speeds and SMS support, and
// writes the findings into the line configuration.
#pragma once

#include <cstdint>

#include "gateway/line/port_record.h"
#include "gateway/main/fax_glob.h"

// Class-1 speed table: index, modulation code, bit/s.
struct Class1Speed {
    const char* code;
    uint32_t speed;
};
extern const Class1Speed kClass1Speeds[6];

// On ActivePort and FaxGlobPtr: 1 set up or nothing to do, 0 failure.
int InitModemAtStart();
// 1 when the last command of the set-up was answered OK (and the SMS
// service centre and store were taken), else 0.
int SetUpModem(PortRecord* port, FaxGlob* cfg, int full);
// "AT+FCLASS=0": 1 when answered OK.
int ModemToDataMode(PortRecord* port);
// Reads the modem's class-1 modulation list ("AT+FTM=?" when transmit is
// non-zero, else "AT+FRM=?") into six flags and the top index.
void ProbeClass1Modulations(PortRecord* port, int transmit, uint32_t* flags, uint32_t* top);
