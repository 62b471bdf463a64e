// CRC-32 against zlib, CRC-16 against Python's binascii.crc_hqx (the same
// XMODEM form), and the sending and checking conventions of their callers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "store/util/checksum.h"
#include "tests/fixtures/testfix.h"

namespace {

// The seed fixes the sequence, so a failure can be repeated with the same bytes.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(g());
    return v;
}

}  // namespace

TEST(Crc32, CheckValueAndEmptyBuffer) {
    const char* digits = "123456789";
    // Crc32Buffer returns the bare register. The caller starts it at all ones and complements the
    // result.
    EXPECT_EQ(~Crc32Buffer(9, 0xFFFFFFFF, digits), 0xCBF43926u);
    // With no bytes the start value comes back unchanged, and the null buffer is not read.
    for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) EXPECT_EQ(Crc32Buffer(0, start, nullptr), start);
}

TEST(Crc32, AgreesWithZlib) {
    for (size_t n : {1u, 2u, 7u, 255u, 4096u, 100001u}) {
        std::vector<uint8_t> data = Random(n, static_cast<uint32_t>(n));
        uint32_t z = static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(n)));
        EXPECT_EQ(~Crc32Buffer(static_cast<uint32_t>(n), 0xFFFFFFFF, data.data()), z) << n;
        // Byte by byte, and a buffer in two pieces, give the same.
        uint32_t c = 0xFFFFFFFF;
        for (uint8_t b : data) c = Crc32Byte(c, b);
        EXPECT_EQ(~c, z);
        uint32_t half = static_cast<uint32_t>(n / 2);
        // The inner call covers the first piece, and its uncomplemented result starts the outer
        // one. For n = 7 the pieces are 3 and 4 bytes; for n = 1 the first is empty.
        uint32_t two = Crc32Buffer(static_cast<uint32_t>(n) - half, Crc32Buffer(half, 0xFFFFFFFF, data.data()),
                                   data.data() + half);
        EXPECT_EQ(~two, z);
    }
}

TEST(Crc32, ComplementSentLeastSignificantFirstLeavesTheResidue) {
    for (size_t n : {0u, 1u, 30u, 1024u}) {
        std::vector<uint8_t> frame = Random(n, 99);
        uint32_t sent = ~Crc32Buffer(static_cast<uint32_t>(n), 0xFFFFFFFF, frame.data());
        // The order matters: the residue appears only when the low byte of the complement goes
        // first.
        for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(sent >> (8 * i)));
        EXPECT_EQ(Crc32Buffer(static_cast<uint32_t>(frame.size()), 0xFFFFFFFF, frame.data()), kCrc32Residue);
        // One flipped bit must spoil the residue. With n = 0 the frame is just the 4 checksum
        // bytes, so the flip hits the checksum itself, at index 2.
        frame[frame.size() / 2] ^= 0x10;
        EXPECT_NE(Crc32Buffer(static_cast<uint32_t>(frame.size()), 0xFFFFFFFF, frame.data()), kCrc32Residue);
    }
}

TEST(Crc16, CheckValueEmptyBufferAndResidue) {
    EXPECT_EQ(Crc16Buffer(9, 0, "123456789"), 0x31C3);
    EXPECT_EQ(Crc16Buffer(0, 0xABCD, nullptr), 0xABCD);
    // Checksum appended high byte first: the register ends at 0.
    std::vector<uint8_t> frame = Random(5, 3);
    uint16_t c = Crc16Buffer(5, 0, frame.data());
    frame.push_back(static_cast<uint8_t>(c >> 8));
    frame.push_back(static_cast<uint8_t>(c));
    // 5 data bytes and 2 checksum bytes.
    EXPECT_EQ(Crc16Buffer(7, 0, frame.data()), 0);
}

TEST(Crc16, AgreesWithPythonCrcHqx) {
    std::vector<std::vector<uint8_t>> inputs = {Random(1, 1), Random(16, 2), Random(1024, 3), Random(4097, 4)};
    std::string script = "import binascii,sys\nfor line in sys.stdin.read().split():\n"
                         "    print(binascii.crc_hqx(bytes.fromhex(line), 0))\n";
    std::string input;
    // One line of hex per buffer. The script splits its input at white space, so an empty buffer
    // would vanish and the answers would no longer line up.
    for (auto& v : inputs) input += zeqtest::Hex(v) + "\n";
    zeqtest::RunResult r = zeqtest::Run({zeqtest::kPython, "-c", script}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<unsigned> expected;
    size_t pos = 0;
    // The loop relies on the newline that print puts after each number, the last one included.
    while (pos < r.out.size()) {
        size_t nl = r.out.find('\n', pos);
        expected.push_back(static_cast<unsigned>(std::stoul(r.out.substr(pos, nl - pos))));
        pos = nl + 1;
    }
    // Checked before the loop below, which indexes both lists with the same i.
    ASSERT_EQ(expected.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        uint16_t c = 0;
        // The byte-wise and the buffer form must both give Python's value.
        for (uint8_t b : inputs[i]) c = Crc16Byte(c, b);
        EXPECT_EQ(c, expected[i]);
        EXPECT_EQ(Crc16Buffer(static_cast<uint32_t>(inputs[i].size()), 0, inputs[i].data()), expected[i]);
    }
}
