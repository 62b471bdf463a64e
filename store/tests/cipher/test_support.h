// Helpers shared by the file-layer tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/cipher/cipher_file.h"
#include "tests/fixtures/testfix.h"

namespace cipher_test {

using Bytes = std::vector<uint8_t>;

// A post-office key field as the configuration holds it: length byte, 8
// characters, then 8 more bytes that key B is taken from.
struct OfficeKey {
    uint8_t bytes[17];
};

inline OfficeKey MakeOfficeKey(const char* first8, const char* next8) {
    OfficeKey k{};
    k.bytes[0] = 8;
    std::memcpy(k.bytes + 1, first8, 8);
    std::memcpy(k.bytes + 9, next8, 8);
    return k;
}

// Both key sets from one key and file number, so that reads decipher what
// writes enciphered.
inline void UseKey(const OfficeKey& k, int32_t number) {
    SetCipherKeySet0(k.bytes, number);
    SetCipherKeySet1(k.bytes, number);
}

// Reverses the bytes of every 4-byte half (our DES order <-> textbook order).
inline Bytes SwapHalves(Bytes b) {
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
        std::swap(b[i], b[i + 3]);
        std::swap(b[i + 1], b[i + 2]);
    }
    return b;
}

// OpenSSL's DES-ECB on data in our byte order with a key in our byte order.
inline Bytes OpenSslDes(bool decrypt, const uint8_t* key8, const Bytes& data) {
    std::vector<std::string> argv = {"openssl", "enc", "-des-ecb", "-nopad", "-K",
                                     zeqtest::Hex(SwapHalves(Bytes(key8, key8 + 8))),
                                     "-provider", "legacy", "-provider", "default"};
    if (decrypt) argv.push_back("-d");
    Bytes in = SwapHalves(data);
    auto r = zeqtest::Run(argv, std::string(in.begin(), in.end()));
    EXPECT_EQ(r.status, 0) << r.err;
    return SwapHalves(Bytes(r.out.begin(), r.out.end()));
}

// A block-mode file deciphered by OpenSSL alone: mode 2 under key A, mode 3
// under key B and then key A.
inline Bytes OpenSslDecipherFile(const Bytes& file, uint8_t mode, const uint8_t* keyA, const uint8_t* keyB) {
    Bytes d = file;
    if (mode == 3) d = OpenSslDes(true, keyB, d);
    return OpenSslDes(true, keyA, d);
}

// Whole logical content through the layer, keeping the position.
inline Bytes ReadAll(int32_t h) {
    uint32_t keep = TellCipherFile(h);
    SeekCipherFile(h, 0);
    Bytes out(CipherFileLength(h) + 16);
    int32_t got = ReadCipherFile(h, out.data(), static_cast<uint32_t>(out.size()));
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    SeekCipherFile(h, keep);
    return out;
}

inline Bytes WriteFileThroughLayer(const std::string& path, uint8_t mode, const Bytes& data) {
    int32_t h = OpenCipherFile(1, mode, path.c_str(), kCipherOpenCreateTruncWrite);
    EXPECT_GE(h, 0);
    if (h < 0) return {};
    EXPECT_EQ(WriteCipherFile(h, data.data(), static_cast<uint32_t>(data.size())), int32_t(data.size()));
    EXPECT_EQ(CloseCipherFile(h), 0);
    return zeqtest::ReadBytes(path);
}

inline Bytes ReadFileThroughLayer(const std::string& path, uint8_t mode) {
    int32_t h = OpenCipherFile(0, mode, path.c_str(), kCipherOpenRead);
    EXPECT_GE(h, 0);
    if (h < 0) return {};
    Bytes out = ReadAll(h);
    CloseCipherFile(h);
    return out;
}

inline Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i + (i >> 8));
    return b;
}

}  // namespace cipher_test
