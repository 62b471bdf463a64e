/*
 * Checks that RestampCover gives a cover record a new number and creation stamp and clears its
 * line state, in memory alone or with the cover also written to disk. The tests start from the
 * same filled-in record under a fixed clock, so the stamp can be compared exactly. The write test
 * reads the file back and compares the global cipher state before and after the call. The last
 * test makes the write fail and expects the record in memory to be changed all the same.
 */
#include "gateway/restamp/restamp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/util/date_time.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/office_config_builder.h"

namespace {

std::string Lp(const uint8_t* f) { return std::string(reinterpret_cast<const char*>(f + 1), f[0]); }

// The length goes into one byte and no terminator is written, so "Predmet" becomes 7 and seven
// characters. The text must fit in the field after that byte; what lies behind it keeps its old
// value.
void SetLp(uint8_t* field, const std::string& text) {
    field[0] = static_cast<uint8_t>(text.size());
    std::memcpy(field + 1, text.data(), text.size());
}

// A received cover as the delivery hands it over: on a line, counted
// attempts, both texts set.
CoverRecord ReceivedCover(const std::string& senderId) {
    CoverRecord c;
    InitCoverRecord(&c);
    c.Odesilatel = zeqtest::MakeParticipant("Novak", "BRNO", 'V', senderId);
    c.Adresat = zeqtest::MakeParticipant("Svoboda", "OSTRAVA", 'V', "0000002A");
    c.Flags = COVER_LETTER | COVER_ON_LINE | COVER_BASE52;
    c.Attempts = 3;
    c.Created = 0x12345678;
    // Byte311 and Byte332 start non-zero, so the zeros expected later prove that they were
    // cleared.
    c.Byte311 = 5;
    std::memcpy(c.Unused312, "ABCD", 4);
    c.Byte332 = 4;
    c.CipherMode = 2;
    SetLp(c.Subject, "Predmet");
    return c;
}

class RestampTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_.SetNow(1718000000);   // June 2024
    }
    // scoped_ is built from clock_, so clock_ must be declared first.
    plat::ManualClock clock_;
    plat::ScopedClock scoped_{clock_};
    zeqtest::TempDir dir_{"zeq-restamp"};
};

TEST_F(RestampTest, FieldsChangedInMemoryWithoutWrite) {
    // The number text is hexadecimal in either letter case, and a short "7" gives 7. An empty
    // sender id becomes 00000001, while one already set stays.
    struct Case {
        const char* numberText;
        uint32_t number;
        const char* senderId;
        const char* expectedId;
    } cases[] = {
        {"1a2b3c4d", 0x1A2B3C4D, "", "00000001"},
        {"00FFee01", 0x00FFEE01, "0000002B", "0000002B"},
        {"7", 7, "", "00000001"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.numberText);
        CoverRecord c = ReceivedCover(k.senderId);
        CoverRecord before = c;
        std::string path = dir_.dos() + "none.zas";
        // With 0 as the fourth argument nothing is written, so the key can be null and the named
        // file must not appear.
        EXPECT_EQ(RestampCover(path.c_str(), reinterpret_cast<uint8_t*>(&c), k.numberText, 0, nullptr), 1);
        EXPECT_FALSE(zeqtest::Exists(dir_.file("none.zas")));
        EXPECT_EQ(+c.Number, k.number);
        EXPECT_EQ(+c.Byte311, 0);
        EXPECT_EQ(+c.Byte332, 0);
        EXPECT_EQ(c.Unused312[0], 'A');   // only the first byte of each text goes
        EXPECT_EQ(+c.Created, NowStamp());
        EXPECT_EQ(+c.Flags, COVER_LETTER | COVER_BASE52);
        EXPECT_EQ(+c.Attempts, 0);
        EXPECT_EQ(Lp(c.Odesilatel.IDUcastnika), k.expectedId);
        // Everything else is as it was.
        EXPECT_EQ(+c.FirstNumber, +before.FirstNumber);
        EXPECT_EQ(+c.Changed, +before.Changed);
        EXPECT_EQ(+c.CipherMode, 2);
        EXPECT_EQ(Lp(c.Subject), "Predmet");
        EXPECT_EQ(0, std::memcmp(&c.Adresat, &before.Adresat, sizeof c.Adresat));
    }
}

TEST_F(RestampTest, WrittenCoverReadsBackAndCipherStateIsKept) {
    zeqtest::OfficeConfigOptions o;
    o.key = "KLIC0001";
    zeqtest::ConfiguredOffice office(dir_, o);
    const uint8_t* officeKey = PostOfficeKeyField(office.config());

    // The caller's own state: another key base and its modes.
    uint8_t otherKey[17] = {8, 'J', 'I', 'N', 'Y', 'K', 'L', 'I', 'C'};
    // Both key sets and both modes get values of the caller's own, so anything the write leaves
    // behind shows up in the comparisons.
    SetCipherKeySet0(otherKey, 5);
    SetCipherKeySet1(otherKey, 5);
    CipherReadMode = 3;
    CipherWriteMode = 2;
    CipherState before{};
    SaveCipherState(&before);
    CipherKeySet set1 = CipherKeySets[1];

    const std::string longer = office.tree().outgoing + "0000abcd.zas";
    // An older, longer file of the same name (a block-mode cover of 440 bytes).
    zeqtest::WriteBytes(zeqtest::OfficeTree::Linux(longer), std::vector<uint8_t>(600, 0x5A));
    const std::string fresh = office.tree().outgoing + "0000abce.zas";

    for (const std::string& path : {longer, fresh}) {
        SCOPED_TRACE(path);
        CoverRecord c = ReceivedCover("");
        ASSERT_EQ(RestampCover(path.c_str(), reinterpret_cast<uint8_t*>(&c), "0000abcd", 1, officeKey), 1);

        CipherState after{};
        SaveCipherState(&after);
        EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before));
        EXPECT_EQ(0, std::memcmp(&set1, &CipherKeySets[1], sizeof set1));
        EXPECT_EQ(CipherReadMode, 3);
        EXPECT_EQ(CipherWriteMode, 2);

        // The first path held 600 bytes before the call, so this size shows that no old tail
        // remains.
        EXPECT_EQ(zeqtest::ReadBytes(zeqtest::OfficeTree::Linux(path)).size(), sizeof(CoverRecord));
        CoverRecord back{};
        ASSERT_EQ(DejPruvodku(&back, path.c_str(), 0, officeKey), 1);
        EXPECT_EQ(0, std::memcmp(&back, &c, sizeof c));
        // The number comes from the text argument and not from the file name: the second file is
        // 0000abce.zas and still gets 0xABCD.
        EXPECT_EQ(+back.Number, 0xABCDu);
        EXPECT_EQ(Lp(back.Odesilatel.IDUcastnika), "00000001");
        EXPECT_EQ(+back.Flags & COVER_ON_LINE, 0);
        EXPECT_EQ(+back.Attempts, 0);
        // The cover was read with the office key, so the caller's state is set up again for the
        // comparison in the next round.
        RestoreCipherState(&before);
        SetCipherKeySet1(otherKey, 5);
    }
}

TEST_F(RestampTest, FailedWriteGivesZeroAndKeepsTheChanges) {
    CoverRecord c = ReceivedCover("");
    // A folder where the file should be, and a path below a missing folder.
    ASSERT_EQ(plat::MakeFolder(dir_.file("cover.zas")), 0);
    uint8_t key[17] = {8, 'K', 'L', 'I', 'C', '0', '0', '0', '1'};
    for (const std::string& path : {dir_.dos() + "cover.zas", dir_.dos() + "missing\\x.zas"}) {
        SCOPED_TRACE(path);
        // Each path needs a fresh copy, because even a failed call changes the record.
        CoverRecord copy = c;
        EXPECT_EQ(RestampCover(path.c_str(), reinterpret_cast<uint8_t*>(&copy), "ff", 1, key), 0);
        EXPECT_EQ(+copy.Number, 0xFFu);
        EXPECT_EQ(Lp(copy.Odesilatel.IDUcastnika), "00000001");
    }
}

}  // namespace
