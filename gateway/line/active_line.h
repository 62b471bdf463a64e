// The gateway's active line: opening it from the line configuration, its
// settings as they stand, and its carrier and ring as the configuration asks
// them to be seen.
#pragma once

#include <cstdint>

#include "gateway/line/port_record.h"

struct FaxGlob;

// What opening the active line takes from the line configuration.
struct ActiveLineSettings {
    int32_t telnetSocket = 0;      // a socket handed over on the command line, 0 none (as the option)
    uint16_t lineType = 0;         // 0 telephone, 1 ISDN, 2 X.25, 3 LAN, 6 TCP/IP, 0x100 telnet
    uint16_t lineFlags = 0;        // 0x02 UseDCD, 0x04 UseRI, 0x08 SwFlow
    uint16_t subMode = 0;
    char comPath[kPortNameSize + 1] = {};
    uint32_t speed = 0;            // serial lines
    uint32_t lineSpeed = 0;        // telnet lines
    uint32_t parity = 0, dataBits = 8, stopBits = 1;
    // Makes the modem state of the new line (0 on success); none: no state.
    int (*createModemBlock)(PortRecord*) = nullptr;
    // The gateway's record the settings came from, or none.  When set,
    // ApplyLineSettings, LineHasCarrier and LineHasRing read its fields as
    // they stand at each call (the line is switched off and on through
    // SubMode, and a re-read changes the rest); it must outlive the line.
    const FaxGlob* glob = nullptr;
};
// The settings of a FaxGlob record and its port path; the result refers to
// the record itself (see ActiveLineSettings::glob).
ActiveLineSettings LineSettingsFrom(const FaxGlob& glob, const char* comPath, int32_t telnetSocket);

// Set to none when its record is closed.
extern PortRecord* ActivePort;
extern int LineConnected;

// Creates ActivePort; none on failure.  The settings are kept for
// ApplyLineSettings, LineHasCarrier and LineHasRing.
void OpenActiveLine(const ActiveLineSettings& settings);
void ApplyLineSettings();
int LineHasCarrier();
int LineHasRing();

// Carrier of any line as a session over it sees it: the active line's as its
// settings say (LineHasCarrier); a socket line has it until its peer has
// closed; another serial line asks its modem.  0 for none.
int PortHasCarrier(PortRecord* port);
