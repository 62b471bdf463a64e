// New mail since the last confirmed scan: counts and handle, extras only
// when asked, mail that came between a scan and its confirmation kept for
// the next scan; the local configuration's word at offset 44.
#include <gtest/gtest.h>

#include <string>

#include "platform/kalvex32/kalvex32.h"
#include "tests/fixtures/testfix.h"

namespace {

TEST(NewMail, AScanReportsUntilConfirmedAndKeepsWhatCameMeanwhile) {
    zeqtest::TempDir dir("zeq-newmail");
    setenv("ZEQ_KALVEX32_STATE", dir.file("k32").c_str(), 1);
    DoneMailZeq();
    zeqtest::Run({"mkdir", "-p", dir.file("po"), dir.file("k32")});
    zeqtest::WriteText(dir.file("po/MZEQ.EMI"), "Type=NET\r\nLoggedUser=N,00000001\r\nLocalScan=0x801E\r\n");
    uint16_t r = 9, f = 9, z = 9, u = 9;
    uint32_t handle = 7;
    zeqtest::WriteText(dir.file("k32/newmail"), "incoming=3\nreceipts=1\nfaxes=2\nzmodem=70000\nunsortable=4\n");
    EXPECT_EQ(NewMailAfterLastScan(&r, &f, &z, &u, &handle, 1), 0);  // nobody signed in
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(r + f + z + u, 0);
    uint8_t* config = reinterpret_cast<uint8_t*>(8);
    EXPECT_EQ(GetUserLocalConfiguration(&config), 0);
    EXPECT_EQ(config, nullptr);

    std::string d(1, static_cast<char>(dir.file("po").size()));
    d += dir.file("po");
    ASSERT_EQ(InitMailZeqLoggedUser(reinterpret_cast<const uint8_t*>(d.data())), 0);
    EXPECT_EQ(NewMailAfterLastScan(&r, &f, &z, &u, &handle, 0), 3);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(f + z + u, 0);  // the extras only when asked for
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(NewMailAfterLastScan(&r, &f, &z, &u, &handle, 1), 3);
    EXPECT_EQ(f, 2);
    EXPECT_EQ(z, 0xFFFF);  // capped at its 16 bits
    EXPECT_EQ(u, 4);
    // Two more consignments come before the scan is confirmed.
    zeqtest::WriteText(dir.file("k32/newmail"), "incoming=5\nreceipts=1\nfaxes=2\nzmodem=70000\nunsortable=4\n");
    NewMailScanOk(handle + 1);  // not the last scan: nothing changes
    EXPECT_NE(zeqtest::ReadText(dir.file("k32/newmail")).find("incoming=5"), std::string::npos);
    NewMailScanOk(handle);
    EXPECT_EQ(NewMailAfterLastScan(&r, &f, &z, &u, &handle, 1), 2);
    EXPECT_EQ(z, 70000 - 0xFFFF);
    EXPECT_EQ(r + f + u, 0);
    NewMailScanOk(handle);
    EXPECT_EQ(NewMailAfterLastScan(&r, &f, &z, &u, &handle, 1), 0);
    EXPECT_EQ(handle, 0u);  // nothing new: no scan to confirm

    ASSERT_EQ(GetUserLocalConfiguration(&config), 1);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config[44] | (config[45] << 8), 0x801E);
    FreeMemX(config, KALVEX32_LOCAL_CONFIG_SIZE);
    DisposeM3List(0xDEADBEEF);  // a foreign handle is never followed
    DoneMailZeq();
}

}  // namespace
