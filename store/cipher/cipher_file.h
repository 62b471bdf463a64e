// The enciphered file layer and its cipher primitives.
//
// Every data file of the post office goes through this layer.  Each open file
// has a cipher mode (the byte stored in cover records and passed to
// OpenCipherFile; CipherFileMode below names the values):
//     0    kCipherStream: byte stream keyed by the file offset, with the key
//          base of the set
//     1    kCipherMixedStream: the same with the mixed stream key of the set
//     2    kCipherDes: 8-byte DES blocks under key A
//     3    kCipherDoubleDes: 8-byte two-key DES blocks: key A, then key B
//     255  kCipherPlain: plain
//     4..254 no data: reads and writes move 0 bytes
// Reads always decipher with key set 0 and writes always encipher with key
// set 1, so a file is copied from one key to another in one pass.
//
// Block-mode files are a run of enciphered 8-byte blocks; the last block is a
// trailer whose deciphered byte 7 holds how many of its bytes 0..6 are data
// (0..7).  Logical length = file length - 8 + min(byte 7, 7); a logical length
// of 8k + r occupies 8k + 8 bytes.
//
// DES is FIPS 46 DES with one byte order: block, key and result are each two
// little-endian 32-bit words, DES bit 1 being the most significant bit of the
// first word (byte 3).  That is textbook DES with the bytes of each 4-byte half
// reversed on the way in and out.
//
// All state (key sets, round keys, slot table, KeystreamPos) is process-wide
// and unlocked: one thread at a time uses the layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include <fcntl.h>

#include "platform/file.h"

// The cipher mode bytes (values as stored; do not renumber).
enum CipherFileMode : uint8_t {
    kCipherStream = 0,
    kCipherMixedStream = 1,
    kCipherDes = 2,
    kCipherDoubleDes = 3,
    kCipherPlain = 255,
};

// ---- DES ------------------------------------------------------------------

// 16 round keys, each 8 bytes holding one 6-bit group (most significant of
// the six bits first), plus the same keys packed for the rounds.
struct DesKeySchedule {
    uint8_t round[16][8];
    uint32_t packedEven[16];  // groups 1, 3, 5, 7 (counted from 1)
    uint32_t packedOdd[16];   // groups 2, 4, 6, 8
};

// Keyed DES on a caller-owned schedule; leaves the process-wide sets alone.
void DesExpandKey(const uint8_t* key8, DesKeySchedule& out);
void DesEncryptWith(const DesKeySchedule& ks, uint8_t* block8);
void DesDecryptWith(const DesKeySchedule& ks, uint8_t* block8);
// count consecutive 8-byte blocks in place.
void DesEncryptBlocksWith(const DesKeySchedule& ks, uint8_t* data, size_t count);
void DesDecryptBlocksWith(const DesKeySchedule& ks, uint8_t* data, size_t count);

// The process-wide active and alternate round-key sets.
extern DesKeySchedule DesActiveKeys;
extern DesKeySchedule DesAlternateKeys;

void DesSetKey(const uint8_t* key8);         // active set from a key (parity ignored)
void DesEncryptBlock(uint8_t* block8);       // with the active set
void DesDecryptBlock(uint8_t* block8);
void DesSwapKeys();                          // exchanges active and alternate
void DesLoadAltKey(const uint8_t* key8);     // alternate set from a key
void DesClearAltKey();                       // alternate round keys all zero
// Mode kCipherDes: single DES with the active set.  Any other mode: two-key,
// enciphering E_alt(E_active(x)) and deciphering D_active(D_alt(y)).
void CipherBlockEncrypt(uint8_t* block8, uint8_t mode);
void CipherBlockDecrypt(uint8_t* block8, uint8_t mode);

// ---- stream cipher ----------------------------------------------------------

// Offset of the next byte for the stream cipher.
extern int32_t KeystreamPos;

// n bytes in place from KeystreamPos on, which advances by n.  key is
// length-prefixed; an empty key leaves the bytes as they are.
void StreamEncrypt(uint8_t* buffer, uint32_t n, const uint8_t* key);
void StreamDecrypt(uint8_t* buffer, uint32_t n, const uint8_t* key);

// ---- key sets ---------------------------------------------------------------

struct CipherKeySet {
    uint8_t keyBase[13];    // length-prefixed: length 0 or 12
    uint8_t streamKey[13];  // keyBase after MixFileKey
    uint8_t desKeyA[8];
    uint8_t desKeyB[8];
};
// [0] serves every read, [1] every write.
extern CipherKeySet CipherKeySets[2];

// Cipher modes that callers pass to OpenCipherFile for post-office files;
// both 1 at load.
extern uint8_t CipherReadMode;
extern uint8_t CipherWriteMode;

// base: length-prefixed post-office key.  Characters 1-8 are always read;
// when the length byte is not 0, characters 9-16 as well (whatever the length
// says), so base must point to 17 readable bytes (9 when its length is 0).
// number: the file's number, -1 for no key.
void SetCipherKeySet0(const uint8_t* base, int32_t number);
void SetCipherKeySet1(const uint8_t* base, int32_t number);
// out: 13 bytes, a length-prefixed key base (length 0 or 12).
void DeriveFileKey(const uint8_t* base, int32_t number, uint8_t* out);
// Keyless mixing of a length-prefixed key in place, over as many characters
// as its length byte says (keys shorter than 4 characters stay as they are).
void MixFileKey(uint8_t* key);

#pragma pack(push, 1)
struct CipherState {
    uint8_t keyBase1[13];
    uint8_t keyBase0[13];
    uint8_t writeMode;
    uint8_t readMode;
};
#pragma pack(pop)
static_assert(sizeof(CipherState) == 28);
static_assert(offsetof(CipherState, keyBase0) == 13 && offsetof(CipherState, writeMode) == 26 &&
              offsetof(CipherState, readMode) == 27);

// Saves and restores the two key bases and the two mode bytes only; the
// derived stream and DES keys stay as the last SetCipherKeySet0/1 left them.
void SaveCipherState(CipherState* state);
void RestoreCipherState(const CipherState* state);

// ---- files ------------------------------------------------------------------

// Open flags as callers combine them (POSIX O_* flags; binary is implied).
constexpr int kCipherOpenRead = O_RDONLY;
constexpr int kCipherOpenCreateWrite = O_WRONLY | O_CREAT;
constexpr int kCipherOpenCreateTruncWrite = O_WRONLY | O_CREAT | O_TRUNC;

constexpr int kCipherFileSlots = 20;

struct CipherFileSlot {
    int32_t handle;  // run-time handle (meaningful while inUse)
    uint8_t mode;
    uint32_t position;  // logical position (block modes)
    uint8_t writeKeyA[8], writeKeyB[8];
    uint8_t readKeyA[8], readKeyB[8];
    uint8_t block[8];      // plain copy of the pending partial block
    uint8_t blockCount;    // valid bytes in it, 0..7 (0 = none pending)
    uint32_t blockOffset;  // file offset of the pending block
    uint32_t length;       // logical length
    uint32_t lengthAtOpen;
    // Kept beside the fields above: a run-time handle may be 0, so a free
    // slot is marked here; and the round keys of the four DES keys.
    bool inUse;
    DesKeySchedule writeA, writeB, readA, readB;
};
extern CipherFileSlot CipherFileTable[kCipherFileSlots];

// Handle, or -1: the file cannot be opened, or every slot is taken (a file
// without a slot would pass its data unenciphered, so it is refused).
int32_t OpenCipherFile(int keySet, uint8_t mode, const char* path, int flags);
int32_t ReadCipherFile(int32_t handle, void* buffer, uint32_t n);
// The caller's buffer holds its plain bytes again afterwards.
int32_t WriteCipherFile(int32_t handle, const void* buffer, uint32_t n);
// As WriteCipherFile, but whole blocks (block modes) or all bytes (stream
// modes) are left enciphered in the caller's buffer.
int32_t WriteCipherFileInPlace(int32_t handle, void* buffer, uint32_t n);
void SeekCipherFile(int32_t handle, uint32_t position);
uint32_t TellCipherFile(int32_t handle);
uint32_t CipherFileLength(int32_t handle);
int CloseCipherFile(int32_t handle);
// Logical length of a file read with key set 0 and CipherReadMode; 0 when
// it cannot be opened.
uint32_t CipherFileSize(const char* path);
// 0 ok, 1 source not opened, 2 target not opened, 3 no memory, 4 write
// short, 5 source read failed or short.  The target is deleted on failure.
int CopyCipherFile(const char* target, const char* source);

// Sets the logical length (cutting, or extending with zero bytes) in every
// mode; the position stays.  Block modes rewrite the trailer.  0 or -1.
int TruncateCipherFile(int32_t handle, uint32_t length);
// Block modes: writes the pending block (or the empty trailer) now, as a
// close would, and keeps the file open.  0 or -1.
int FlushCipherFile(int32_t handle);

// Slot bookkeeping.
int FindCipherSlot(int32_t handle);  // index, -1 when none
int FillCipherSlot();                // index of a free slot, -1 when none
void FreeCipherSlot(int index);
int FlushCipherSlot(CipherFileSlot& slot, int32_t handle);  // 0 or -1

// ---- scopes -----------------------------------------------------------------

// A handle of this layer, closed on every return: the platform's scoped
// handle with CloseCipherFile as its closer.  close() gives CloseCipherFile's
// result (0, or -1 when a block file's last write failed), and 0 when no
// handle is held (closing twice is no error).
class CipherFileHandle : public plat::ScopedFile {
public:
    explicit CipherFileHandle(int32_t handle = -1) : ScopedFile(handle, CloseCipherFile) {}
};

// The two key bases and the two mode bytes (SaveCipherState) saved when the
// scope begins and put back on every return; the derived keys stay as the
// last SetCipherKeySet0/1 left them (CipherStateScope puts those back too).
class CipherBasesScope {
public:
    CipherBasesScope() { SaveCipherState(&state_); }
    ~CipherBasesScope() { RestoreCipherState(&state_); }
    CipherBasesScope(const CipherBasesScope&) = delete;
    CipherBasesScope& operator=(const CipherBasesScope&) = delete;

private:
    CipherState state_{};
};

// The layer's whole key state — both key sets with their derived stream and
// DES keys, and the two mode bytes — saved when the scope begins and put
// back on every return, so that a caller's next read or write uses its own
// keys again whatever was switched meanwhile.
class CipherStateScope {
public:
    CipherStateScope() {
        SaveCipherState(&state_);
        sets_[0] = CipherKeySets[0];
        sets_[1] = CipherKeySets[1];
    }
    ~CipherStateScope() {
        RestoreCipherState(&state_);
        CipherKeySets[0] = sets_[0];
        CipherKeySets[1] = sets_[1];
    }
    CipherStateScope(const CipherStateScope&) = delete;
    CipherStateScope& operator=(const CipherStateScope&) = delete;

private:
    CipherState state_{};
    CipherKeySet sets_[2]{};
};
