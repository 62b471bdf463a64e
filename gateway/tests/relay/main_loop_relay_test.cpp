// The gateway's main loop started with a mother-office folder relays what
// is queued for the mother office.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/main/gateway_options.h"
#include "gateway/main/loop/gateway_main.h"
#include "gateway/tests/relay/relay_fixture.h"
#include "store/util/log.h"

namespace {

using namespace relaytest;

// BRNO is built first, and PRAHA then names it as its home office. A consignment for Eva that
// PRAHA has queued must reach her mailbox in BRNO and leave PRAHA's outgoing folder.
TEST(MainLoopRelay, SingleRunWithAMotherFolderHandsTheQueueToTheMother) {
    zeqtest::TempDir dir("zeq-mainrelay");
    zeqtest::ConfiguredOffice mother(dir, OfficeOptions("BRNO", "brno", "KLIC0002"));
    WriteAccounts(mother);
    zeqtest::ConfiguredOffice office(dir, OfficeOptions("PRAHA", "praha", "KLIC0001", "BRNO"));
    zeqtest::WriteText(zeqtest::OfficeTree::Linux(office.home() + "mszeq.ini"),
                       "[gzeqpc1]\r\nMainMode=gaLan\r\nSubMode=gaMailZeq\r\nReadQueue=1\r\nActivation=2\r\n");
    zeqtest::DestinationFiles d;
    d.name = "brno";
    d.kind = 3;
    zeqtest::WriteDestinationFiles(office.tree(), d);
    zeqtest::ConsignmentSpec s;
    s.sender = zeqtest::MakeParticipant("Jan", "PRAHA", 'V', "0000001a");
    s.addressee = zeqtest::MakeParticipant("Eva", "BRNO", 'L', "0000003b");
    s.subject = "smycka";
    office.AddConsignment(s);
    const std::string start = dir.dos() + "start\\";
    ASSERT_EQ(plat::MakeFolder(start), 0);

    std::vector<std::string> args = {"", "/emi:" + office.home(), "/start:" + start, "/dbgffff", "/s",
                                      "/l:" + mother.home()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // argv points into the strings of args, so args must not change from here on. The null entry
    // ends the array and is not counted in the argc passed below.
    argv.push_back(nullptr);
    // The gateway loads and frees its own configuration.
    PostOfficeCfg = nullptr;
    EXPECT_EQ(GatewayMain(static_cast<int>(args.size()), argv.data()), 0);
    ResetGatewayOptions();
    // PostOfficeCfg no longer points at this test's configuration after the run, so PRAHA is
    // installed again before the checks.
    Install(office);

    // Eva's id 0000003b is mailbox 0x3b. Mail leaves out the gateway's own notices, so the count
    // is of relayed mail.
    auto mail = Mail(mother, 0x3b);
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(Subject(mail[0].cover), "smycka");
    EXPECT_TRUE(zeqtest::FilesIn(office.tree().outgoing, "*.zas").empty());
}

}  // namespace
