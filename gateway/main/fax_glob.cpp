// Reading the line and hardware configuration into FaxGlob.
#include "gateway/main/fax_glob.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/main/gateway_options.h"
#include "gateway/main/gateway_services.h"
#include "gateway/main/win_text.h"
#include "gateway/strcipher/str_cipher.h"
#include "platform/profile/profile.h"
#include "store/config/post_office.h"
#include "store/ini/ini_reader.h"
#include "store/util/log.h"
#include "store/util/text.h"

// Fills a FaxGlob record, and a few globals beside it, from the INI section of one gateway line.
// ReadFaxGlob starts from the built-in default image and reads the general, voice and SMS keys.
// ReadFaxSettings then adds the fax keys to the same record, with current field values as several
// of its fallbacks, so it has to run second. Both first go through OpenLineSection, which selects
// the file and builds the section name that the small read helpers use. Numbers are limited to the
// range of their field before they are stored, and texts are cut to fit.
FaxGlob* FaxGlobPtr = nullptr;
// Written by OpenLineSection and read by the key helpers here, so none of them may run before it.
// 32 bytes hold the six-letter prefix, the longest int (11 characters) and the terminator.
char FaxGlobSection[32] = "";
// Device path of the line, set by ReadFaxGlob from the ComPath key or, failing that, from
// DefaultComPath.
char ComPath[128] = "";

// The inter-byte delay of the modem command layer, set from the line
// configuration here (the one definition; gateway/modem links this module).
uint16_t IBDelay = 0;

namespace {

// The value initialisation zeroes the whole record first, so fields not named below start at 0 or
// as empty strings, and Reset needs no explicit terminator.
constexpr FaxGlob MakeDefaults() {
    FaxGlob d{};
    d.Speed = 9600;
    d.DataBits = 8;
    d.StopBits = 1;
    d.HwFlowOn = 1;
    d.Reset[0] = 'A'; d.Reset[1] = 'T'; d.Reset[2] = 'Z';
    d.Activation = 60;
    d.ReadQueue = 2;
    d.Postpone = 10;
    d.Rings = 2;
    d.PutOff = 30;
    d.Cleanup = 10;
    d.PrackomCleanup = 30;
    d.LineType = LINE_TYPE_TELEPHONE;
    d.LineNumber = 1;
    // Counted from 1 here, like the configuration key. ReadFaxGlob turns it into a 0-based index
    // only in its last steps.
    d.MyPhoneNumOffset = 1;
    const char konfig[] = "ATQ0V1E1";
    // sizeof counts the terminating zero, so the loop copies it too. A loop is used because strcpy
    // cannot run in a constant expression.
    for (size_t i = 0; i < sizeof konfig; ++i) d.Konfig[i] = konfig[i];
    const char dial[] = "ATDP";
    for (size_t i = 0; i < sizeof dial; ++i) d.DialCommand[i] = dial[i];
    const char id[] = "_GZEQ";
    for (size_t i = 0; i < sizeof id; ++i) d.FaxID[i] = id[i];
    d.LogTime = 10;
    d.SubMode = SUB_MODE_MAILZEQ;
    d.LineSpeed = 9600;
    d.LineFlags = LINE_FLAG_USE_DCD | LINE_FLAG_HW_FLOW;
    d.Compress = 1;
    // No command speed is known yet; ReadFaxSettings replaces this with the configured speed or
    // the line speed.
    d.CommandBaud = -1;
    d.CommandBaudFollowsSpeed = 1;
    d.CommandDelay = 100;
    d.ResetWait = 3;
    d.FaxFlow = FAX_FLOW_HTX | FAX_FLOW_HRX | FAX_FLOW_STX;
    d.DialWait = 110;
    d.ReDialWait = 5;
    d.SlowFax = 255;
    d.VoiceCompression = 2;
    d.VoiceMode = '+';
    d.VoiceDuration = 60;
    d.VcVolumeLevel = 128;
    d.VcInactTimer = 70;
    d.VcTelcoSpeaker = 2;
    d.VcSilenceTreshold = 15;
    d.VcSilenceInterval = 70;
    d.VcDTMFTreshold = 5;
    d.VcDTMFInterval = 8;
    d.SMSMessageLength = 160;
    d.SMSSCSA[0] = '?';
    d.SMSMode = 0xFF;
    d.SMSMemory[0] = 'S'; d.SMSMemory[1] = 'M';
    d.SMSCNMI = 1;
    d.SMSGet = 4;
    return d;
}

constexpr WinText kReadingFrom("Čtení Hw konfigurace z");

// Values outside a field's range are held at its limits, never wrapped.
uint8_t U8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 0xFF ? 0xFF : v); }
uint16_t U16(int32_t v) { return static_cast<uint16_t>(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v); }
// Only the lower limit is tested, since an int32 cannot exceed the range of uint32.
uint32_t U32(int32_t v) { return static_cast<uint32_t>(v < 0 ? 0 : v); }
int8_t S8(int32_t v) { return static_cast<int8_t>(v < -128 ? -128 : v > 127 ? 127 : v); }

// Copies at most N - 1 characters and zeroes the rest, so the field is terminated and keeps
// nothing of an earlier, longer value. The text must not lie inside the field itself, because
// memcpy does not allow overlap.
template <size_t N>
void CopyField(char (&field)[N], const char* text) {
    size_t n = strnlen(text, N - 1);
    std::memcpy(field, text, n);
    std::memset(field + n, 0, N - n);
}

void Lower(char* s) { LowerAscii(s); }
void Upper(char* s) { UpperAscii(s); }

bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// The mszeq.ini of the mail home folder, made the INI reader's file, with the
// section of the line; both logged.
void OpenLineSection() {
    // The name is appended with no separator between, so HomeFolder has to end with one.
    std::string file = std::string(HomeFolder) + "mszeq.ini";
    IniSetFile(file.c_str());
    LogMasked(LOG_GENERAL, "%s '%s':\n", kReadingFrom.c_str(), IniFileName);
    std::snprintf(FaxGlobSection, sizeof FaxGlobSection, "%s%d", "gzeqpc", GatewayLineNumber);
    LogMasked(LOG_GENERAL, "%s '%s':\n", "Sekce", FaxGlobSection);
}

int32_t Int(const char* key, int32_t def) { return IniGetInt(FaxGlobSection, key, def); }

void Text(const char* key, const char* def, char* out, int room) { IniGetString(FaxGlobSection, key, def, out, room); }

// The operators work on int, and ~bit sets the upper bits there; the cast brings the result back
// to 16 bits. Clearing 0x0004 in 0x0005 leaves 0x0001.
uint16_t SetFlag(uint16_t flags, uint16_t bit, bool on) {
    return static_cast<uint16_t>(on ? (flags | bit) : (flags & ~bit));
}

// A number through the private-profile functions: a non-empty value gives
// its decimal number (at most 19 digits read, held at the limits of int32),
// an empty one the default.
int32_t ReadProfileNumber(const char* key, int32_t def, const char* file) {
    char buf[80];
    plat::ProfileGetString(FaxGlobSection, key, "", buf, sizeof buf, file);
    if (buf[0] == '\0') return def;
    // The cut falls after 19 digits, one place later when a sign leads. Both positions lie inside
    // the buffer, and for a shorter value the write lands behind its terminator and changes
    // nothing.
    buf[19 + (buf[0] == '-' || buf[0] == '+')] = '\0';
    return IniParseInt(buf);
}

}  // namespace

// Serves both as the starting image of a record and as the source of fallback texts and flow bits,
// so a changed default takes effect in both uses.
const FaxGlob kFaxGlobDefaults = MakeDefaults();

// The port index counts from 0 and the device name from 1, so index 0 gives /dev/ttyd0p1. The
// result is one static buffer which the next call overwrites; copy it if it must last.
const char* DefaultComPath(unsigned portIndex) {
    static char path[128];
    std::snprintf(path, sizeof path, "/dev/ttyd0p%u", portIndex + 1);
    return path;
}

// Replaces the whole record, including what ReadFaxSettings stored earlier, so that function has
// to be called again after a reload. A null record returns before anything is opened or changed.
int ReadFaxGlob(FaxGlob* r) {
    if (r == nullptr) return 1;
    *r = kFaxGlobDefaults;
    OpenLineSection();
    char text[200];

    Text("Konfig", kFaxGlobDefaults.Konfig, r->Konfig, sizeof r->Konfig);
    LogMasked(LOG_GENERAL, "Nacten Konfig : %s\n", r->Konfig);

    // Line numbers count from 1 and port indexes from 0. It must be set before ComPath is read,
    // whose fallback is built from it.
    r->PortIndex = static_cast<uint8_t>(GatewayLineNumber - 1);

    Text("MainMode", "gaTelefon", text, 128);
    LogMasked(LOG_GENERAL, "Nacten main provoz : %s\n", text);
    // The search is case-sensitive and the names in the table are lower case, so the text has to
    // be lowered first.
    Lower(text);
    // Tested in this order; each one found overrides, so the last found wins.
    const struct { const char* name; uint16_t type; } lineTypes[] = {
        {"gatelefon", LINE_TYPE_TELEPHONE}, {"gaisdn", LINE_TYPE_ISDN}, {"galan", LINE_TYPE_LAN},
        {"gatcpip", LINE_TYPE_TCPIP},       {"gax25", LINE_TYPE_X25},
    };
    // "gaTelefon gaISDN" ends as ISDN, because that entry comes later in the table. With no known
    // name the telephone type of the defaults stays.
    for (const auto& t : lineTypes)
        if (Contains(text, t.name)) r->LineType = t.type;

    Text("SubMode", "gaMailZeq", text, 128);
    Lower(text);
    const struct { const char* name; uint16_t bit; } subModes[] = {
        {"gafax", SUB_MODE_FAX},          {"gamailzeq", SUB_MODE_MAILZEQ},   {"gazmodem", SUB_MODE_ZMODEM},
        {"gaserver", SUB_MODE_SERVER},    {"gaonlyinput", SUB_MODE_ONLY_INPUT}, {"gavoice", SUB_MODE_VOICE},
        {"gainternet", SUB_MODE_VOICE},   {"gasms", SUB_MODE_SMS},
    };
    // Unlike the line type, modes add up. The default bit is cleared first, or "gaFax" alone would
    // also switch on mail; a text with no known name leaves no mode at all.
    r->SubMode = 0;
    for (const auto& m : subModes)
        if (Contains(text, m.name)) r->SubMode |= m.bit;
    LogMasked(LOG_GENERAL, "Nacten akt. provoz : %s\n", text);

    Text("ComPath", DefaultComPath(r->PortIndex), ComPath, sizeof ComPath);
    LogMasked(LOG_GENERAL, "Nastaven ComPort%d : %s\n", r->PortIndex + 1, ComPath);

    Text("Reset", kFaxGlobDefaults.Reset, r->Reset, sizeof r->Reset);
    LogMasked(LOG_GENERAL, "Nacten Reset : %s\n", r->Reset);

    Text("DialMode", "Pulse", text, 200);
    Upper(text);
    // Any text containing TONE, in either case, selects tone dialling; everything else, also a
    // missing key, gives pulse.
    CopyField(r->DialCommand, Contains(text, "TONE") ? "ATDT" : "ATDP");
    LogMasked(LOG_GENERAL, "DialMode : %s\n", text);

    r->ReadQueue = U16(Int("ReadQueue", r->ReadQueue));
    LogMasked(LOG_GENERAL, "Cteni fronty : %d\n", r->ReadQueue);
    r->Activation = U16(Int("Activation", r->Activation));
    LogMasked(LOG_GENERAL, "Aktivace : %d\n", r->Activation);
    r->Postpone = U16(Int("Postpone", r->Postpone));
    LogMasked(LOG_GENERAL, "Odlozeni : %d\n", r->Postpone);
    r->Internet = U16(Int("Internet", r->Internet));
    LogMasked(LOG_GENERAL, "Internet : %d\n", r->Internet);

    r->LineSpeed = U32(Int("Speed", static_cast<int32_t>(r->LineSpeed)));
    // Both fields carry the same limited value. ReadFaxSettings later takes LineSpeed as the
    // command speed when none is configured.
    r->Speed = r->LineSpeed;
    LogMasked(LOG_GENERAL, "Speed : %u\n", static_cast<unsigned>(r->Speed));

    r->LogTime = U8(Int("LogTime", r->LogTime));
    LogMasked(LOG_GENERAL, "LogTime : %d\n", r->LogTime);
    int32_t encrypt = Int("Encrypt", r->Encrypt);
    r->Encrypt = encrypt < 0 ? 0 : encrypt > 2 ? 2 : static_cast<uint8_t>(encrypt);
    LogMasked(LOG_GENERAL, "Kodovani : %d\n", r->Encrypt);
    int32_t compress = Int("Compress", r->Compress);
    r->Compress = compress < 0 ? 0 : compress > 1 ? 1 : static_cast<uint8_t>(compress);
    LogMasked(LOG_GENERAL, "Pakovat : %d\n", r->Compress);
    r->Cleanup = U8(Int("Cleanup", r->Cleanup));
    LogMasked(LOG_GENERAL, "Uklizeni : %d\n", r->Cleanup);
    r->PrackomCleanup = U8(Int("PrackomCleanup", r->PrackomCleanup));
    LogMasked(LOG_GENERAL, "UklizeniPrackom : %d\n", r->PrackomCleanup);
    r->PutOff = U8(Int("PutOff", r->PutOff));   // 0..255: above it stays 255
    LogMasked(LOG_GENERAL, "PutOff : %d\n", r->PutOff);

    // A mask that is already set wins over the configuration, so the key is read only while the
    // mask is zero.
    if (DebugMask == 0) {
        Text("Debug", "0", text, 128);
        DebugMask = HexToNumber(text);
        LogMasked(LOG_GENERAL, "MainDebugLevel : %08lx\n", static_cast<unsigned long>(DebugMask));
    }

    r->Rings = U16(Int("Rings", r->Rings));
    LogMasked(LOG_GENERAL, "Zvonky : %d\n", r->Rings);
    // Held as a full int32 until the end, where an option may replace it and the range is applied.
    // Storing it in the byte field now would lose that.
    int32_t ownPhone = Int("MyPhoneNumOffset", r->MyPhoneNumOffset);
    LogMasked(LOG_GENERAL, "MojeCisloTel : %d\n", ownPhone);

    // The flags are worked on in a local copy. Each key takes the present bit as its fallback, so
    // a missing key keeps the default, and any non-zero value counts as on.
    uint16_t f = r->LineFlags;
    int32_t v = Int("HwFlow", (f & LINE_FLAG_HW_FLOW) ? 1 : 0);
    LogMasked(LOG_GENERAL, "HwFlow : %d\n", v);
    f = SetFlag(f, LINE_FLAG_HW_FLOW, v != 0);
    r->HwFlowOn = 1;
    v = Int("SwFlow", (f & LINE_FLAG_SW_FLOW) ? 1 : 0);
    LogMasked(LOG_GENERAL, "SwFlow : %d\n", v);
    f = SetFlag(f, LINE_FLAG_SW_FLOW, v != 0);
    r->SwFlowOn = v != 0 ? 1 : 0;
    // This flag has the opposite sense to its key: UseDTR=0 sets the NO_DTR bit, and a missing key
    // reads as 1 and leaves it clear.
    v = Int("UseDTR", (f & LINE_FLAG_NO_DTR) ? 0 : 1);
    LogMasked(LOG_GENERAL, "UseDTR : %d\n", v);
    f = SetFlag(f, LINE_FLAG_NO_DTR, v == 0);
    v = Int("UseDCD", (f & LINE_FLAG_USE_DCD) ? 1 : 0);
    LogMasked(LOG_GENERAL, "UseDCD : %d\n", v);
    f = SetFlag(f, LINE_FLAG_USE_DCD, v != 0);
    v = Int("UseRI", (f & LINE_FLAG_USE_RI) ? 1 : 0);
    LogMasked(LOG_GENERAL, "UseRI : %d\n", v);
    f = SetFlag(f, LINE_FLAG_USE_RI, v != 0);
    r->LineFlags = f;

    // Depends on SubMode having been read above. Without the voice bit these keys are ignored and
    // the fields keep their defaults.
    if (r->SubMode & SUB_MODE_VOICE) {
        r->VoiceCompression = U8(Int("VoiceCompression", r->VoiceCompression));
        LogMasked(LOG_GENERAL, "VoiceCompression : %d\n", r->VoiceCompression);
        r->VoiceDuration = U16(Int("VoiceDuration", r->VoiceDuration));
        LogMasked(LOG_GENERAL, "VoiceDuration : %d\n", r->VoiceDuration);
        Text("VoiceMode", "ZyXEL", text, 128);
        Lower(text);
        // 0xFF remains when neither name is found. If the text holds both, rockwell wins, being
        // tested last.
        r->VoiceMode = 0xFF;
        if (Contains(text, "zyxel")) r->VoiceMode = '+';
        if (Contains(text, "rockwell")) r->VoiceMode = '#';
        r->VcRecGain = U8(Int("VcRecGain", r->VcRecGain));
        r->VcVolumeLevel = U8(Int("VcVolumeLevel", r->VcVolumeLevel));
        r->VcInactTimer = U8(Int("VcInactTimer", r->VcInactTimer));
        r->VcTelcoSpeaker = U8(Int("VcTelcoSpeaker", r->VcTelcoSpeaker));
        r->VcSilenceTreshold = U8(Int("VcSilenceTreshold", r->VcSilenceTreshold));
        r->VcSilenceInterval = U8(Int("VcSilenceInterval", r->VcSilenceInterval));
        r->VcDTMFTreshold = U8(Int("VcDTMFTreshold", r->VcDTMFTreshold));
        r->VcDTMFInterval = U8(Int("VcDTMFInterval", r->VcDTMFInterval));
        r->VcResyncTimer = U8(Int("VcResyncTimer", r->VcResyncTimer));
    }

    if (r->SubMode & SUB_MODE_SMS) {
        r->SMSMessageLength = U16(Int("SMSMessageLength", r->SMSMessageLength));
        LogMasked(LOG_GENERAL, "SMSMessageLength : %d\n", r->SMSMessageLength);
        r->SMSEncoding = U8(Int("SMSEncoding", r->SMSEncoding));
        LogMasked(LOG_GENERAL, "SMSEncoding : %d\n", r->SMSEncoding);
        Text("SMSSCSA", "?", text, 128);
        CopyField(r->SMSSCSA, text);
        LogMasked(LOG_GENERAL, "SMSSCSA : %s\n", r->SMSSCSA);
        r->SMSValidityPeriod = U32(Int("SMSValidityPeriod", static_cast<int32_t>(r->SMSValidityPeriod)));
        LogMasked(LOG_GENERAL, "SMSValidityPeriod : %u\n", static_cast<unsigned>(r->SMSValidityPeriod));
        r->SMSMode = U8(Int("SMSMode", r->SMSMode));
        LogMasked(LOG_GENERAL, "SMSMode : %d\n", r->SMSMode);
        Text("SMSPin", "", text, 128);
        // The configuration holds the PIN enciphered. With no value the field stays empty, as the
        // defaults left it; otherwise it is deciphered into a temporary buffer and cut to the size
        // of the field.
        if (text[0] != '\0') {
            char pin[kStrCipherPlainSize];
            DecryptStr2Str(pin, text);
            CopyField(r->SMSPin, pin);
            std::memset(pin, 0, sizeof pin);
        }
        std::memset(text, 0, sizeof text);
        Text("SMSMemory", "SM", text, 128);
        // A longer value is ignored rather than cut, so SM from the defaults stays.
        if (std::strlen(text) <= 2) CopyField(r->SMSMemory, text);
        r->SMSCNMI = S8(Int("SMSCNMI", r->SMSCNMI));
        LogMasked(LOG_GENERAL, "SMSCNMI : %d\n", r->SMSCNMI);
        r->SMSGet = S8(Int("SMSGet", r->SMSGet));
        LogMasked(LOG_GENERAL, "SMSGet : %d\n", r->SMSGet);
    }

    // The 0-based index of this line's own telephone data: the key counts
    // from 1, and the index stays inside the eight entries of the tables.
    if (PhoneNumberOption > 0) ownPhone = PhoneNumberOption;
    // Key 3 gives index 2; 0 or a negative number gives 0, and 12 is held at 8 and gives 7. The
    // option, when positive, goes through the same limits.
    r->MyPhoneNumOffset = static_cast<uint8_t>((ownPhone < 1 ? 1 : ownPhone > 8 ? 8 : ownPhone) - 1);
    r->LineNumber = static_cast<uint8_t>(GatewayLineNumber);
    // Done after MainMode so that an open telnet socket overrides the configured line type.
    if (TelnetSocket != 0) r->LineType = LINE_TYPE_TELNET;
    return 1;
}

// Expects a record already filled by ReadFaxGlob: it does not load the default image, and it uses
// the present DialWait, LineSpeed and similar fields as fallbacks.
int ReadFaxSettings(FaxGlob* r) {
    if (r == nullptr) return 1;
    OpenLineSection();
    // Taken after OpenLineSection, which has just made the line's file the current one.
    const char* file = IniFileName;
    char text[200];

    plat::ProfileGetString(FaxGlobSection, "Resolution", "standard", text, sizeof text, file);
    // The search is case-sensitive and the text is not lowered: "Fine" gives 1, while "fine" gives
    // 0.
    r->Resolution = (Contains(text, "Fine") || Contains(text, "1")) ? 1 : 0;

    plat::ProfileGetString(FaxGlobSection, "FaxClass", "AutoDetect", text, sizeof text, file);
    // The longer names must be tested first, since "2.0" also contains "2" and "II" also contains
    // "I". "2.0" gives 3, "II" gives 2, and AutoDetect matches none of them and gives 0.
    if (Contains(text, "2.0")) r->FaxClass = 3;
    else if (Contains(text, "2") || Contains(text, "II")) r->FaxClass = 2;
    else if (Contains(text, "1") || Contains(text, "I")) r->FaxClass = 1;
    else r->FaxClass = 0;

    plat::ProfileGetString(FaxGlobSection, "FaxID", kFaxGlobDefaults.FaxID, text, sizeof text, file);
    CopyField(r->FaxID, text);

    r->DialWait = U8(plat::ProfileGetInt(FaxGlobSection, "DialWait", r->DialWait, file));
    r->ReDialWait = U8(plat::ProfileGetInt(FaxGlobSection, "ReDialWait", r->ReDialWait, file));
    r->SlowFax = U8(plat::ProfileGetInt(FaxGlobSection, "SlowFax", r->SlowFax, file));

    // The speed is stored as a small code, 9600 as 3. Any other number, and an empty value, gives
    // 0.
    switch (ReadProfileNumber("MaxSpeed", 0, file)) {
        case 4800: r->MaxSpeed = 1; break;
        case 7200: r->MaxSpeed = 2; break;
        case 9600: r->MaxSpeed = 3; break;
        case 12000: r->MaxSpeed = 4; break;
        default: r->MaxSpeed = 0; break;
    }

    plat::ProfileGetString(FaxGlobSection, "SignalLevel", "", text, sizeof text, file);
    CopyField(r->SignalLevel, text);

    // The flag tells the fax class detection whether the command speed is the
    // line speed.  A configured speed clears it: left at the default image's
    // 1, it would say "follows the line speed" for every configuration.
    int32_t baud = ReadProfileNumber("CommandBaud", -1, file);
    // Missing, zero and negative values all mean no speed of its own. With a LineSpeed of 9600 and
    // no key, CommandBaud becomes 9600 and the flag 1; with CommandBaud=19200 the flag becomes 0.
    if (baud <= 0) {
        r->CommandBaudFollowsSpeed = 1;
        r->CommandBaud = static_cast<int32_t>(r->LineSpeed);
    } else {
        r->CommandBaudFollowsSpeed = 0;
        r->CommandBaud = baud;
    }

    r->CommandDelay = U16(plat::ProfileGetInt(FaxGlobSection, "CommandDelay", r->CommandDelay, file));
    r->ResetWait = U8(plat::ProfileGetInt(FaxGlobSection, "ResetWait", r->ResetWait, file));
    r->IBDelay = U8(plat::ProfileGetInt(FaxGlobSection, "IBDelay", r->IBDelay, file));
    // The global follows the record at each call, already limited to 0..255.
    IBDelay = r->IBDelay;

    // HRXFlow replaces the whole value; the others add their bit.  A zero
    // value of any of them leaves the word as it is.
    const uint32_t def = kFaxGlobDefaults.FaxFlow;
    // This must come first, because an assignment after the others would wipe their bits. With no
    // keys present it sets HRX, then HTX and STX are added, which gives the default word again.
    // HRXFlow=1 with the other three at 0 leaves HRX alone.
    if (plat::ProfileGetInt(FaxGlobSection, "HRXFlow", (def & FAX_FLOW_HRX) ? 1 : 0, file) != 0) r->FaxFlow = FAX_FLOW_HRX;
    if (plat::ProfileGetInt(FaxGlobSection, "HTXFlow", (def & FAX_FLOW_HTX) ? 1 : 0, file) != 0) r->FaxFlow |= FAX_FLOW_HTX;
    if (plat::ProfileGetInt(FaxGlobSection, "SRXFlow", (def & FAX_FLOW_SRX) ? 1 : 0, file) != 0) r->FaxFlow |= FAX_FLOW_SRX;
    if (plat::ProfileGetInt(FaxGlobSection, "STXFlow", (def & FAX_FLOW_STX) ? 1 : 0, file) != 0) r->FaxFlow |= FAX_FLOW_STX;
    return 1;
}
