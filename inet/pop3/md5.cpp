// MD5 message digest as RFC 1321 defines it.
#include <cstring>

#include "inet/pop3/pop3.h"

namespace {

constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Four amounts for each round of 16 steps, used in turn.
constexpr int kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// c must lie between 1 and 31, since a shift by 32 is undefined; kShift keeps to 4 to 23.
uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

void Transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    // The words are put together byte by byte, low byte first, so the result does not depend on
    // the machine's byte order.
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
               uint32_t(block[i * 4 + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        // Each round mixes b, c and d in its own way and takes the words in its own order: step 16
        // uses word 1, step 17 word 6.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + Rotl(a + f + kT[i] + x[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void Md5Context::Add(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    // Bytes waiting in block_, taken before length_ grows. With 6 waiting and 100 added, 58 fill
    // the block and the last 42 wait in turn.
    size_t have = static_cast<size_t>(length_ % 64);
    length_ += n;
    if (have) {
        size_t take = n < 64 - have ? n : 64 - have;
        std::memcpy(block_ + have, p, take);
        p += take;
        n -= take;
        // Still no full block, so nothing may be transformed yet.
        if (have + take < 64) return;
        Transform(state_, block_);
    }
    while (n >= 64) {
        Transform(state_, p);
        p += 64;
        n -= 64;
    }
    if (n) std::memcpy(block_, p, n);
}

// Changes the state without resetting it, so a context gives one digest only.
void Md5Context::Finish(uint8_t digest[16]) {
    size_t left = static_cast<size_t>(length_ % 64);
    uint8_t tail[128] = {};
    if (left) std::memcpy(tail, block_, left);
    tail[left] = 0x80;
    // The 0x80 byte and the 8 length bytes must fit behind the rest: 55 bytes fill one block
    // exactly, 56 need a second.
    size_t tailLen = left < 56 ? 64 : 128;
    uint64_t bits = length_ * 8;
    for (int i = 0; i < 8; ++i) tail[tailLen - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    Transform(state_, tail);
    if (tailLen == 128) Transform(state_, tail + 64);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
}

void Md5(const void* data, size_t n, uint8_t digest[16]) {
    Md5Context md5;
    md5.Add(data, n);
    md5.Finish(digest);
}

// out needs 33 bytes, for 32 digits and the final zero.
char* Md5Hex(char* out, const uint8_t digest[16]) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[i * 2] = kHex[digest[i] >> 4];
        out[i * 2 + 1] = kHex[digest[i] & 15];
    }
    out[32] = 0;
    return out;
}

char* ApopDigest(char* out, const char* input) {
    uint8_t d[16];
    // Null is digested like an empty text.
    Md5(input, input ? std::strlen(input) : 0, d);
    return Md5Hex(out, d);
}

uint32_t PercentOf(uint32_t done, uint32_t total) {
    if (total == 0) return 100;
    uint32_t r;
    // Below this limit done * 100 still fits in 32 bits. Above it total is divided instead:
    // 50000000 of 200000000 is 50000000 / 2000000 = 25.
    if (done < 42949672u) {
        r = done * 100 / total;
    } else {
        uint32_t hundredth = total / 100;
        // A total below 100 is certainly exceeded by a done this large.
        r = hundredth == 0 ? 100 : done / hundredth;
    }
    return r > 100 ? 100 : r;
}
