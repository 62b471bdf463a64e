// What the modem set-up needs of the voice engine: the voice line, the voice
// command set of the modem, and the switch into voice mode and back.  The
// recording and playing engine builds on these.
#pragma once

#include "gateway/line/port_record.h"

// Voice command sets.
enum : int {
    VOICE_ROCKWELL = '#',       // commands beginning AT#
    VOICE_ZYXEL = '+',          // commands beginning AT+V
    VOICE_OTHER_MAKER = 2,      // voice class 8 listed, another maker
    VOICE_NONE = 3,
};

// The line of the record and play loops (none at load).
extern PortRecord* VoicePort;
void SetVoicePort(PortRecord* port);
int GetVoiceType(PortRecord* port);
int GetVoiceClass();
int DetectVoiceDialect(PortRecord* port);

// "AT#CLS=8" ('#') or "AT+FCLASS=8" ('+'); 1 when answered OK.
int EnterVoiceMode(PortRecord* port, int commandSet);
// "AT+VIP" for '+'; '#' sends nothing and gives 1.
int ResetVoiceParams(PortRecord* port, int commandSet);
