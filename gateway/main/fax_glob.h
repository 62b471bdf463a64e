// FaxGlob: the gateway's line and hardware configuration, read from section
// "gzeqpc<n>" of "mszeq.ini" in the mail home folder (n = the line number of
// option cg:).  One record per gateway, allocated by the start-up; every
// other gateway part reads it.
//
// The record is 420 bytes, packed.  The settings take its first 252 bytes;
// the rest is reserved room, zero in the default image.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct FaxGlob {
    uint32_t Speed;                 // line speed in bit/s ("Speed"), as LineSpeed
    uint8_t Parity;                 // parity code 0-4 of the line
    uint8_t DataBits;
    uint8_t StopBits;
    uint8_t SwFlowOn;               // XON/XOFF on (LineFlags 0x08)
    uint8_t HwFlowOn;               // 1 after every reading; the setting is LineFlags 0x10
    char Reset[11];                 // modem reset command ("Reset")
    uint16_t Activation;            // seconds between two outgoing calls
    uint16_t ReadQueue;             // minutes between two readings of the output queue
    uint16_t Postpone;              // minutes before a failed destination is called again
    uint16_t Rings;                 // rings before answering; 0 = only on request
    uint16_t PutOff;                // failed attempts before a consignment is set aside (1..255)
    uint8_t Cleanup;                // days an incoming consignment is kept
    uint8_t PrackomCleanup;         // days, for the work area
    uint8_t Encrypt;                // link cipher wished: 0 stream, 1 DES, 2 two-key DES
    uint16_t LineType;              // LINE_TYPE_* ("MainMode")
    uint8_t LineNumber;             // n of section gzeqpc<n>
    uint8_t MyPhoneNumOffset;       // 0-based index of this line's own telephone data
    char Konfig[41];                // modem initialisation command
    char DialCommand[5];            // "ATDT" or "ATDP" ("DialMode")
    char FaxID[21];                 // fax station identifier
    uint8_t LogTime;                // days a daily log is kept
    uint16_t SubMode;               // SUB_MODE_* bits
    uint8_t PortIndex;              // line number - 1
    uint32_t LineSpeed;             // speed with which the line is opened
    uint16_t LineFlags;             // LINE_FLAG_* bits
    uint8_t Compress;               // link compression wished, 0 or 1
    uint16_t Internet;              // read and kept
    uint8_t NoticeCodePage;         // code-page table for receipt broadcasts (NET)
    uint16_t Resolution;            // fax: 1 fine, 0 standard
    int32_t CommandBaud;            // speed for modem commands
    uint8_t CommandBaudFollowsSpeed;
    uint16_t MaxSpeed;              // fax speed limit: 0 none, 1 4800 ... 4 12000
    char SignalLevel[21];
    uint16_t CommandDelay;
    uint8_t ResetWait;
    uint8_t IBDelay;
    uint32_t FaxFlow;               // FAX_FLOW_* bits
    uint8_t FaxClass;               // 0 detect, 1 class 1, 2 class 2, 3 class 2.0
    uint8_t DialWait;
    uint8_t ReDialWait;
    uint8_t SlowFax;                // 255 none
    uint32_t Class1Modulations[6];  // 2400 ... 14400 bit/s, non-zero = supported
    uint32_t Class1TopModulation;   // index 0-5 of the highest supported one
    uint8_t VoiceCompression;
    uint8_t VoiceMode;              // '+' ZyXEL, '#' Rockwell, 0xFF detect
    uint16_t VoiceDuration;         // seconds of a recorded message
    uint8_t VcRecGain;
    uint8_t VcVolumeLevel;
    uint8_t VcInactTimer;
    uint8_t VcTelcoSpeaker;
    uint8_t VcSilenceTreshold;
    uint8_t VcSilenceInterval;
    uint8_t VcDTMFTreshold;
    uint8_t VcDTMFInterval;
    uint8_t VcResyncTimer;
    uint16_t SMSMessageLength;
    uint8_t SMSEncoding;
    char SMSSCSA[21];               // service centre address
    uint32_t SMSValidityPeriod;
    uint8_t SMSMode;                // 0xFF detect; 1 PDU; 0 no PDU
    char SMSPin[17];                // SIM PIN, deciphered; never logged
    char SMSMemory[3];              // the phone's message store
    int8_t SMSCNMI;                 // new-message indication mode
    int8_t SMSGet;                  // message status listed at start-up
    uint8_t Reserved[168];
};
#pragma pack(pop)

static_assert(sizeof(FaxGlob) == 420, "FaxGlob is 420 bytes");
static_assert(offsetof(FaxGlob, Reset) == 9);
static_assert(offsetof(FaxGlob, LineType) == 33);
static_assert(offsetof(FaxGlob, Konfig) == 37);
static_assert(offsetof(FaxGlob, SubMode) == 105);
static_assert(offsetof(FaxGlob, FaxFlow) == 152);
static_assert(offsetof(FaxGlob, SMSGet) == 251);
static_assert(offsetof(FaxGlob, Reserved) == 252);

// LineType ("MainMode").
enum : uint16_t {
    LINE_TYPE_TELEPHONE = 0,   // "gatelefon"
    LINE_TYPE_ISDN = 1,        // "gaisdn"
    LINE_TYPE_X25 = 2,         // "gax25"
    LINE_TYPE_LAN = 3,         // "galan"
    LINE_TYPE_TCPIP = 6,       // "gatcpip"
    LINE_TYPE_TELNET = 0x100,  // a socket handed over by option telnet:
};

// SubMode: the services switched on ("SubMode").
enum : uint16_t {
    SUB_MODE_FAX = 0x01,          // "gafax"
    SUB_MODE_MAILZEQ = 0x02,      // "gamailzeq"
    SUB_MODE_ZMODEM = 0x04,       // "gazmodem"
    SUB_MODE_UNUSED_08 = 0x08,
    SUB_MODE_SERVER = 0x10,       // "gaserver"
    SUB_MODE_ONLY_INPUT = 0x20,   // "gaonlyinput"
    SUB_MODE_DEACTIVATED = 0x40,  // set and cleared by ActDeActGate
    SUB_MODE_VOICE = 0x80,        // "gavoice", also "gainternet"
    SUB_MODE_SMS = 0x100,         // "gasms"
};

// LineFlags.
enum : uint16_t {
    LINE_FLAG_USE_DCD = 0x02,
    LINE_FLAG_USE_RI = 0x04,
    LINE_FLAG_SW_FLOW = 0x08,
    LINE_FLAG_HW_FLOW = 0x10,
    LINE_FLAG_NO_DTR = 0x20,      // "UseDTR" 0
};

// FaxFlow.
enum : uint32_t {
    FAX_FLOW_HTX = 0x01,
    FAX_FLOW_HRX = 0x02,
    FAX_FLOW_STX = 0x04,
    FAX_FLOW_SRX = 0x08,
    FAX_FLOW_NO_CLASS_SWITCH = 0x1000,
};

// The record of the running gateway (none before its start-up and after its
// end).
extern FaxGlob* FaxGlobPtr;

// The built-in default image, copied whole into the record before the keys
// are read.
extern const FaxGlob kFaxGlobDefaults;

// Section of the line ("gzeqpc" and the line number) and the port path of the
// line, set by ReadFaxGlob.
extern char FaxGlobSection[32];
extern char ComPath[128];

// Port path used when "ComPath" is missing: one device per line,
// "/dev/ttyd0p<line number>" (port index + 1).
const char* DefaultComPath(unsigned portIndex);

// Fills the record from the default image and section gzeqpc<line number> of
// HomeFolder + "mszeq.ini" (the store's INI reader).  Returns 1.
int ReadFaxGlob(FaxGlob* record);

// Adds the fax keys of the same section, read through the private-profile
// functions.  Called when SubMode has SUB_MODE_FAX.  Returns 1.
int ReadFaxSettings(FaxGlob* record);
