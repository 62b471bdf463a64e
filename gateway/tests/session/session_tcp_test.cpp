// Two gateway processes, two office trees, one TCP call on loopback: the
// identification and access checks as both ends see them, and consignments
// crossing in both directions.
#include "gateway/tests/session/session_pair.h"

#include <gtest/gtest.h>

#include "tests/officebuilder/office_config_builder.h"

using namespace sessiontest;

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// PRAHA with one consignment for a BRNO user.
OfficeSide Praha(int count = 1, std::function<void(zeqtest::ConfiguredOffice&, OfficeSide&)> more = nullptr) {
    OfficeSpec s;
    s.name = "PRAHA";
    s.users = {{0x1a, 0x4001}};
    s.fill = [count, more](zeqtest::ConfiguredOffice& o, OfficeSide& side) {
        for (int i = 0; i < count; ++i) side.made.push_back(Send(o, "PRAHA", "BRNO", "0000003b"));
        if (more) more(o, side);
    };
    return MakeOffice(s);
}

OfficeSide Brno(std::function<void(zeqtest::ConfiguredOffice&, OfficeSide&)> fill = nullptr, uint16_t blockFlags = 0x0006) {
    OfficeSpec s;
    s.name = "BRNO";
    s.users = {{0x3b, 0x4001}};
    s.blockFlags = blockFlags;
    s.fill = fill;
    return MakeOffice(s);
}

}  // namespace

TEST(SessionTcp, UnknownOfficeIsAcceptedWithItsConnectionInfoAndTheNewOfficeNotice) {
    Listener l;
    OfficeSide praha = Praha();
    OfficeSide brno = Brno();
    KnowOffice(praha, "BRNO", l.port, 0x0004);
    PairResult r = RunPair(praha, brno, l);
    EXPECT_EQ(r.caller.status, 0) << r.caller.out << r.caller.err;
    EXPECT_EQ(r.answerer.status, 0) << r.answerer.out << r.answerer.err;
    EXPECT_TRUE(Has(r.answerer.out, "Spojeno na PRAHA")) << r.answerer.out;
    EXPECT_TRUE(Has(r.caller.out, "Spojeno na BRNO")) << r.caller.out;
    EXPECT_TRUE(zeqtest::Exists(zeqtest::OfficeTree::Linux(brno.tree.gate + "praha.gin")));
    bool notice = false;
    for (const auto& name : FilesIn(brno.tree.ownerMailbox, "*.zas")) (void)name, notice = true;
    EXPECT_TRUE(notice) << "no notice in the owner mailbox";
}
