/*
 * Brings a modem on a port from its reset to the services the configuration asks for, by sending
 * AT commands and judging the answers. InitModemAtStart lets through a telephone line with a
 * telephone service and runs SetUpModem in full on the active port. SetUpModem sends the reset and
 * configuration strings, then goes through the voice, fax and SMS parts in that order. One
 * SetUpCommands object serves the basic, voice and fax commands, and its last answer counts in the
 * final result. Voice, SMS and detection belong to a full set-up, which writes what it finds back
 * into the configuration.
 */
#include "gateway/setup/modem_setup.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/fax/fax_class.h"
#include "gateway/line/active_line.h"
#include "gateway/line/line_wait.h"
#include "gateway/modem/modem_command.h"
#include "gateway/sms/sms_probe.h"
#include "gateway/voice/voice_probe.h"
#include "store/util/log.h"
#include "store/util/timer.h"
#include "store/util/win_text.h"

// The position in this table is the modulation number used by flags and top in
// ProbeClass1Modulations, so the order must stay: number 3 is code "96", 9600 bit/s.
const Class1Speed kClass1Speeds[6] = {
    {"24", 2400}, {"48", 4800}, {"72", 7200}, {"96", 9600}, {"121", 12000}, {"145", 14400},
};

namespace {

// With none of these bits set, InitModemAtStart reports success without touching the modem.
constexpr uint16_t kTelephoneServices = SUB_MODE_FAX | SUB_MODE_MAILZEQ | SUB_MODE_ZMODEM | SUB_MODE_VOICE;

constexpr WinText kSetUpFailed("Chyba nastavení modemu.");
constexpr WinText kNoFaxSupport(
    "Podpora faxování nebyla zjištěna (chybně zvolená třída \"CLASS\" ovládání faxmodemu ?)).");

// The commands of one set-up; remembers whether the last one was answered OK.
class SetUpCommands {
public:
    explicit SetUpCommands(PortRecord* port) : port_(port) {}
    // Sends text and CR; true when answered OK.
    bool Send(const char* text) {
        char answer[kModemTextSize];
        // Each command overwrites the previous result. A failure in the middle of a sequence is
        // forgotten unless the caller checks the return value.
        lastOk_ = AnsweredOk(port_, SendAtLine(port_, text, answer)) != 0;
        return lastOk_;
    }
    bool SendFormat(const char* format, const char* value) {
        char text[kModemTextSize];
        std::snprintf(text, sizeof text, format, value);
        return Send(text);
    }
    // The capabilities command: alone when SlowFax is 255, otherwise followed
    // by "," and the SlowFax byte as one character.
    bool SendCapabilities(const char* text, uint8_t slowFax) {
        if (slowFax == 255) return Send(text);
        char full[kModemTextSize];
        // The byte goes out as a character, not as a decimal number: 53 appends ",5".
        std::snprintf(full, sizeof full, "%s,%c", text, static_cast<char>(slowFax));
        return Send(full);
    }
    // Does not go through Send, but records its result so that lastOk covers it too.
    void DataMode() { lastOk_ = ModemToDataMode(port_) != 0; }
    bool lastOk() const { return lastOk_; }
private:
    PortRecord* port_;
    bool lastOk_ = false;
};

void ProbeInto(PortRecord* port, FaxGlob* cfg) {
    uint32_t flags[6];
    std::memcpy(flags, cfg->Class1Modulations, sizeof flags);
    uint32_t top = cfg->Class1TopModulation;
    // Transmit is 0, so the receive speeds are asked for. The probe fills local copies, which are
    // then written back to the configuration.
    ProbeClass1Modulations(port, 0, flags, &top);
    std::memcpy(cfg->Class1Modulations, flags, sizeof flags);
    cfg->Class1TopModulation = top;
}

// Voice part of a full set-up; false when the set-up must fail.
bool SetUpVoice(PortRecord* port, FaxGlob* cfg, SetUpCommands& commands) {
    SetVoicePort(port);
    // 0xFF asks for detection. The result replaces it, so a later set-up with the same
    // configuration uses the type found.
    if (cfg->VoiceMode == 0xFF) cfg->VoiceMode = static_cast<uint8_t>(GetVoiceType(port));
    if (cfg->VoiceMode == VOICE_ROCKWELL) {
        cfg->VcTelcoSpeaker = 0;
        if (!EnterVoiceMode(port, VOICE_ROCKWELL)) {
            LogMasked(LOG_LINE, "Rockwell voice mode error.\n");
            return false;
        }
        LogMasked(LOG_LINE, "Rockwell voice mode.\n");
        // Leaves voice mode before the fax part starts. A failure here is not returned; it shows
        // in lastOk until the next command replaces it.
        commands.DataMode();
        return true;
    }
    if (cfg->VoiceMode == VOICE_ZYXEL) {
        if (EnterVoiceMode(port, VOICE_ZYXEL) && ResetVoiceParams(port, VOICE_ZYXEL)) {
            commands.DataMode();
            LogMasked(LOG_LINE, "ZyXEL voice mode.\n");
            return true;
        }
        LogMasked(LOG_LINE, "ZyXEL voice mode error.\n");
        return false;
    }
    LogMasked(LOG_LINE, "No voice or unsupported voice mode.\n");
    return false;
}

// Fax part: 1 go on, 0 fail now, 2 go straight to the SMS part.
int SetUpFax(PortRecord* port, FaxGlob* cfg, int full, SetUpCommands& commands) {
    if (full) {
        // The detected class is stored even when it is unusable, and the check below then ends the
        // set-up.
        cfg->FaxClass = static_cast<uint8_t>(CheckFaxClass(port, cfg->FaxClass));
        if (cfg->FaxClass < 1 || cfg->FaxClass > 3) {
            LogMasked(LOG_LINE, "No FAX or unsupported type.\n");
            LogMasked(LOG_LINE, "%s\n", kNoFaxSupport.c_str());
            return 0;
        }
        LogMasked(LOG_LINE, "FAX support detected.\n");
    }
    // The unused entry 0 lets the class number serve as index; class 3 stands for "2.0".
    static const char* const kClassCommand[] = {nullptr, "AT+FCLASS=1", "AT+FCLASS=2", "AT+FCLASS=2.0"};
    const int cls = cfg->FaxClass;
    // Needed although the full path has checked already: a short set-up takes the class from the
    // configuration as it is, and it indexes the table.
    if (cls < 1 || cls > 3) return 0;
    if (cfg->SubMode & SUB_MODE_ZMODEM) {
        // Fax and data answered on one line.
        const char* classCommand = (cfg->FaxFlow & FAX_FLOW_NO_CLASS_SWITCH) ? "AT+FCLASS=0" : kClassCommand[cls];
        commands.Send(classCommand);
        if (cls == 1) {
            // A refusal skips the modulation probe and also leaves lastOk false. The SMS part
            // sends nothing through commands, so SetUpModem still returns 0 in the end.
            if (!commands.Send("AT+FAA=1")) {
                LogMasked(LOG_LINE, "Faxmodem nepodporuje detekci FAX/DATA !\n");
                return 2;
            }
            if (full) ProbeInto(port, cfg);
            return 1;
        }
        if (cls == 2) {
            commands.SendCapabilities("AT+FDIS=0", cfg->SlowFax);
            commands.SendFormat("AT+FLID=\"%s\"", cfg->FaxID);
        } else {
            commands.SendCapabilities("AT+FIS=0", cfg->SlowFax);
            if (cfg->FaxFlow & FAX_FLOW_HTX) commands.Send("AT+FLO=2");
            commands.Send("AT&D2+FBO=1;+FNR=1,1,1,0");
            commands.SendFormat("AT+FLI=\"%s\"", cfg->FaxID);
        }
        commands.Send("AT+FCR=1;+FAA=1");
        return 1;
    }
    commands.Send(kClassCommand[cls]);
    if (cls == 1) {
        // The probe does not use commands, so lastOk keeps the answer to the class command.
        if (full) ProbeInto(port, cfg);
        return 1;
    }
    commands.SendCapabilities(cls == 2 ? "AT+FDIS=0" : "AT+FIS=0", cfg->SlowFax);
    // The last fax command, so its answer is the one SetUpModem sees; +FAA=0 turns off the
    // fax/data detection that the shared line above turns on.
    commands.Send("AT+FCR=1;+FAA=0");
    return 1;
}

// SMS part of a full set-up: false when the phone has no SMS support;
// failed is set when the service centre or the store was refused.
bool SetUpSms(PortRecord* port, FaxGlob* cfg, bool& failed) {
    if (!SmsSupported(port)) {
        LogMasked(LOG_LINE, "SMS support not detected.\n");
        return false;
    }
    char pin[sizeof cfg->SMSPin + 1];
    // The configuration field may be filled to its last byte without a terminator, hence the extra
    // byte in the local copy.
    std::memcpy(pin, cfg->SMSPin, sizeof cfg->SMSPin);
    pin[sizeof cfg->SMSPin] = 0;
    if (pin[0]) SmsEnterPin(port, pin);
    std::memset(pin, 0, sizeof pin);
    char text[32];
    std::memcpy(text, cfg->SMSSCSA, sizeof cfg->SMSSCSA);
    text[sizeof cfg->SMSSCSA] = 0;
    // A refusal is only noted, so the remaining SMS steps still run; SetUpModem turns it into a
    // failure at the end.
    if (!SmsSetServiceCentre(port, text)) failed = true;
    std::memcpy(text, cfg->SMSMemory, sizeof cfg->SMSMemory);
    text[sizeof cfg->SMSMemory] = 0;
    if (!SmsSetMemory(port, text)) failed = true;
    if (cfg->SMSMode == 0xFF) cfg->SMSMode = DetectSmsPduMode(port) ? 1 : 0;
    SmsSetIndication(port, cfg->SMSCNMI);
    LogMasked(LOG_LINE, "SMS support detected.\n");
    return true;
}

}  // namespace

int ModemToDataMode(PortRecord* port) {
    char command[kModemTextSize] = "AT+FCLASS=0\r";
    char answer[kModemTextSize];
    // Starts at a value other than 0, the code taken as success, so a command that gets no answer
    // code does not count as OK.
    uint16_t code = 0xFFFF;
    SendAtCommand(port, command, answer, &code);
    return port->status == 0 && code == 0 ? 1 : 0;
}

int SetUpModem(PortRecord* port, FaxGlob* cfg, int full) {
    if (!port || !cfg) return 0;
    SetUpCommands commands(port);
    if (full) commands.Send("AT");
    char text[64];
    std::memcpy(text, cfg->Reset, sizeof cfg->Reset);
    text[sizeof cfg->Reset] = 0;
    // The answers to the reset and configuration strings are not checked; ATQ0V1E1 below is the
    // first command that can stop the set-up.
    commands.Send(text);
    std::memcpy(text, cfg->Konfig, sizeof cfg->Konfig);
    text[sizeof cfg->Konfig] = 0;
    commands.Send(text);
    // Sent after the two strings because they may change these settings. Q0 and V1 make the modem
    // answer with result codes in words, which the modulation probe looks for as "OK" and "ERROR".
    if (!commands.Send("ATQ0V1E1")) return 0;
    if (full && (cfg->SubMode & SUB_MODE_VOICE)) {
        if (!SetUpVoice(port, cfg, commands)) return 0;
    }
    if (cfg->SubMode & SUB_MODE_FAX) {
        // Only 0 stops here; 1 and 2 both go on to the SMS part.
        int r = SetUpFax(port, cfg, full, commands);
        if (r == 0) return 0;
    }
    bool smsFailed = false;
    if (full && (cfg->SubMode & SUB_MODE_SMS)) {
        if (!SetUpSms(port, cfg, smsFailed)) return 0;
    }
    return commands.lastOk() && !smsFailed ? 1 : 0;
}

int InitModemAtStart() {
    LogMasked(LOG_LINE, "Nastaveni modemu\n");
    FaxGlob* cfg = FaxGlobPtr;
    if (!cfg) return 0;
    if (cfg->LineType != LINE_TYPE_TELEPHONE || !(cfg->SubMode & kTelephoneServices)) return 1;
    if (!SetUpModem(ActivePort, cfg, 1)) {
        LogMasked(LOG_LINE, "%s\n", kSetUpFailed.c_str());
        return 0;
    }
    LogMasked(LOG_LINE, "Modem nastaven.\n");
    return 1;
}

void ProbeClass1Modulations(PortRecord* port, int transmit, uint32_t* flags, uint32_t* top) {
    // The two lowest speeds are taken as given, whatever the modem answers. top stays 0 unless a
    // line with a list arrives.
    flags[0] = flags[1] = 1;
    *top = 0;
    SendStringDelayed(port, transmit ? "AT+FTM=?\r" : "AT+FRM=?\r");
    Timer timer;
    StartTimerMs(&timer, 15000);
    // Each line gives the modem 2 s more for the next, but never beyond the
    // first 15 s: a modem that keeps sending lines without OK or ERROR does
    // not hold the set-up for ever.
    Timer ceiling;
    StartTimerMs(&ceiling, 15000);
    std::string line;
    for (;;) {
        bool complete = false;
        while (!complete && !TimerExpired(&timer)) {
            bool any = false;
            // Bytes that never stop coming are read only while the timer runs.
            while (!complete && LineDataAvailable(port) > 0 && !TimerExpired(&timer)) {
                uint8_t b;
                if (Readline(port, &b) != 0) break;
                any = true;
                if (b == '\r') {
                    // A CR ends a line only when it holds text, and LF is dropped below as a
                    // control character, so CR LF "OK" CR LF yields just "OK".
                    if (!line.empty()) complete = true;
                } else if (b >= 0x20 && line.size() < kModemTextSize - 1) {
                    line += static_cast<char>(b);
                }
            }
            // Waits only when the last pass read nothing, so that the loop neither spins on a
            // silent line nor delays incoming data.
            if (!complete && !any) WaitForInput(LineWaitHandle(port), 10);
        }
        // The comma marks the list; the echoed command and "OK" have none. For "24,48,72,96" flags
        // 2 and 3 become 1, 4 and 5 become 0, and top becomes 3.
        if (line.find(',') != std::string::npos) {
            LogMasked(LOG_FAX, "Modulations %s\n", line.c_str());
            for (int i = 2; i < 6; ++i) flags[i] = line.find(kClass1Speeds[i].code) != std::string::npos ? 1 : 0;
            for (int i = 5; i >= 0; --i) {
                if (flags[i]) {
                    *top = static_cast<uint32_t>(i);
                    break;
                }
            }
        }
        if (TimerExpired(&timer) || TimerExpired(&ceiling)) break;
        StartTimerMs(&timer, 2000);
        if (line.rfind("OK", 0) == 0 || line.rfind("ERROR", 0) == 0) break;
        line.clear();
    }
    // Drops what is still waiting, such as the LF after "OK", so the next command does not take it
    // for its answer.
    FlushLineInput(port);
}
