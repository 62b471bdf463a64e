// The new-mail counts with their confirmation, the user's local
// configuration, rights, handed-over message lists and the mailbox-id check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/kalvex32/kalvex32.h"
#include "tests/fixtures/testfix.h"

namespace {

class MailWatch : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZEQ_KALVEX32_STATE", dir_.file("state").c_str(), 1);
        unsetenv("ZEQ_KALVEX32_KEEP_SIGNIN");
        DoneMailZeq();
        // The state directory is made here because the tests put their files into it themselves,
        // some before any sign-in.
        zeqtest::Run({"mkdir", "-p", dir_.file("state"), dir_.file("po")});
        // LoggedUser and the second Rights line spell the user differently on purpose, and the
        // first Rights line belongs to somebody else.
        zeqtest::WriteText(dir_.file("po/MZEQ.EMI"),
                           "Type=NET\r\nLoggedUser=Novak,0000002A\r\nScanMinutes=25\r\nCountExtra=1\r\n"
                           "Rights=svoboda,FF\r\nRights=NOVAK,00010004\r\n");
    }
    void TearDown() override {
        DoneMailZeq();
        unsetenv("ZEQ_KALVEX32_STATE");
    }
    void SignIn() {
        auto d = zeqtest::ShortString(dir_.file("po"));
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(InitMailZeqLoggedUser(d.data()), 0);
    }
    struct Scan {
        uint16_t incoming, receipts, faxes, zmodem, unsortable;
        uint32_t handle;
    };
    // The incoming count is the return value and the rest comes through pointers. The handle is
    // what NewMailScanOk needs later to confirm this scan.
    Scan Take(uint8_t extra) {
        Scan s{};
        s.incoming = NewMailAfterLastScan(&s.receipts, &s.faxes, &s.zmodem, &s.unsortable, &s.handle, extra);
        return s;
    }
    zeqtest::TempDir dir_{"zeq-k32watch"};
};

TEST_F(MailWatch, ScanReportsUntilConfirmedAndKeepsWhatCameMeanwhile) {
    // The numbers stand in the order of the fields in Scan: incoming, receipts, faxes, zmodem,
    // unsortable.
    zeqtest::WriteText(dir_.file("state/newmail"), "3 1 2 0 5\n");
    Scan none = Take(1);
    EXPECT_EQ(none.incoming, 0);  // nobody signed in
    // Handle 0 means there is nothing to confirm.
    EXPECT_EQ(none.handle, 0u);
    SignIn();
    Scan a = Take(1);
    EXPECT_EQ(a.incoming, 3);
    EXPECT_EQ(a.receipts, 1);
    EXPECT_EQ(a.faxes, 2);
    EXPECT_EQ(a.zmodem, 0);
    EXPECT_EQ(a.unsortable, 5);
    EXPECT_NE(a.handle, 0u);
    // Unconfirmed, the next scan reports the same mail again.
    Scan b = Take(1);
    EXPECT_EQ(b.incoming, 3);
    NewMailScanOk(a.handle);  // an old handle confirms nothing
    EXPECT_EQ(Take(1).incoming, 3);
    // Two more came after the scan; confirming keeps them for the next one.
    Scan c = Take(1);
    zeqtest::WriteText(dir_.file("state/newmail"), "5 1 2 0 5\n");
    // Confirming takes off what scan c reported, not what the file holds now: 5 1 2 0 5 less 3 1 2
    // 0 5 leaves two incoming and nothing else.
    NewMailScanOk(c.handle);
    Scan d = Take(1);
    EXPECT_EQ(d.incoming, 2);
    EXPECT_EQ(d.receipts + d.faxes + d.unsortable, 0);
    NewMailScanOk(d.handle);
    Scan e = Take(1);
    EXPECT_EQ(e.incoming, 0);
    EXPECT_EQ(e.handle, 0u);
}

TEST_F(MailWatch, WithoutCountExtraFaxesZModemAndUnsortableStayForLater) {
    SignIn();
    zeqtest::WriteText(dir_.file("state/newmail"), "0 0 4 1 2\n");
    // With extra at 0 the last three counts are passed over, and as the first two are zero there
    // is nothing to report and no handle.
    Scan a = Take(0);
    EXPECT_EQ(a.faxes + a.zmodem + a.unsortable, 0);
    EXPECT_EQ(a.handle, 0u);
    // The earlier scan did not use up the counts it passed over, so they all appear now.
    Scan b = Take(1);
    EXPECT_EQ(b.faxes, 4);
    EXPECT_EQ(b.zmodem, 1);
    EXPECT_EQ(b.unsortable, 2);
    // A malformed file counts nothing.
    zeqtest::WriteText(dir_.file("state/newmail"), "x 1 2\n");
    EXPECT_EQ(Take(1).handle, 0u);
}

TEST_F(MailWatch, LocalConfigurationAndRightsOfTheSignedInUser) {
    uint8_t* record = reinterpret_cast<uint8_t*>(1);
    // This call returns 0 for no record and 1 for a record, the reverse of the sign-in calls.
    EXPECT_EQ(GetUserLocalConfiguration(&record), 0);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(GetMailRights(), 0u);
    SignIn();
    ASSERT_EQ(GetUserLocalConfiguration(&record), 1);
    ASSERT_NE(record, nullptr);
    // The word is stored low byte first. The expected 0x8019 is 0x19 in byte 44 and 0x80 in byte
    // 45; its 25 is the ScanMinutes value from SetUp.
    uint16_t word = static_cast<uint16_t>(record[44] | record[45] << 8);
    EXPECT_EQ(word, 0x8000 | 25);
    FreeMemX(record, KALVEX32_USER_LOCAL_CONFIG_SIZE);
    // The value is read as hex, and the FF of the other user is not mixed in.
    EXPECT_EQ(GetMailRights(), 0x00010004u);  // the user's line, ASCII case ignored
}

TEST_F(MailWatch, DisposingOfAHandedOverListRemovesItsFileOnly) {
    // The file name carries the handle as eight hex digits with leading zeros, so 0xBEEF belongs
    // to m3list-0000BEEF.
    zeqtest::WriteText(dir_.file("state/m3list-0000BEEF"), "list");
    zeqtest::WriteText(dir_.file("state/m3list-00000001"), "other");
    DisposeM3List(0);
    DisposeM3List(0xBEEF);
    EXPECT_FALSE(zeqtest::Exists(dir_.file("state/m3list-0000BEEF")));
    EXPECT_TRUE(zeqtest::Exists(dir_.file("state/m3list-00000001")));
    DisposeM3List(0xBEEF);  // gone already: nothing happens
}

TEST(MailboxId, IsValidUserIdTakesOneToEightLettersOrDigits) {
    // Eight characters pass and nine do not; a space, a hyphen or a byte outside ASCII makes the
    // id invalid.
    const struct {
        const char* id;
        bool valid;
    } cases[] = {{"B0B3B0B3", true}, {"a", true}, {"NOVAK01", true}, {"", false},
                 {"123456789", false}, {"NO VAK", false}, {"NOV-AK", false}, {"\xA0", false}};
    for (const auto& c : cases) {
        auto s = zeqtest::ShortString(c.id);
        EXPECT_EQ(IsValidUserId(s.data()) != 0, c.valid) << c.id;
    }
    // A null pointer is answered as an invalid id.
    EXPECT_EQ(IsValidUserId(nullptr), 0);
}

}  // namespace
