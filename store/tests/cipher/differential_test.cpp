// Random sequences of seek, read, write, truncate, flush and close/reopen in
// every cipher mode, checked step by step against a plain in-memory model of
// the file's logical content.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/cipher/cipher_file.h"
#include "store/tests/cipher/test_support.h"
#include "tests/fixtures/testfix.h"

namespace {

using namespace cipher_test;

struct Model {
    Bytes data;
    uint32_t position = 0;
};

// The last steps, for a failure message.
std::string Steps(const std::vector<std::string>& log) {
    std::string out;
    for (size_t i = log.size() > 12 ? log.size() - 12 : 0; i < log.size(); ++i) out += log[i] + "; ";
    return out;
}

bool IsBlock(uint8_t mode) { return mode == 2 || mode == 3; }

class Differential : public ::testing::TestWithParam<std::tuple<uint8_t, uint32_t>> {};

TEST_P(Differential, LayerMatchesTheModel) {
    const uint8_t mode = std::get<0>(GetParam());
    const uint32_t seed = std::get<1>(GetParam());
    zeqtest::TempDir dir("cipherdiff");
    const std::string path = dir.file("d.dat");
    OfficeKey key = MakeOfficeKey("DIFFTEST", "KEYHALF2");
    UseKey(key, int32_t(seed));

    std::mt19937 rng(seed);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    // Request sizes: mostly small and unaligned, sometimes several blocks.
    auto size = [&]() { return pick(0, 9) < 8 ? pick(0, 20) : pick(21, 300); };

    Model m;
    int32_t h = OpenCipherFile(1, mode, path.c_str(), O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(h, 0);
    std::vector<std::string> log;  // the steps so far, shown on a failure

    for (int step = 0; step < 400; ++step) {
        uint32_t op = pick(0, 99);
        uint32_t len = uint32_t(m.data.size());
        if (op < 20) {
            // Stream and plain files past their end hold what the system's
            // zero-filled gap deciphers to; the model keeps to the data there.
            uint32_t to = IsBlock(mode) ? pick(0, len + 20) : pick(0, len);
            SeekCipherFile(h, to);
            m.position = to;
            log.push_back("seek " + std::to_string(to));
        } else if (op < 55) {
            uint32_t n = size();
            Bytes buf(n);
            for (auto& b : buf) b = static_cast<uint8_t>(rng());
            bool inPlace = pick(0, 1);
            Bytes copy = buf;
            int32_t put = inPlace ? WriteCipherFileInPlace(h, copy.data(), n) : WriteCipherFile(h, copy.data(), n);
            log.push_back(std::string(inPlace ? "writeInPlace " : "write ") + std::to_string(n) + " @" +
                          std::to_string(m.position));
            ASSERT_EQ(put, int32_t(n)) << Steps(log);
            if (!inPlace) {
                ASSERT_EQ(copy, buf);
            }
            // A write of nothing extends nothing.
            if (n > 0 && m.position + n > m.data.size()) m.data.resize(m.position + n, 0);
            std::copy(buf.begin(), buf.end(), m.data.begin() + m.position);
            m.position += n;
        } else if (op < 80) {
            uint32_t n = size();
            Bytes buf(n + 1, 0xCD);
            int32_t got = ReadCipherFile(h, buf.data(), n);
            uint32_t want = m.position >= len ? 0 : std::min(n, len - m.position);
            log.push_back("read " + std::to_string(n) + " @" + std::to_string(m.position));
            ASSERT_EQ(got, int32_t(want)) << Steps(log);
            ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + want, m.data.begin() + m.position))
                << Steps(log);
            ASSERT_EQ(buf[want], 0xCD);
            m.position += want;
        } else if (op < 88) {
            uint32_t to = IsBlock(mode) ? pick(0, len + 20) : pick(0, len);
            log.push_back("truncate " + std::to_string(to));
            ASSERT_EQ(TruncateCipherFile(h, to), 0) << Steps(log);
            m.data.resize(to, 0);
            if (!IsBlock(mode) && m.position > to) {
                SeekCipherFile(h, to);
                m.position = to;
            }
        } else if (op < 93) {
            log.push_back("flush");
            ASSERT_EQ(FlushCipherFile(h), 0);
        } else {
            log.push_back("close+open");
            ASSERT_EQ(CloseCipherFile(h), 0);
            // The closed file has the exact layout of its logical length.
            uint64_t onDisk = zeqtest::ReadBytes(path).size();
            if (IsBlock(mode)) {
                // An empty file is empty or one trailer.
                bool exact = m.data.empty() ? (onDisk == 0 || onDisk == 8)
                                            : onDisk == (m.data.size() & ~size_t(7)) + 8;
                ASSERT_TRUE(exact) << onDisk << " bytes for length " << m.data.size() << " "
                                   << Steps(log);
            } else {
                ASSERT_EQ(onDisk, m.data.size());
            }
            // Block files may be opened write-only as writers do; the layer
            // still reads back the blocks it rewrites.
            int flags = IsBlock(mode) && pick(0, 1) ? kCipherOpenCreateWrite : O_RDWR;
            h = OpenCipherFile(int(pick(0, 1)), mode, path.c_str(), flags);
            ASSERT_GE(h, 0);
            m.position = 0;
        }
        // After every step: same length, same content, same position.
        ASSERT_EQ(CipherFileLength(h), m.data.size()) << Steps(log);
        ASSERT_EQ(ReadAll(h), m.data) << Steps(log);
        ASSERT_EQ(TellCipherFile(h), m.position) << Steps(log);
    }
    ASSERT_EQ(CloseCipherFile(h), 0);
    EXPECT_EQ(ReadFileThroughLayer(path, mode), m.data);

    // Read independently of the layer: block files by OpenSSL, stream files
    // byte by byte at their offsets.
    Bytes file = zeqtest::ReadBytes(path);
    if (IsBlock(mode) && !file.empty()) {
        Bytes plain = OpenSslDecipherFile(file, mode, CipherKeySets[1].desKeyA, CipherKeySets[1].desKeyB);
        ASSERT_EQ(plain.size(), file.size());
        EXPECT_EQ(plain.back(), m.data.size() % 8);
        EXPECT_TRUE(std::equal(m.data.begin(), m.data.end(), plain.begin()));
    } else if (mode == 0 || mode == 1) {
        KeystreamPos = 0;
        StreamDecrypt(file.data(), uint32_t(file.size()), mode == 0 ? CipherKeySets[0].keyBase : CipherKeySets[0].streamKey);
        EXPECT_EQ(file, m.data);
    } else if (mode == 255) {
        EXPECT_EQ(file, m.data);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryMode, Differential,
                         ::testing::Combine(::testing::Values(uint8_t(0), uint8_t(1), uint8_t(2), uint8_t(3),
                                                              uint8_t(255)),
                                            ::testing::Values(1u, 2u, 3u, 1000u)),
                         [](const auto& info) {
                             return "mode" + std::to_string(int(std::get<0>(info.param))) + "_seed" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
