// Voice files and the control block of the record and play machines.
//
// A voice file the system writes is a 70-byte header ("VCZEQ" and 0x08)
// followed by the samples as the modem delivered them, with the DLE
// shielding of voice mode removed.  Playback also reads the 16-byte header
// of ZyXEL's voice software ("ZyXEL" and 0x02).  Integers are little-endian.
//
// Messages are "%08lx.vc6" files, the greeting "mzeq.vcg" in the mail folder
// (the names come from the callers).
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// One per recording or playback; made zero-filled, and freed, by the export
// loops.  192 bytes, the fields in the order the loops use them.
struct VoiceControlBlock {
    int32_t loopState;       // the export loop's state: 0 start, then the last step result
    int32_t machineState;    // state of the record or play machine
    uint32_t dlePending;     // a DLE was the last byte received
    int32_t lastEvent;       // last DLE code; -1 none, 0x14 abort, -2 no file to play
    char line[101];          // response line being collected
    uint32_t lineReady;      // line holds a complete response line
    int32_t outcome;         // how a recording was handed over: 'c', 'e', 's'; -1 otherwise
    uint32_t playOptions;    // bit 0 beep before playing, bit 1 select the line and beep after
    uint8_t reserved[63];
};

struct VoiceFileHeader {
    char magic[6];           // "VCZEQ" 0x08
    uint16_t version;        // 0x0100
    uint16_t zero8;
    uint16_t compression;    // low byte the code, bit 8 the voice option
    uint16_t zero12;
    uint16_t sampleRate;     // Hz
    char name[40];           // base name, lower case, zero-terminated
    uint32_t recorded;       // packed DOS date and time
    uint8_t zero60[10];
};
#pragma pack(pop)
static_assert(sizeof(VoiceControlBlock) == 192);
static_assert(offsetof(VoiceControlBlock, lastEvent) == 12);
static_assert(offsetof(VoiceControlBlock, line) == 16);
static_assert(offsetof(VoiceControlBlock, lineReady) == 117);
static_assert(offsetof(VoiceControlBlock, outcome) == 121);
static_assert(offsetof(VoiceControlBlock, playOptions) == 125);
static_assert(sizeof(VoiceFileHeader) == 70);
static_assert(offsetof(VoiceFileHeader, version) == 6);
static_assert(offsetof(VoiceFileHeader, compression) == 10);
static_assert(offsetof(VoiceFileHeader, sampleRate) == 14);
static_assert(offsetof(VoiceFileHeader, name) == 16);
static_assert(offsetof(VoiceFileHeader, recorded) == 56);

constexpr size_t kVoiceHeaderBytes = 70;
constexpr size_t kZyxelHeaderBytes = 16;
constexpr uint16_t kVoiceOptionBit = 0x100;

// Results of OpenVoiceFile and of its header reader.
enum : int {
    VOICE_FILE_OWN = 1,
    VOICE_FILE_ZYXEL = 2,
    VOICE_FILE_CANNOT_OPEN = -1,
    VOICE_FILE_SHORT = -2,
    VOICE_FILE_BAD_MAGIC = -3,
};

// The header of a new recording: magic, version, compression word (with the
// option bit when option is non-zero), sample rate, the lower-case base name
// of path (cut to 39 characters) and the time.
void BuildVoiceFileHeader(VoiceFileHeader* header, int compression, int option, uint16_t sampleRate,
                          const char* path, uint32_t dosTime);

// Creates (or empties) the file and writes the header: 0; -1 the file cannot
// be created; -2 the header was not written whole (the file is closed and
// deleted).  *file: a platform file handle.
int CreateVoiceFile(int* file, const VoiceFileHeader* header, const char* path);

// Reads the header of the first n bytes of a voice file: VOICE_FILE_OWN or
// VOICE_FILE_ZYXEL (the compression word converted to this system's codes,
// the offset of the samples in *dataOffset), VOICE_FILE_SHORT below 70 bytes,
// VOICE_FILE_BAD_MAGIC.  header receives the 70 bytes as they are.
int ParseVoiceFileHeader(const uint8_t* bytes, size_t n, VoiceFileHeader* header, uint16_t* compression,
                         uint32_t* dataOffset);
// The ZyXEL compression word in this system's codes.
uint16_t ConvertZyxelCompression(uint16_t word);

// Opens a voice file for reading: the header results above, or -1; on
// success *file stands at the first sample and *compression holds the word
// to play with.  On failure no file is left open.
int OpenVoiceFile(int* file, VoiceFileHeader* header, uint16_t* compression, const char* path);
