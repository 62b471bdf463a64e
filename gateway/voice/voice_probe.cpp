#include "gateway/voice/voice_probe.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/modem/modem_command.h"

PortRecord* VoicePort = nullptr;

namespace {

uint16_t Send(PortRecord* port, const char* text, char* answer, bool multiLine) {
    return SendAtLine(port, text, answer, multiLine);
}

}  // namespace

void SetVoicePort(PortRecord* port) { VoicePort = port; }

int GetVoiceType(PortRecord* port) { return port ? DetectVoiceDialect(port) : VOICE_NONE; }

int GetVoiceClass() { return GetVoiceType(VoicePort); }

int DetectVoiceDialect(PortRecord* port) {
    char answer[kModemTextSize];
    if (Send(port, "AT#CLS=?", answer, true) == 0 && std::strchr(answer, '8')) return VOICE_ROCKWELL;
    if (Send(port, "AT+FCLASS=?", answer, true) != 0 || !std::strchr(answer, '8')) return VOICE_NONE;
    Send(port, "AT+FMFR?", answer, true);
    std::string up(answer);
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return up.find("ZYXEL") != std::string::npos ? VOICE_ZYXEL : VOICE_OTHER_MAKER;
}

int EnterVoiceMode(PortRecord* port, int commandSet) {
    char answer[kModemTextSize];
    return Send(port, commandSet == VOICE_ROCKWELL ? "AT#CLS=8" : "AT+FCLASS=8", answer, false) == 0 ? 1 : 0;
}

int ResetVoiceParams(PortRecord* port, int commandSet) {
    if (commandSet != VOICE_ZYXEL) return 1;
    char answer[kModemTextSize];
    return Send(port, "AT+VIP", answer, false) == 0 ? 1 : 0;
}
