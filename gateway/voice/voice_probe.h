// The voice modem engine: the voice line (a PortRecord of its own), which
// voice command set the modem speaks, the voice commands in both sets, the
// serial speed a compression needs, the compressions a modem offers and the
// two-byte DLE codes of voice mode.  The record and play machines
// (voice_record, voice_play) and the modem set-up build on it.
//
// Every command goes through the modem command layer on the calling thread
// and waits for its final result code.  The dialect is passed to every
// operation; nothing here remembers it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gateway/line/port_record.h"

// Voice command sets (results of DetectVoiceDialect).
enum : int {
    VOICE_ROCKWELL = '#',       // commands beginning AT#
    VOICE_ZYXEL = '+',          // commands beginning AT+V
    VOICE_OTHER_MAKER = 2,      // voice class 8 listed, another maker
    VOICE_NONE = 3,
};

// DLE codes of voice mode.
enum : uint8_t {
    kVoiceDle = 0x10,
    kVoiceEtx = 0x03,
    kVoiceSub = 0x1A,
    kVoiceTerminate = 0x21,     // '!': ends a recording
    kVoiceStop = 0x14,          // sent when a playback is stopped early
};

// Size of the serial queues of the voice line, each way.
constexpr int kVoiceQueueBytes = 20480;
// Room a compression list may fill, its NUL included.
constexpr size_t kVoiceCompressionsBytes = 32;

struct VoiceControlBlock;

// The line of the record and play loops (none at load).
extern PortRecord* VoicePort;

extern "C" {
__attribute__((visibility("default"))) void SetVoicePort(PortRecord* port);
__attribute__((visibility("default"))) int GetVoiceType(PortRecord* port);
__attribute__((visibility("default"))) int GetVoiceClass();
}

// ---- the voice line -------------------------------------------------------

// 0, 4 (no memory, or the port cannot be opened) or 5 (no modem state).
// Never leaves a half-made line: on failure *port is none.
int OpenVoicePort(PortRecord** port, uint8_t comIndex);
// 0, or -1 when *port is none.
int CloseVoicePort(PortRecord** port);
int ApplyVoiceSpeed(PortRecord* port, uint32_t speed);
// The speed the compression needs when recording or playing.
uint32_t VoiceSpeedFor(int compression, bool playing);
int SetVoiceSpeedFor(PortRecord* port, int compression, bool playing);

// ---- commands (true = 1 on the listed success) ------------------------------

int DetectVoiceDialect(PortRecord* port);
int EnterVoiceMode(PortRecord* port, int dialect);
int LeaveVoiceMode(PortRecord* port, int dialect);
int SelectVoiceLine(PortRecord* port, int dialect, int line);
int StartVoiceReceive(PortRecord* port, int dialect);
int StartVoiceTransmit(PortRecord* port, int dialect);
int VoiceBeep(PortRecord* port, int dialect);
int SetVoiceOption(PortRecord* port, int dialect, int option);
int SetVoiceGain(PortRecord* port, int dialect, int gain, bool transmit);
int SetTransmitGain(PortRecord* port, int dialect, int gain);
int AnswerVoiceCall(PortRecord* port, int dialect);
int IsPhoneOffHook(PortRecord* port, int dialect);
int ResetVoiceParams(PortRecord* port, int dialect);
// 1 / 0, -1 for another dialect.
int SetSilenceParams(PortRecord* port, int dialect, int sensitivity, int period);
int SetVoiceCompression(PortRecord* port, int dialect, int compression);

// The compressions the modem reports, one character each (code = number),
// NUL-terminated, at most room - 1 of them.  1, or 0 without an OK.
int QueryVoiceCompressions(PortRecord* port, char* out, size_t room, int dialect);
// The reply parsers of QueryVoiceCompressions ('+' and '#').
size_t ParseZyxelCompressions(const char* reply, char* out, size_t room);
size_t ParseRockwellCompressions(const char* reply, char* out, size_t room);

// true for the compressions the engine records and plays.
bool VoiceCompressionKnown(int compression);
uint16_t VoiceSampleRate(int dialect, int compression);

// ---- DLE codes --------------------------------------------------------------

// DLE, the code and a terminating zero (buffer: 3 bytes).
void BuildDlePair(uint8_t* buffer, uint8_t code);
// 0 plain byte, 1 a DLE (pending), 2 a complete DLE code in *code.
int DleDecode(int* code, uint8_t byte, VoiceControlBlock* block);
// Sends DLE and the code as one block.
int SendDlePair(PortRecord* port, uint8_t code);
// Reads what is waiting until a response line or a DLE code is complete.
void ReadVoiceResponse(PortRecord* port, VoiceControlBlock* block);

// ---- reading the line in the record and play loops --------------------------

// true when a byte waits, looked ahead or in the receive queue.
bool VoiceInputWaiting(PortRecord* port);
// Waits up to ms for a byte when none is waiting, so that a loop does not spin.
void IdleForVoiceInput(PortRecord* port, uint32_t ms);

// The modem's answer line while a loop drains: its last `keep` characters
// (at most 40), NUL-terminated.
struct VoiceReplyLine {
    explicit VoiceReplyLine(size_t keepChars) : keep(keepChars) {}
    void Clear();
    void Append(char c);
    char text[41] = {};
    size_t len = 0;
    size_t keep;
};

// Reads the modem's answer lines for up to windowMs, waiting idleMs at a time
// for input; true as soon as a line ends in CR holding "OK" or "VCON".
bool AwaitVoiceOk(PortRecord* port, VoiceReplyLine* reply, uint32_t windowMs, uint32_t idleMs);
