// DES (FIPS 46) with the layer's byte order: each 4-byte half of block and
// key is a little-endian word whose most significant bit is DES bit 1 (or 33).
//
// The permutations and S-boxes are the standard tables; everything the rounds
// use is computed from them at compile time: the eight S-boxes merged with the
// permutation P into 64-entry word tables, and the initial and final
// permutations as byte-indexed lookup tables.

#include <array>
#include <cstring>
#include <utility>

#include "platform/byte_order.h"
#include "store/cipher/cipher_file.h"

namespace {

// Bit k of a 64-bit DES value (k = 1..64) is at position 64 - k.
constexpr uint8_t kInitialPerm[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Entry i, counted from 0, names the S-box output bit, counted from 1, that becomes bit i + 1 of
// the result: the leading 16 makes bit 1 of the result the last output bit of the fourth S-box.
constexpr uint8_t kPermP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Indexed by box, row and column. MakeSpTables is the only reader; the rounds use the merged
// tables built from it.
constexpr uint8_t kSBox[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// The first 28 entries fill C and the last 28 fill D. No multiple of 8 occurs, which is why the
// lowest bit of each key byte has no effect on the round keys.
constexpr uint8_t kPermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Bit numbers in the joined C and D. The first 24 entries are all 28 or less, so groups 1 to 4
// come from C alone and groups 5 to 8 from D alone.
constexpr uint8_t kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, so C and D are back at their starting position after the last round.
constexpr uint8_t kKeyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S-box s merged with P: index = the 6-bit group (DES order, b1 first).
constexpr std::array<std::array<uint32_t, 64>, 8> MakeSpTables() {
    std::array<std::array<uint32_t, 64>, 8> sp{};
    for (int s = 0; s < 8; ++s) {
        for (int v = 0; v < 64; ++v) {
            // The outer two bits of the group choose the row and the middle four the column. For s
            // = 0 and v = 27 (011011) that is row 1, column 13, which gives 5.
            int row = ((v >> 4) & 2) | (v & 1);
            int col = (v >> 1) & 15;
            uint32_t out4 = kSBox[s][row][col];
            // Bit 1 of the S output word is at position 31.
            uint32_t sOut = out4 << (28 - 4 * s);
            uint32_t p = 0;
            // Moves each set bit to its place after P. The 5 from box 0 sets output bits 2 and 4,
            // which P sends to bits 17 and 31, so the entry becomes 0x8002.
            for (int i = 0; i < 32; ++i)
                if (sOut >> (32 - kPermP[i]) & 1) p |= 1u << (31 - i);
            sp[s][v] = p;
        }
    }
    return sp;
}

// A 64-bit bit permutation (out bit i = in bit table[i]) as eight tables,
// one per input byte.
using PermTables = std::array<std::array<uint64_t, 256>, 8>;

// Works because a permutation moves each bit independently: the result for a whole value is the OR
// of the results for its eight bytes, each taken with the other bytes zero.
constexpr PermTables MakePermTables(const uint8_t* table) {
    PermTables t{};
    for (int j = 0; j < 8; ++j) {
        for (int v = 0; v < 256; ++v) {
            // Table 0 belongs to the most significant byte; Permute must pick the bytes in the
            // same order.
            uint64_t in = uint64_t(v) << (56 - 8 * j);
            uint64_t out = 0;
            for (int i = 0; i < 64; ++i)
                if (in >> (64 - table[i]) & 1) out |= uint64_t(1) << (63 - i);
            t[j][v] = out;
        }
    }
    return t;
}

// Both tables count bits from 1. As kInitialPerm starts with 58, entry 57 of the inverse becomes
// 1, sending output bit 1 back to input bit 58.
constexpr std::array<uint8_t, 64> InvertPerm(const uint8_t* table) {
    std::array<uint8_t, 64> inv{};
    for (int i = 0; i < 64; ++i) inv[table[i] - 1] = static_cast<uint8_t>(i + 1);
    return inv;
}

constexpr auto kFinalPerm = InvertPerm(kInitialPerm);
constexpr auto kSp = MakeSpTables();
constexpr PermTables kIpTables = MakePermTables(kInitialPerm);
constexpr PermTables kFpTables = MakePermTables(kFinalPerm.data());

inline uint64_t Permute(const PermTables& t, uint64_t v) {
    return t[0][v >> 56] | t[1][(v >> 48) & 0xFF] | t[2][(v >> 40) & 0xFF] | t[3][(v >> 32) & 0xFF] |
           t[4][(v >> 24) & 0xFF] | t[5][(v >> 16) & 0xFF] | t[6][(v >> 8) & 0xFF] | t[7][v & 0xFF];
}

// n must be 1 to 31, since a shift by 32 is undefined for a 32-bit value.
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// f(R, K): the expansion groups are 6-bit windows of R; groups 1, 3, 5, 7 sit
// at bits 24, 16, 8, 0 of R rotated right by 3, groups 2, 4, 6, 8 at the same
// places of R rotated left by 1.
inline uint32_t RoundFunction(uint32_t r, uint32_t kEven, uint32_t kOdd) {
    // Rotating left by 29 is the rotation right by 3. Bits between the 6-bit windows are left in
    // both words, and the masks with 63 below drop them.
    uint32_t a = Rotl(r, 29) ^ kEven;
    uint32_t b = Rotl(r, 1) ^ kOdd;
    // P gives every S-box its own four output bits, so the eight entries never overlap and XOR
    // merely joins them.
    return kSp[0][(a >> 24) & 63] ^ kSp[2][(a >> 16) & 63] ^ kSp[4][(a >> 8) & 63] ^ kSp[6][a & 63] ^
           kSp[1][(b >> 24) & 63] ^ kSp[3][(b >> 16) & 63] ^ kSp[5][(b >> 8) & 63] ^ kSp[7][b & 63];
}

template <bool kDecrypt>
inline void CryptBlock(const DesKeySchedule& ks, uint8_t* block) {
    // The first word goes in the upper half, which puts DES bit 1 at position 63, where the
    // permutation tables expect it.
    uint64_t v = uint64_t(plat::LoadLe32(block)) << 32 | plat::LoadLe32(block + 4);
    v = Permute(kIpTables, v);
    uint32_t l = static_cast<uint32_t>(v >> 32);
    uint32_t r = static_cast<uint32_t>(v);
    // Two rounds per pass let the halves trade roles without being swapped: the first changes l
    // from r, the second r from the new l.
    for (int i = 0; i < 16; i += 2) {
        // Deciphering is the same network with the round keys in reverse: the first pass uses 15
        // and 14, the last 1 and 0.
        int k0 = kDecrypt ? 15 - i : i;
        int k1 = kDecrypt ? 14 - i : i + 1;
        l ^= RoundFunction(r, ks.packedEven[k0], ks.packedOdd[k0]);
        r ^= RoundFunction(l, ks.packedEven[k1], ks.packedOdd[k1]);
    }
    // Output is R16 L16 through the final permutation.
    v = Permute(kFpTables, uint64_t(r) << 32 | l);
    plat::StoreLe32(block, static_cast<uint32_t>(v >> 32));
    plat::StoreLe32(block + 4, static_cast<uint32_t>(v));
}

// The rounds read only the packed words, so this has to run after every change to the round array.
// The byte positions 24, 16, 8 and 0 match the windows in RoundFunction.
void PackSchedule(DesKeySchedule& ks) {
    for (int i = 0; i < 16; ++i) {
        const uint8_t* g = ks.round[i];
        ks.packedEven[i] = uint32_t(g[0] & 63) << 24 | uint32_t(g[2] & 63) << 16 |
                           uint32_t(g[4] & 63) << 8 | uint32_t(g[6] & 63);
        ks.packedOdd[i] = uint32_t(g[1] & 63) << 24 | uint32_t(g[3] & 63) << 16 |
                          uint32_t(g[5] & 63) << 8 | uint32_t(g[7] & 63);
    }
}

}  // namespace

// Both sets start as zeros, and the block functions do not check whether a key has been loaded.
DesKeySchedule DesActiveKeys{};
DesKeySchedule DesAlternateKeys{};

// Overwrites every field of out, so a schedule can be reused for another key without clearing it.
void DesExpandKey(const uint8_t* key8, DesKeySchedule& out) {
    uint64_t key = uint64_t(plat::LoadLe32(key8)) << 32 | plat::LoadLe32(key8 + 4);
    // C and D: 28 bits each, bit 1 of C at position 27.
    uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; ++i) {
        c |= static_cast<uint32_t>(key >> (64 - kPermutedChoice1[i]) & 1) << (27 - i);
        d |= static_cast<uint32_t>(key >> (64 - kPermutedChoice1[28 + i]) & 1) << (27 - i);
    }
    // C and D carry over from round to round, so the rotations accumulate and the rounds must be
    // computed in ascending order.
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kKeyShifts[round]; ++s) {
            // The bit leaving at position 27 re-enters at position 0; the mask removes its copy at
            // position 28, which would otherwise spill into C when the halves are joined.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        uint64_t cd = uint64_t(c) << 28 | d;  // bit 1 at position 55
        for (int g = 0; g < 8; ++g) {
            uint8_t group = 0;
            for (int b = 0; b < 6; ++b)
                group = static_cast<uint8_t>(group << 1 |
                                             (cd >> (56 - kPermutedChoice2[6 * g + b]) & 1));
            out.round[round][g] = group;
        }
    }
    PackSchedule(out);
}

void DesEncryptWith(const DesKeySchedule& ks, uint8_t* block8) { CryptBlock<false>(ks, block8); }
void DesDecryptWith(const DesKeySchedule& ks, uint8_t* block8) { CryptBlock<true>(ks, block8); }

// Blocks are independent, with no chaining between them, so a run may be split at any block
// boundary. A count of 0 touches nothing.
void DesEncryptBlocksWith(const DesKeySchedule& ks, uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) CryptBlock<false>(ks, data + 8 * i);
}

void DesDecryptBlocksWith(const DesKeySchedule& ks, uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) CryptBlock<true>(ks, data + 8 * i);
}

void DesSetKey(const uint8_t* key8) { DesExpandKey(key8, DesActiveKeys); }
void DesEncryptBlock(uint8_t* block8) { CryptBlock<false>(DesActiveKeys, block8); }
void DesDecryptBlock(uint8_t* block8) { CryptBlock<true>(DesActiveKeys, block8); }
// Exchanges the full schedules by copying, so references to either global stay valid but see the
// other key afterwards.
void DesSwapKeys() { std::swap(DesActiveKeys, DesAlternateKeys); }

// DesSetKey writes only the active set, so the alternate one is swapped in, overwritten and
// swapped back; the active key comes through unchanged.
void DesLoadAltKey(const uint8_t* key8) {
    DesSwapKeys();
    DesSetKey(key8);
    DesSwapKeys();
}

// Zeroes the round keys themselves instead of expanding a key, and leaves the active set alone.
void DesClearAltKey() {
    std::memset(&DesAlternateKeys, 0, sizeof DesAlternateKeys);
    PackSchedule(DesAlternateKeys);
}

// The mode is compared with kCipherDes only, so stream and plain modes would also get two passes;
// callers must pick out block modes first. The second swap restores the active set, without which
// the next block would use the keys in the opposite order.
void CipherBlockEncrypt(uint8_t* block8, uint8_t mode) {
    DesEncryptBlock(block8);
    if (mode == kCipherDes) return;
    DesSwapKeys();
    DesEncryptBlock(block8);
    DesSwapKeys();
}

// Removes the layers in reverse: the alternate key was applied last and so comes off first. Here
// too the swaps are paired, leaving both sets as they were found.
void CipherBlockDecrypt(uint8_t* block8, uint8_t mode) {
    if (mode == kCipherDes) {
        DesDecryptBlock(block8);
        return;
    }
    DesSwapKeys();
    DesDecryptBlock(block8);
    DesSwapKeys();
    DesDecryptBlock(block8);
}
