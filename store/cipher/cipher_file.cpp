// The enciphered file layer: key sets, the stream cipher and the slot table
// with the file operations of every cipher mode.

#include "store/cipher/cipher_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "platform/byte_order.h"
#include "platform/file.h"
#include "store/keys/builtin_keys.h"
#include "store/util/log.h"

// ---- process-wide state -------------------------------------------------------

int32_t KeystreamPos = 0;
CipherKeySet CipherKeySets[2] = {};
uint8_t CipherReadMode = 1;
uint8_t CipherWriteMode = 1;
CipherFileSlot CipherFileTable[kCipherFileSlots] = {};

namespace {

constexpr uint32_t kIoChunk = 65536;
// A block-mode file of the largest logical length, 2^32 - 1 bytes, holds
// 2^32 - 8 bytes of blocks and its trailer.
constexpr int64_t kLargestBlockFile = int64_t(1) << 32;

bool IsBlockMode(uint8_t mode) { return mode == kCipherDes || mode == kCipherDoubleDes; }
bool IsStreamMode(uint8_t mode) { return mode == kCipherStream || mode == kCipherMixedStream; }
bool IsNoDataMode(uint8_t mode) { return mode > kCipherDoubleDes && mode < kCipherPlain; }

// Reads or writes all of n bytes at a file offset unless the run-time stops
// early; returns the count moved (-1 when the first call fails).
long ReadAt(int32_t handle, uint32_t offset, void* buffer, uint32_t n) {
    if (plat::SeekFile(handle, offset, SEEK_SET) < 0) return -1;
    uint32_t done = 0;
    while (done < n) {
        long got = plat::ReadFile(handle, static_cast<uint8_t*>(buffer) + done, n - done);
        if (got < 0) return done ? long(done) : -1;
        if (got == 0) break;
        done += static_cast<uint32_t>(got);
    }
    return done;
}

long WriteAt(int32_t handle, uint32_t offset, const void* buffer, uint32_t n) {
    if (plat::SeekFile(handle, offset, SEEK_SET) < 0) return -1;
    uint32_t done = 0;
    while (done < n) {
        long put = plat::WriteFile(handle, static_cast<const uint8_t*>(buffer) + done, n - done);
        if (put < 0) return done ? long(done) : -1;
        if (put == 0) break;
        done += static_cast<uint32_t>(put);
    }
    return done;
}

// ---- block ciphering with a slot's keys ---------------------------------------

void EncipherBlocks(const CipherFileSlot& s, uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        DesEncryptWith(s.writeA, data + 8 * i);
        if (s.mode == kCipherDoubleDes) DesEncryptWith(s.writeB, data + 8 * i);
    }
}

// Blocks enciphered under key set 0 (reads) or key set 1 (data being
// rewritten in place).
void DecipherBlocks(const CipherFileSlot& s, uint8_t* data, size_t count, bool writeKeys) {
    const DesKeySchedule& a = writeKeys ? s.writeA : s.readA;
    const DesKeySchedule& b = writeKeys ? s.writeB : s.readB;
    for (size_t i = 0; i < count; ++i) {
        if (s.mode == kCipherDoubleDes) DesDecryptWith(b, data + 8 * i);
        DesDecryptWith(a, data + 8 * i);
    }
}

// Plain content of the block at offset b (a multiple of 8) as far as it holds
// data: valid = data bytes in it, the rest zero.  The pending block is taken
// from the slot, any other from the file.  false when the file cannot give it.
bool LoadPlainBlock(const CipherFileSlot& s, int32_t handle, uint32_t b, uint8_t* out,
                    uint32_t& valid, bool writeKeys) {
    std::memset(out, 0, 8);
    valid = 0;
    if (b >= s.length) return true;
    valid = std::min<uint32_t>(8, s.length - b);
    if (s.blockCount > 0 && s.blockOffset == b) {
        std::memcpy(out, s.block, valid);
        return true;
    }
    uint8_t raw[8];
    if (ReadAt(handle, b, raw, 8) != 8) return false;
    DecipherBlocks(s, raw, 1, writeKeys);
    std::memcpy(out, raw, valid);
    return true;
}

// Stores a block whose first valid bytes are data: a full one is enciphered
// and written, a partial one -- always the last of the data -- is held in
// the slot until the trailer is written.
bool PutBlock(CipherFileSlot& s, int32_t handle, uint32_t b, const uint8_t* plain, uint32_t valid) {
    if (valid < 8) {
        std::memcpy(s.block, plain, 8);
        std::memset(s.block + valid, 0, 8 - valid);
        s.blockCount = static_cast<uint8_t>(valid);
        s.blockOffset = b;
        return true;
    }
    uint8_t raw[8];
    std::memcpy(raw, plain, 8);
    EncipherBlocks(s, raw, 1);
    if (WriteAt(handle, b, raw, 8) != 8) return false;
    if (s.blockCount > 0 && s.blockOffset == b) s.blockCount = 0;
    return true;
}

int32_t BlockWrite(CipherFileSlot& s, int32_t handle, const uint8_t* src, uint8_t* inPlace, uint32_t n);

// Zero bytes from the logical length up to target (a write or truncation
// past the end).  The position is left as it was.
bool FillWithZeros(CipherFileSlot& s, int32_t handle, uint32_t target) {
    static const uint8_t kZeros[4096] = {};
    uint32_t keep = s.position;
    bool ok = true;
    while (s.length < target) {
        s.position = s.length;
        uint32_t step = std::min<uint32_t>(sizeof kZeros, target - s.length);
        if (BlockWrite(s, handle, kZeros, nullptr, step) != int32_t(step)) {
            ok = false;
            break;
        }
    }
    s.position = keep;
    return ok;
}

// Block-mode write at the slot's position.  src holds the plain bytes; when
// inPlace is given (the same bytes, writable) whole blocks are enciphered in
// it instead of in a copy.
int32_t BlockWrite(CipherFileSlot& s, int32_t handle, const uint8_t* src, uint8_t* inPlace, uint32_t n) {
    if (n == 0) return 0;
    uint32_t p = s.position;
    // Positions and lengths are 32-bit: a write ending past the largest
    // length would wrap around onto the first blocks of the file.
    if (n > UINT32_MAX - p) return 0;
    if (p > s.length && !FillWithZeros(s, handle, p)) return 0;
    uint32_t done = 0;
    bool failed = false;

    // Head: a block only partly covered by the write.
    if ((p & 7) != 0 || n < 8) {
        uint32_t b = p & ~7u, r = p - b;
        uint32_t k = std::min<uint32_t>(8 - r, n);
        uint8_t blk[8];
        uint32_t valid;
        if (!LoadPlainBlock(s, handle, b, blk, valid, true)) return 0;
        std::memcpy(blk + r, src, k);
        if (!PutBlock(s, handle, b, blk, std::max(valid, r + k))) return 0;
        done = k;
    }

    // Whole blocks, one run-time write per chunk.
    uint32_t full = (n - done) / 8;
    if (full > 0) {
        uint32_t q = p + done;
        std::unique_ptr<uint8_t[]> copy;
        uint32_t bytes = 8 * full, moved = 0;
        while (moved < bytes) {
            uint32_t step = std::min(bytes - moved, kIoChunk);
            uint8_t* work;
            if (inPlace) {
                work = inPlace + done + moved;
            } else {
                if (!copy) copy.reset(new uint8_t[std::min(bytes, kIoChunk)]);
                work = copy.get();
                std::memcpy(work, src + done + moved, step);
            }
            EncipherBlocks(s, work, step / 8);
            long put = WriteAt(handle, q + moved, work, step);
            if (put < long(step)) {
                if (put > 0) moved += static_cast<uint32_t>(put) & ~7u;
                failed = true;
                break;
            }
            moved += step;
        }
        // A pending block that these blocks wrote over is superseded.
        if (s.blockCount > 0 && s.blockOffset >= q && s.blockOffset < q + moved) s.blockCount = 0;
        done += moved;
    }

    // Tail: the first bytes of one more block.
    uint32_t rest = n - done;
    if (!failed && rest > 0) {
        uint32_t b = p + done;
        uint8_t blk[8];
        uint32_t valid;
        if (LoadPlainBlock(s, handle, b, blk, valid, true)) {
            std::memcpy(blk, src + done, rest);
            if (PutBlock(s, handle, b, blk, std::max(valid, rest))) done += rest;
        }
    }

    s.position = p + done;
    s.length = std::max(s.length, s.position);
    return static_cast<int32_t>(done);
}

int32_t BlockRead(CipherFileSlot& s, int32_t handle, uint8_t* dst, uint32_t n) {
    uint32_t p = s.position;
    if (p >= s.length || n == 0) return 0;
    n = std::min(n, s.length - p);
    uint32_t done = 0;

    if ((p & 7) != 0 || n < 8) {
        uint32_t b = p & ~7u, r = p - b;
        uint8_t blk[8];
        uint32_t valid;
        if (!LoadPlainBlock(s, handle, b, blk, valid, false)) return 0;
        uint32_t k = std::min(8 - r, n);
        std::memcpy(dst, blk + r, k);
        done = k;
    }

    uint32_t full = (n - done) / 8;
    if (full > 0) {
        // Whole blocks never include the pending block: it is partial and
        // ends the data.
        long got = ReadAt(handle, p + done, dst + done, 8 * full);
        uint32_t blocks = got > 0 ? static_cast<uint32_t>(got) / 8 : 0;
        DecipherBlocks(s, dst + done, blocks, false);
        done += 8 * blocks;
        if (blocks < full) {
            s.position = p + done;
            return static_cast<int32_t>(done);
        }
    }

    uint32_t rest = n - done;
    if (rest > 0) {
        uint8_t blk[8];
        uint32_t valid;
        if (LoadPlainBlock(s, handle, p + done, blk, valid, false)) {
            std::memcpy(dst + done, blk, rest);
            done += rest;
        }
    }
    s.position = p + done;
    return static_cast<int32_t>(done);
}

// ---- stream modes ---------------------------------------------------------------

const uint8_t* ReadStreamKey(uint8_t mode) {
    return mode == kCipherStream ? CipherKeySets[0].keyBase : CipherKeySets[0].streamKey;
}

const uint8_t* WriteStreamKey(uint8_t mode) {
    return mode == kCipherStream ? CipherKeySets[1].keyBase : CipherKeySets[1].streamKey;
}

int32_t StreamRead(uint8_t mode, int32_t handle, uint8_t* dst, uint32_t n) {
    int64_t pos = plat::SeekFile(handle, 0, SEEK_CUR);
    int64_t size = plat::HandleSize(handle);
    if (pos < 0 || size < 0) return -1;
    uint32_t want = static_cast<uint32_t>(std::min<int64_t>(n, std::max<int64_t>(0, size - pos)));
    if (want == 0) return 0;
    long got = plat::ReadFile(handle, dst, want);
    if (got != long(want)) {
        LogMasked(LOG_FILES, "Chyba pri cteni: %hx %d\n", static_cast<unsigned short>(got), errno);
        return static_cast<int32_t>(got);
    }
    KeystreamPos = static_cast<int32_t>(pos);
    StreamDecrypt(dst, want, ReadStreamKey(mode));
    return static_cast<int32_t>(got);
}

int32_t StreamWrite(uint8_t mode, int32_t handle, const uint8_t* src, uint8_t* inPlace, uint32_t n) {
    int64_t pos = plat::SeekFile(handle, 0, SEEK_CUR);
    if (pos < 0) return -1;
    const uint8_t* key = WriteStreamKey(mode);
    if (inPlace) {
        KeystreamPos = static_cast<int32_t>(pos);
        StreamEncrypt(inPlace, n, key);
        return static_cast<int32_t>(plat::WriteFile(handle, inPlace, n));
    }
    std::unique_ptr<uint8_t[]> copy(new uint8_t[std::min(std::max(n, 1u), kIoChunk)]);
    uint32_t done = 0;
    while (done < n) {
        uint32_t step = std::min(n - done, kIoChunk);
        std::memcpy(copy.get(), src + done, step);
        KeystreamPos = static_cast<int32_t>(pos + done);
        StreamEncrypt(copy.get(), step, key);
        long put = plat::WriteFile(handle, copy.get(), step);
        if (put < 0) return done ? static_cast<int32_t>(done) : -1;
        done += static_cast<uint32_t>(put);
        if (put < long(step)) break;
    }
    return static_cast<int32_t>(done);
}

CipherFileSlot* SlotOf(int32_t handle) {
    int i = FindCipherSlot(handle);
    return i < 0 ? nullptr : &CipherFileTable[i];
}

int32_t WriteAny(int32_t handle, const uint8_t* src, uint8_t* inPlace, uint32_t n) {
    CipherFileSlot* s = SlotOf(handle);
    if (!s || s->mode == kCipherPlain) return static_cast<int32_t>(plat::WriteFile(handle, src, n));
    if (IsBlockMode(s->mode)) return BlockWrite(*s, handle, src, inPlace, n);
    if (IsStreamMode(s->mode)) return StreamWrite(s->mode, handle, src, inPlace, n);
    return 0;
}

void SetKeySet(CipherKeySet& ks, const uint8_t* base, int32_t number) {
    DeriveFileKey(base, number, ks.keyBase);
    std::memcpy(ks.streamKey, ks.keyBase, sizeof ks.streamKey);
    if (ks.streamKey[0] != 0) MixFileKey(ks.streamKey);
    if (base[0] != 0 && number != -1) {
        const uint8_t* k = ks.keyBase + 1;
        DesSetKey(k);
        std::memcpy(ks.desKeyA, k, 8);
        DesEncryptBlock(ks.desKeyA);
        std::memcpy(ks.desKeyB, base + 9, 8);
        DesEncryptBlock(ks.desKeyB);
    } else {
        std::memset(ks.desKeyA, 0, 8);
        std::memset(ks.desKeyB, 0, 8);
    }
}

}  // namespace

// ---- stream cipher ----------------------------------------------------------------

void StreamEncrypt(uint8_t* buffer, uint32_t n, const uint8_t* key) {
    uint32_t len = key[0];
    uint32_t p = static_cast<uint32_t>(KeystreamPos);
    if (len == 0) {
        KeystreamPos = static_cast<int32_t>(p + n);
        return;
    }
    uint32_t idx = p % len;
    for (uint32_t i = 0; i < n; ++i, ++p) {
        uint8_t k = key[1 + idx];
        if (++idx == len) idx = 0;
        uint8_t c = static_cast<uint8_t>((buffer[i] ^ k) + (p & 0xFF));
        buffer[i] = static_cast<uint8_t>(c ^ ((p >> 16) & 0xFF));
    }
    KeystreamPos = static_cast<int32_t>(p);
}

void StreamDecrypt(uint8_t* buffer, uint32_t n, const uint8_t* key) {
    uint32_t len = key[0];
    uint32_t p = static_cast<uint32_t>(KeystreamPos);
    if (len == 0) {
        KeystreamPos = static_cast<int32_t>(p + n);
        return;
    }
    uint32_t idx = p % len;
    for (uint32_t i = 0; i < n; ++i, ++p) {
        uint8_t k = key[1 + idx];
        if (++idx == len) idx = 0;
        uint8_t b = static_cast<uint8_t>((buffer[i] ^ ((p >> 16) & 0xFF)) - (p & 0xFF));
        buffer[i] = static_cast<uint8_t>(b ^ k);
    }
    KeystreamPos = static_cast<int32_t>(p);
}

// ---- key sets -------------------------------------------------------------------------

void DeriveFileKey(const uint8_t* base, int32_t number, uint8_t* out) {
    std::memset(out, 0, 13);
    if (number == -1) return;
    out[0] = 12;
    std::memcpy(out + 1, base + 1, 8);
    std::memcpy(out + 9, FileKeyConstant(), 4);
    if (number != 0) {
        uint32_t sum = static_cast<uint32_t>(number) + FileKeyAddend();
        for (int group = 0; group < 3; ++group)
            for (int j = 0; j < 4; ++j)
                out[1 + 4 * group + j] = static_cast<uint8_t>(out[1 + 4 * group + j] + (sum >> (8 * j)));
    }
}

void MixFileKey(uint8_t* key) {
    uint32_t len = key[0];
    if (len < 4) return;
    uint8_t* c = key + 1;
    const uint32_t* m = FileKeyMixMultipliers();
    for (uint32_t i = 0; i + 4 <= len; ++i) {
        uint32_t before = c[(i + len - 1) % len];
        uint32_t after = c[(i + 4) % len];
        plat::StoreLe32(c + i, plat::LoadLe32(c + i) * m[0] + before * m[1] + after * m[2]);
    }
}

void SetCipherKeySet0(const uint8_t* base, int32_t number) { SetKeySet(CipherKeySets[0], base, number); }
void SetCipherKeySet1(const uint8_t* base, int32_t number) { SetKeySet(CipherKeySets[1], base, number); }

void SaveCipherState(CipherState* state) {
    std::memcpy(state->keyBase1, CipherKeySets[1].keyBase, 13);
    std::memcpy(state->keyBase0, CipherKeySets[0].keyBase, 13);
    state->writeMode = CipherWriteMode;
    state->readMode = CipherReadMode;
}

void RestoreCipherState(const CipherState* state) {
    std::memcpy(CipherKeySets[1].keyBase, state->keyBase1, 13);
    std::memcpy(CipherKeySets[0].keyBase, state->keyBase0, 13);
    CipherWriteMode = state->writeMode;
    CipherReadMode = state->readMode;
}

// ---- slots ---------------------------------------------------------------------------------

int FindCipherSlot(int32_t handle) {
    for (int i = 0; i < kCipherFileSlots; ++i)
        if (CipherFileTable[i].inUse && CipherFileTable[i].handle == handle) return i;
    return -1;
}

int FillCipherSlot() {
    for (int i = 0; i < kCipherFileSlots; ++i)
        if (!CipherFileTable[i].inUse) return i;
    return -1;
}

void FreeCipherSlot(int index) {
    if (index < 0 || index >= kCipherFileSlots) return;
    CipherFileSlot& s = CipherFileTable[index];
    // The round keys go with the slot.
    std::memset(&s, 0, sizeof s);
}

int FlushCipherSlot(CipherFileSlot& s, int32_t handle) {
    uint8_t trailer[8] = {};
    uint32_t offset;
    if (s.blockCount > 0) {
        std::memcpy(trailer, s.block, 8);
        trailer[7] = s.blockCount;
        offset = s.blockOffset;
    } else if (s.length == s.lengthAtOpen) {
        return 0;
    } else {
        // Nothing pending: the data ends on a block boundary and the trailer
        // holds no data.
        offset = s.length & ~7u;
        trailer[7] = 0;
    }
    EncipherBlocks(s, trailer, 1);
    if (WriteAt(handle, offset, trailer, 8) != 8) return -1;
    s.lengthAtOpen = s.length;
    return 0;
}

// ---- files -----------------------------------------------------------------------------------

namespace {

// Records a failed open in the handle trace (which may write log lines) and
// leaves the error code of the failure for the caller.
int32_t FailedOpen(const char* path, int error) {
    TraceOpenRecord(-1, path);
    errno = error;
    return -1;
}

}  // namespace

int32_t OpenCipherFile(int keySet, uint8_t mode, const char* path, int flags) {
    int f = flags;
    // A block write reads back the block it completes; a write-only handle
    // could not, so block-mode files are opened for reading as well.
    if (IsBlockMode(mode) && (f & O_ACCMODE) == O_WRONLY) f = (f & ~O_ACCMODE) | O_RDWR;
    int32_t handle = plat::OpenFile(path, f, 0666);
    if (handle < 0) return FailedOpen(path, errno);
    int index = FillCipherSlot();
    if (index < 0) {
        plat::CloseFile(handle);
        return FailedOpen(path, EMFILE);
    }
    CipherFileSlot& s = CipherFileTable[index];
    std::memset(&s, 0, sizeof s);
    s.handle = handle;
    s.mode = mode;
    std::memcpy(s.writeKeyA, CipherKeySets[1].desKeyA, 8);
    std::memcpy(s.writeKeyB, CipherKeySets[1].desKeyB, 8);
    std::memcpy(s.readKeyA, CipherKeySets[0].desKeyA, 8);
    std::memcpy(s.readKeyB, CipherKeySets[0].desKeyB, 8);
    if (IsBlockMode(mode)) {
        DesExpandKey(s.writeKeyA, s.writeA);
        DesExpandKey(s.writeKeyB, s.writeB);
        DesExpandKey(s.readKeyA, s.readA);
        DesExpandKey(s.readKeyB, s.readB);
        int64_t size = plat::HandleSize(handle);
        if (size >= 8) {
            uint8_t last[8];
            // Lengths are 32-bit: a larger file (never written by this
            // layer) would be read and rewritten at wrapped offsets.
            bool ok = size <= kLargestBlockFile;
            if (!ok) errno = EFBIG;
            ok = ok && ReadAt(handle, static_cast<uint32_t>(size - 8), last, 8) == 8 &&
                 plat::SeekFile(handle, 0, SEEK_SET) == 0;
            if (!ok) {
                int saved = errno;
                std::memset(&s, 0, sizeof s);
                plat::CloseFile(handle);
                return FailedOpen(path, saved ? saved : EIO);
            }
            DecipherBlocks(s, last, 1, keySet != 0);
            s.length = static_cast<uint32_t>(size - 8 + std::min<uint8_t>(last[7], 7));
        }
    }
    s.lengthAtOpen = s.length;
    s.inUse = true;
    TraceOpenRecord(handle, path);
    return handle;
}

int32_t ReadCipherFile(int32_t handle, void* buffer, uint32_t n) {
    uint8_t* dst = static_cast<uint8_t*>(buffer);
    CipherFileSlot* s = SlotOf(handle);
    if (!s || s->mode == kCipherPlain) return static_cast<int32_t>(plat::ReadFile(handle, dst, n));
    if (IsBlockMode(s->mode)) return BlockRead(*s, handle, dst, n);
    if (IsStreamMode(s->mode)) return StreamRead(s->mode, handle, dst, n);
    return 0;
}

int32_t WriteCipherFile(int32_t handle, const void* buffer, uint32_t n) {
    return WriteAny(handle, static_cast<const uint8_t*>(buffer), nullptr, n);
}

int32_t WriteCipherFileInPlace(int32_t handle, void* buffer, uint32_t n) {
    return WriteAny(handle, static_cast<const uint8_t*>(buffer), static_cast<uint8_t*>(buffer), n);
}

void SeekCipherFile(int32_t handle, uint32_t position) {
    CipherFileSlot* s = SlotOf(handle);
    if (s && IsBlockMode(s->mode))
        s->position = position;
    else
        plat::SeekFile(handle, position, SEEK_SET);
}

uint32_t TellCipherFile(int32_t handle) {
    CipherFileSlot* s = SlotOf(handle);
    if (s && IsBlockMode(s->mode)) return s->position;
    int64_t pos = plat::SeekFile(handle, 0, SEEK_CUR);
    return pos < 0 ? 0 : static_cast<uint32_t>(pos);
}

uint32_t CipherFileLength(int32_t handle) {
    CipherFileSlot* s = SlotOf(handle);
    if (s && IsBlockMode(s->mode)) return s->length;
    if (s && IsNoDataMode(s->mode)) return 0;
    int64_t size = plat::HandleSize(handle);
    return size < 0 ? 0 : static_cast<uint32_t>(size);
}

int CloseCipherFile(int32_t handle) {
    int index = FindCipherSlot(handle);
    int flushed = 0;
    if (index >= 0) {
        CipherFileSlot& s = CipherFileTable[index];
        if (IsBlockMode(s.mode)) flushed = FlushCipherSlot(s, handle);
        FreeCipherSlot(index);
    }
    TraceCloseRecord(handle, index);
    int closed = plat::CloseFile(handle);
    // A trailer that could not be written loses data: never report success.
    return flushed < 0 ? -1 : closed;
}

uint32_t CipherFileSize(const char* path) {
    int32_t handle = OpenCipherFile(0, CipherReadMode, path, O_RDONLY | plat::kOpenBinary);
    if (handle < 0) return 0;
    uint32_t length = CipherFileLength(handle);
    CloseCipherFile(handle);
    return length;
}

int CopyCipherFile(const char* target, const char* source) {
    int32_t in = OpenCipherFile(0, CipherReadMode, source, O_RDONLY | plat::kOpenBinary);
    if (in < 0) return 1;
    int32_t out = OpenCipherFile(1, CipherWriteMode, target,
                                 O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenBinary);
    if (out < 0) {
        CloseCipherFile(in);
        return 2;
    }
    int result = 0;
    uint32_t size = 32767;
    std::unique_ptr<uint8_t[]> buffer;
    for (;;) {
        buffer.reset(new (std::nothrow) uint8_t[size]);
        if (buffer || size / 2 < 1024) break;
        size /= 2;
    }
    if (!buffer) {
        result = 3;
    } else {
        // Every byte of the source's length must arrive: a failed or short
        // read never ends a copy as a success.
        uint32_t expected = CipherFileLength(in), total = 0;
        for (;;) {
            int32_t got = ReadCipherFile(in, buffer.get(), size);
            if (got < 0) {
                result = 5;
                break;
            }
            if (got == 0) break;
            if (uint32_t(got) < size && total + uint32_t(got) < expected) {
                result = 5;
                break;
            }
            if (WriteCipherFileInPlace(out, buffer.get(), static_cast<uint32_t>(got)) != got) {
                result = 4;
                break;
            }
            total += static_cast<uint32_t>(got);
        }
        if (result == 0 && total < expected) result = 5;
    }
    buffer.reset();
    if (CloseCipherFile(out) != 0 && result == 0) result = 4;
    if (result != 0) plat::RemoveFile(target);
    CloseCipherFile(in);
    return result;
}

int TruncateCipherFile(int32_t handle, uint32_t length) {
    CipherFileSlot* s = SlotOf(handle);
    if (!s || !IsBlockMode(s->mode)) {
        if (s && IsNoDataMode(s->mode)) return -1;
        return plat::TruncateHandle(handle, length) == 0 ? 0 : -1;
    }
    if (length == s->length) return 0;
    if (length > s->length) return FillWithZeros(*s, handle, length) ? 0 : -1;
    uint32_t b = length & ~7u, c = length - b;
    uint8_t blk[8] = {};
    if (c > 0) {
        uint32_t valid;
        if (!LoadPlainBlock(*s, handle, b, blk, valid, true)) return -1;
        std::memset(blk + c, 0, 8 - c);
    }
    std::memcpy(s->block, blk, 8);
    s->blockCount = static_cast<uint8_t>(c);
    s->blockOffset = b;
    s->length = length;
    // The file ends with the new trailer at once.
    if (plat::TruncateHandle(handle, b) != 0) return -1;
    s->lengthAtOpen = length + 1;  // forces the trailer out
    return FlushCipherSlot(*s, handle);
}

int FlushCipherFile(int32_t handle) {
    CipherFileSlot* s = SlotOf(handle);
    if (!s || !IsBlockMode(s->mode)) return 0;
    return FlushCipherSlot(*s, handle);
}
