// The status record: the "leave" values, the cuts, and the bytes after a
// scripted sequence of updates decoded by Python's struct module from the
// shared layout.
#include "gateway/main/status_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fixtures/testfix.h"

namespace {

// Checks how updates change the status record, which of their values leave a field alone, and
// which bytes the copy gives out. Each test starts from a known record, filled with 0x5A or
// zeroed, applies updates and compares fields or raw bytes. The 0x5A filling makes a stray write
// visible where zeros could hide it. The last test has Python decode the copied bytes
// independently of the C++ struct.
StatusRecord Filled() {
    StatusRecord r;
    std::memset(&r, 0x5A, sizeof r);
    return r;
}

TEST(StatusRecord, LeaveValuesChangeNothing) {
    StatusRecord r = Filled();
    StatusRecord before = r;
    // The leave values are 255 for State and Kind, 0xFFFFFFFF for ConsignmentId, -1 for the other
    // numbers and null for the texts.
    UpdateStatusRecord(&r, 255, 0xFFFFFFFF, -1, -1, -1, -1, nullptr, nullptr, nullptr, -1, -1, 255);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    // Other negative numbers leave their fields alone just as -1 does.
    UpdateStatusRecord(&r, 255, 0xFFFFFFFF, INT32_MIN, -7, -2, -100000, nullptr, nullptr, nullptr, -5, -1, 255);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    UpdateStatusRecord(nullptr, 1, 2, 3, 4, 5, 6, "a", "b", "c", 7, 8, 9);   // no record: nothing happens
}

TEST(StatusRecord, FieldRules) {
    StatusRecord r = Filled();
    ResetStatusRecord(&r);
    StatusRecord zero{};
    EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0);

    // ItemSeconds and Seconds keep 16 bits: 70000 - 65536 = 4464 and 65537 - 65536 = 1. Kind is
    // stored wider, so 0x100 survives whole.
    UpdateStatusRecord(&r, 255, 0xFFFFFFFF, -1, -1, -1, 70000, nullptr, nullptr, nullptr, -1, 65537, 0x100);
    // The unary plus passes a copy of the value, since EXPECT_EQ takes references and these can't
    // bind to a packed field.
    EXPECT_EQ(+r.ItemSeconds, 4464);
    EXPECT_EQ(+r.Seconds, 1);
    EXPECT_EQ(+r.Kind, 0x100u);

    // Texts longer than their field are cut to it and stay terminated.
    std::string longName(300, 'f');
    UpdateStatusRecord(&r, 255, 0xFFFFFFFF, -1, -1, -1, -1, "MAILBOX123", std::string(60, 'o').c_str(),
                       longName.c_str(), -1, -1, 255);
    EXPECT_EQ(std::string(r.Mailbox), "MAILBOX1");
    EXPECT_EQ(std::string(r.Office), std::string(40, 'o'));
    EXPECT_EQ(std::string(r.FileName), std::string(255, 'f'));
    EXPECT_EQ(+r.FaxBytes, 0u);   // the neighbour of FileName is untouched
    EXPECT_EQ(+r.Kind, 0x100u);   // kind 255 left it

    // An empty text clears its field, while null keeps it, as Office shows.
    UpdateStatusRecord(&r, 255, 0xFFFFFFFF, -1, -1, -1, -1, "", nullptr, "", -1, -1, 255);
    EXPECT_EQ(r.Mailbox[0], '\0');
    EXPECT_EQ(r.FileName[0], '\0');
    EXPECT_EQ(std::string(r.Office), std::string(40, 'o'));
}

TEST(StatusRecord, CopyOut) {
    uint8_t out[335];
    // Filled with nonzero bytes first, so the zeros found after copying a null record must have
    // been written by the copy.
    std::memset(out, 0xEE, sizeof out);
    CopyStatusRecord(nullptr, out);
    for (uint8_t b : out) ASSERT_EQ(b, 0);
    StatusRecord r{};
    UpdateStatusRecord(&r, 38, 0x1234, 3, -1, -1, -1, nullptr, nullptr, nullptr, -1, -1, 2);
    CopyStatusRecord(&r, out);
    EXPECT_EQ(out[0], 38);
    // ConsignmentId starts at offset 1 with its low byte first, and Progress follows at 5 without
    // padding. Kind takes the last four bytes, 331 to 334.
    EXPECT_EQ(out[1], 0x34);
    EXPECT_EQ(out[2], 0x12);
    EXPECT_EQ(out[5], 3);
    EXPECT_EQ(out[331], 2);
}

TEST(StatusRecord, LayoutDecodedByPython) {
    StatusRecord r{};
    ResetStatusRecord(&r);
    // A call: dialling, connected, a file being sent, a ring count, then a
    // partial reset that keeps the texts.
    UpdateStatusRecord(&r, 9, 0, 0, 0, -1, -1, "", "PRAHA", "602123456", -1, -1, 2);
    UpdateStatusRecord(&r, 2, 0x3F2A1B0C, 4096, 100000, 123456, 70000, "S1234567", nullptr,
                       "vystupni\\3f2a1b0c.zas", 77777, 42, 255);
    UpdateStatusRecord(&r, 38, 0xFFFFFFFF, 3, -1, -1, -1, nullptr, std::string(50, 'X').c_str(), nullptr, -1,
                       -1, 0x100);
    // Zero is a real value and sets FaxBytes from 77777 to 0, while -1 keeps PackageBytes at
    // 123456. 65535 is the largest Seconds the field can hold, not a leave value.
    UpdateStatusRecord(&r, 255, 0xFFFFFFFF, -1, 0x7FFFFFFF, -1, 5, nullptr, nullptr, nullptr, 0, 65535, 255);

    uint8_t bytes[sizeof r];
    CopyStatusRecord(&r, bytes);
    // The "<" in the format means little-endian without padding, so calcsize confirms the 335
    // bytes. Texts are cut at their first zero byte.
    const std::string script = R"(
import struct, sys
data = bytes.fromhex(sys.stdin.read().strip())
fmt = '<BIIIIH9s41s256sIHI'
assert struct.calcsize(fmt) == 335 == len(data)
names = ['State', 'ConsignmentId', 'Progress', 'Total', 'PackageBytes', 'ItemSeconds',
         'Mailbox', 'Office', 'FileName', 'FaxBytes', 'Seconds', 'Kind']
for n, v in zip(names, struct.unpack(fmt, data)):
    if isinstance(v, bytes):
        v = v.split(b'\0', 1)[0].decode('latin-1')
    print('%s=%s' % (n, v))
)";
    auto res = zeqtest::Run({zeqtest::kPython, "-c", script}, zeqtest::Hex(std::vector<uint8_t>(bytes, bytes + sizeof bytes)));
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out,
              "State=38\n"
              "ConsignmentId=1059724044\n"
              "Progress=3\n"
              "Total=2147483647\n"
              "PackageBytes=123456\n"
              "ItemSeconds=5\n"
              "Mailbox=S1234567\n"
              "Office=" + std::string(40, 'X') + "\n"
              "FileName=vystupni\\3f2a1b0c.zas\n"
              "FaxBytes=0\n"
              "Seconds=65535\n"
              "Kind=256\n");
}

}  // namespace
