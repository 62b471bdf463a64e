// A session over a telephone call between two modems of the simulator: each
// office's zeqsession process opens its own COM port, PRAHA dials BRNO's
// number, BRNO answers on RING, and the consignments cross in both
// directions over the connected line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "gateway/tests/session/session_pair.h"
#include "store/util/win_text.h"
#include "tests/fixtures/testfix.h"
#include "tests/modemsim/modemsim.h"

using namespace sessiontest;

namespace {

// The line of one end: COM<com> on the simulator's socket modem.
struct ModemEnd {
    int com;
    std::string number;
};

struct SimulatedCall {
    zeqtest::TempDir dir{"zeq-session-sim"};
    modemsim::Simulator sim;
    bool ready = false;

    SimulatedCall(const ModemEnd& a, const ModemEnd& b) {
        for (const ModemEnd& e : {a, b}) {
            modemsim::ModemConfig cfg;
            cfg.number = e.number;
            cfg.connectSpeed = 115200;
            std::string sock = dir.file("m" + e.number + ".sock");
            if (!sim.AddSocketModem(cfg, sock)) return;
            // The child processes find their port through the environment.
            setenv(("ZEQ_COM" + std::to_string(e.com)).c_str(), ("sim:" + sock).c_str(), 1);
        }
        sim.Start();
        ready = true;
    }
    ~SimulatedCall() { sim.Stop(); }
};

std::string Cp1250(const std::string& utf8) {
    std::string cp;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80 || i + 1 >= utf8.size()) {
            cp += static_cast<char>(c);
            continue;
        }
        uint32_t code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3Fu);
        cp += static_cast<char>(wintext::Cp1250Of(code));
    }
    return cp;
}

bool Has(const std::string& text, const std::string& part) { return text.find(Cp1250(part)) != std::string::npos; }

OfficeSide Office(const std::string& name, uint32_t user,
                  std::function<void(zeqtest::ConfiguredOffice&, OfficeSide&)> fill) {
    OfficeSpec s;
    s.name = name;
    s.users = {{user, 0x0001}};
    s.fill = std::move(fill);
    return MakeOffice(s);
}

}  // namespace

TEST(SessionSimulatedLine, ConsignmentsCrossBothWaysInOneModemCall) {
    OfficeSide praha = Office("PRAHA", 0x1a, [](zeqtest::ConfiguredOffice& o, OfficeSide& side) {
        side.made.push_back(Send(o, "PRAHA", "BRNO", "0000003b"));
        side.made.push_back(Send(o, "PRAHA", "BRNO", "0000003b",
                                 {{"zprava.txt", std::string(30000, 'a')}, {"data.bin", std::string(5000, '\x01')}}));
        auto whole = Send(o, "PRAHA", "BRNO", "0000003b", {{"cast1.txt", "prvni cast"}});
        auto part = Send(o, "PRAHA", "CASTI", "0000003b", {{"cast2.txt", "druha cast"}}, 'D');   // a part of whole
        MakeSplit(o, whole, part);
        side.made.push_back(whole);
        side.made.push_back(part);
    });
    OfficeSide brno = Office("BRNO", 0x3b, [](zeqtest::ConfiguredOffice& o, OfficeSide& side) {
        for (int i = 0; i < 3; ++i)
            side.made.push_back(Send(o, "BRNO", "PRAHA", "0000001a", {{"odpoved.txt", "odpoved " + std::to_string(i)}}));
    });
    // Each office knows the other (the call itself goes over the modems).
    KnowOffice(praha, "BRNO", 1, 0x0006);
    KnowOffice(brno, "PRAHA", 1, 0x0006);

    SimulatedCall call({61, "4001"}, {62, "4002"});
    ASSERT_TRUE(call.ready);
    std::vector<std::string> a = {Tool(), brno.home(), "answer", "--com", "62", "--wait", "30"};
    std::vector<std::string> c = {Tool(), praha.home(), "call", "BRNO", "--com", "61", "--dial", "4002", "--wait", "30"};
    zeqtest::RunResult answerer, caller;
    std::thread t([&] { answerer = zeqtest::Run(a); });
    // The answering end raises DTR on its modem before the number is dialled.
    ASSERT_TRUE(zeqtest::Eventually([&] { return call.sim.Dtr("4002"); }));
    caller = zeqtest::Run(c);
    t.join();
    ASSERT_EQ(caller.status, 0) << caller.out << caller.err;
    ASSERT_EQ(answerer.status, 0) << answerer.out << answerer.err;
    EXPECT_TRUE(Has(answerer.out, "Spojeno na PRAHA")) << answerer.out;
    EXPECT_TRUE(Has(caller.out, "Spojeno na BRNO")) << caller.out;
    EXPECT_TRUE(Has(answerer.out, "Přijato (zásilek)  : 4")) << answerer.out;
    EXPECT_TRUE(Has(caller.out, "Přijato (zásilek)  : 3")) << caller.out;

    // Each addressee's mailbox holds what was sent to it, read back through
    // the store with the addressee's key; nothing stays in the input folders.
    ExpectBothWaysDelivered(praha, brno);
    // Both ends hung up: neither modem holds the call any more.
    EXPECT_TRUE(zeqtest::Eventually([&] { return !call.sim.InCall("4001") && !call.sim.InCall("4002"); }));
}
