// Two gateway processes, two office trees, one TCP call on loopback: the
// identification and access checks as both ends see them, and consignments
// crossing in both directions.
#include "gateway/tests/session/session_pair.h"

#include <gtest/gtest.h>

#include <set>

#include "store/util/win_text.h"
#include "tests/officebuilder/office_config_builder.h"

using namespace sessiontest;

namespace {

// part (UTF-8) in text (the log's Windows-1250).
bool Has(const std::string& text, const std::string& part) {
    // The wanted text is turned into Windows-1250 before the search, because a Czech letter takes
    // two bytes in this source and one in the log. An empty part counts as found.
    std::string cp;
    for (size_t i = 0; i < part.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(part[i]);
        // ASCII is the same in both encodings and is copied as it stands. A lead byte at the very
        // end is copied too, which keeps the read of the following byte below inside the string.
        if (c < 0x80 || i + 1 >= part.size()) {
            cp += static_cast<char>(c);
            continue;
        }
        // Decodes two-byte sequences, which reach U+07FF and so cover the Czech letters; expected
        // texts must stay within that range. For "ř", bytes C5 99, the parts are 5 and 0x19,
        // giving 0x159. The ++i steps over the second byte.
        uint32_t code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(part[++i]) & 0x3Fu);
        cp += static_cast<char>(wintext::Cp1250Of(code));
    }
    return text.find(cp) != std::string::npos;
}

// PRAHA with one consignment for a BRNO user.
OfficeSide Praha(int count = 1, std::function<void(zeqtest::ConfiguredOffice&, OfficeSide&)> more = nullptr) {
    OfficeSpec s;
    s.name = "PRAHA";
    // User 0x1a here and user 0x3b in Brno() are the numbers that the Send calls write as
    // "0000001a" and "0000003b". Change one and the other has to follow, or the consignments no
    // longer match the mailboxes examined.
    s.users = {{0x1a, 0x0001}};
    // Captured by value, so the function stored in the spec does not refer back to the parameters
    // of this call.
    s.fill = [count, more](zeqtest::ConfiguredOffice& o, OfficeSide& side) {
        // With count 0 nothing is added here and the office holds just what the extra function
        // makes, which the tests with exact consignment counts rely on.
        for (int i = 0; i < count; ++i) side.made.push_back(Send(o, "PRAHA", "BRNO", "0000003b"));
        if (more) more(o, side);
    };
    return MakeOffice(s);
}

// The default flags 0x0006 leave out bit 0x0001, so no password is asked for; the password test
// passes 0x0007, the same flags with that bit added.
OfficeSide Brno(std::function<void(zeqtest::ConfiguredOffice&, OfficeSide&)> fill = nullptr, uint16_t blockFlags = 0x0006) {
    OfficeSpec s;
    s.name = "BRNO";
    s.users = {{0x3b, 0x0001}};
    s.blockFlags = blockFlags;
    s.fill = fill;
    return MakeOffice(s);
}

}  // namespace

TEST(SessionTcp, UnknownOfficeIsAcceptedWithItsConnectionInfoAndTheNewOfficeNotice) {
    Listener l;
    OfficeSide praha = Praha();
    OfficeSide brno = Brno();
    // Only the caller is given a record of its peer. BRNO gets none for PRAHA, which is what makes
    // PRAHA unknown to it and lets the test look for a newly written praha.gin.
    KnowOffice(praha, "BRNO", l.port, 0x0004);
    PairResult r = RunPair(praha, brno, l);
    EXPECT_EQ(r.caller.status, 0) << r.caller.out << r.caller.err;
    EXPECT_EQ(r.answerer.status, 0) << r.answerer.out << r.answerer.err;
    EXPECT_TRUE(Has(r.answerer.out, "Spojeno na PRAHA")) << r.answerer.out;
    EXPECT_TRUE(Has(r.caller.out, "Spojeno na BRNO")) << r.caller.out;
    EXPECT_TRUE(zeqtest::Exists(zeqtest::OfficeTree::Linux(brno.tree.gate + "praha.gin")));
    bool notice = false;
    // One match is enough, so the body just sets the flag; the cast to void keeps the unused name
    // from raising a warning.
    for (const auto& name : FilesIn(brno.tree.ownerMailbox, "*.zas")) (void)name, notice = true;
    EXPECT_TRUE(notice) << "no notice in the owner mailbox";
}

namespace {

std::string Gate(const OfficeSide& o) { return zeqtest::OfficeTree::Linux(o.tree.gate); }

}  // namespace

// Passwords: each office answers with its ".heo" and checks with its ".hen";
// flag 0x0001 asks for the check on both ends.
struct PasswordCase {
    const char* name;
    std::string brnoHen;     // what BRNO expects of PRAHA ("" no file)
    std::string prahaHeo;    // what PRAHA answers with
    // When false, PRAHA has no brno.hen to check BRNO's answer against, so the call fails although
    // the passwords themselves agree.
    bool prahaHasHen;
    // Also selects the branch at the end of the test: 0 expects the consignment delivered,
    // anything else expects an empty mailbox and a notice.
    int callerStatus;
    const char* callerText;
    const char* answererText;
};

class SessionPasswords : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(SessionPasswords, RefusalsAndAcceptance) {
    const PasswordCase& c = GetParam();
    Listener l;
    OfficeSide praha = Praha();
    OfficeSide brno = Brno(nullptr, 0x0007);
    // 0x0005 is the 0x0004 used for the caller in other tests plus the password bit 0x0001,
    // matching the bit set on BRNO's side.
    KnowOffice(praha, "BRNO", l.port, 0x0005);
    // The files work in crossed pairs: BRNO's praha.hen is compared with what PRAHA sends from
    // brno.heo, and PRAHA's brno.hen with BRNO's praha.heo. In the "wrong" case the first pair is
    // PRAHAPW against JINE, while the second still agrees.
    WriteBlob(Gate(brno) + "/praha.hen", c.brnoHen);
    WriteBlob(Gate(brno) + "/praha.heo", "BRNOHESL");
    WriteBlob(Gate(praha) + "/brno.heo", c.prahaHeo);
    if (c.prahaHasHen) WriteBlob(Gate(praha) + "/brno.hen", "BRNOHESL");
    PairResult r = RunPair(praha, brno, l);
    EXPECT_EQ(r.caller.status, c.callerStatus) << r.caller.out << r.caller.err;
    EXPECT_TRUE(Has(r.caller.out, c.callerText)) << r.caller.out;
    EXPECT_TRUE(Has(r.answerer.out, c.answererText)) << r.answerer.out;
    if (c.callerStatus == 0) {
        // The block cipher runs under the session key: the cover records
        // read back only when both ends made the same key.
        EXPECT_EQ(InMailbox(brno, 0x3b).size(), 1u);
    } else {
        EXPECT_TRUE(InMailbox(brno, 0x3b).empty());
        // The refusal leaves notices in the owner mailboxes.
        EXPECT_FALSE(FilesIn(praha.tree.ownerMailbox, "*.zas").empty() && FilesIn(brno.tree.ownerMailbox, "*.zas").empty());
    }
}

// The row name becomes part of the test name, so it may hold only letters, digits and underscores.
// The two failing rows differ in where the failure starts: a password that does not match, and a
// file the caller cannot read.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionPasswords,
    ::testing::Values(PasswordCase{"right", "PRAHAPW", "PRAHAPW", true, 0, "Heslo O.K. .", "Heslo O.K. ."},
                      PasswordCase{"wrong", "PRAHAPW", "JINE", true, 1,
                                   "Chybné heslo pro přístup k poštovnímu úřadu !", "Chybné přístupové heslo !"},
                      PasswordCase{"callerHasNoBlob", "PRAHAPW", "PRAHAPW", false, 1, "Chyba čtení souboru ",
                                   "Protejší úřad vyžaduje heslo !"}),
    [](const ::testing::TestParamInfo<PasswordCase>& i) { return std::string(i.param.name); });

TEST(SessionTcp, PeerBearingThisOfficesNameIsRefused) {
    Listener l;
    OfficeSpec s;
    s.name = "BRNO";
    s.users = {{0x1a, 0x0001}};
    // Built from its own spec because Praha() fixes the office name, and here both ends must be
    // called BRNO.
    OfficeSide caller = MakeOffice(s);
    OfficeSide brno = Brno();
    KnowOffice(caller, "BRNO", l.port, 0x0004);
    PairResult r = RunPair(caller, brno, l);
    EXPECT_NE(r.caller.status, 0);
    EXPECT_NE(r.answerer.status, 0);
    // The refusal has to come before any connection info is stored, or BRNO would hold a record of
    // itself as a peer.
    EXPECT_FALSE(zeqtest::Exists(Gate(brno) + "/brno.gin"));
    // The answering end sends the "same name" notice.
    EXPECT_FALSE(FilesIn(brno.tree.ownerMailbox, "*.zas").empty());
}

TEST(SessionTcp, PeerNamedWithAPathIsRefusedAndNothingIsMadeOutsideTheOffices) {
    Listener l;
    OfficeSpec s;
    s.name = "../x";
    s.users = {{0x1a, 0x0001}};
    OfficeSide caller = MakeOffice(s);
    OfficeSide brno = Brno();
    KnowOffice(caller, "BRNO", l.port, 0x0004);
    PairResult r = RunPair(caller, brno, l);
    EXPECT_NE(r.caller.status, 0);
    EXPECT_NE(r.answerer.status, 0);
    EXPECT_TRUE(Has(r.answerer.out, "Odmítnuto jméno pošty")) << r.answerer.out;
    // These are the places where the name would land if it were joined to a folder unchecked: with
    // "../x", the gate folder plus "/../x.gin" is a file one level above the gate.
    EXPECT_FALSE(zeqtest::Exists(zeqtest::OfficeTree::Linux(brno.tree.gate) + "/../x.gin"));
    EXPECT_FALSE(zeqtest::Exists(zeqtest::OfficeTree::Linux(brno.tree.incoming) + "/../x"));
    EXPECT_FALSE(zeqtest::Exists(brno.dir->path() + "/x"));
    EXPECT_FALSE(zeqtest::Exists(brno.dir->path() + "/mailzeq/x"));
}

TEST(SessionTcp, ConsignmentsCrossBothWaysInOneCall) {
    Listener l;
    // Count 0 turns off the standard consignment. The four made here are a plain one, one with two
    // files, and the split pair, which gives the 4 expected in BRNO's log.
    OfficeSide praha = Praha(0, [](zeqtest::ConfiguredOffice& o, OfficeSide& side) {
        side.made.push_back(Send(o, "PRAHA", "BRNO", "0000003b"));
        side.made.push_back(Send(o, "PRAHA", "BRNO", "0000003b",
                                 {{"zprava.txt", std::string(30000, 'a')}, {"data.bin", std::string(5000, '\x01')}}));
        // The two halves carry different office names, BRNO and CASTI, yet both travel in this
        // call; MakeSplit ties them together after both exist.
        auto whole = Send(o, "PRAHA", "BRNO", "0000003b", {{"cast1.txt", "prvni cast"}});
        auto part = Send(o, "PRAHA", "CASTI", "0000003b", {{"cast2.txt", "druha cast"}}, 'D');   // a part of whole
        MakeSplit(o, whole, part);
        side.made.push_back(whole);
        side.made.push_back(part);
    });
    OfficeSide brno = Brno([](zeqtest::ConfiguredOffice& o, OfficeSide& side) {
        for (int i = 0; i < 3; ++i)
            side.made.push_back(Send(o, "BRNO", "PRAHA", "0000001a", {{"odpoved.txt", "odpoved " + std::to_string(i)}}));
    });
    KnowOffice(praha, "BRNO", l.port, 0x0006);
    KnowOffice(brno, "PRAHA", l.port, 0x0006);
    PairResult r = RunPair(praha, brno, l);
    // Asserted, not just expected, because the counts and mailboxes below say nothing useful about
    // a call that failed.
    ASSERT_EQ(r.caller.status, 0) << r.caller.out << r.caller.err;
    ASSERT_EQ(r.answerer.status, 0) << r.answerer.out << r.answerer.err;
    EXPECT_TRUE(Has(r.answerer.out, "Přijato (zásilek)  : 4")) << r.answerer.out;
    EXPECT_TRUE(Has(r.caller.out, "Přijato (zásilek)  : 3")) << r.caller.out;
    // Each addressee's mailbox holds what was sent to it; nothing stays
    // behind in the input folders.
    ExpectBothWaysDelivered(praha, brno);
    // BRNO's return delivery to PRAHA left its output folder (what stays there
    // is the split part forwarded on to its own office).
    for (const CoverRecord& c : MailboxCovers(brno.home(), brno.tree.outgoing, 0))
        EXPECT_NE(std::string(reinterpret_cast<const char*>(c.Adresat.JmenoPosty + 1), c.Adresat.JmenoPosty[0]), "PRAHA");
}

#include <arpa/inet.h>

#include <set>

#include "tests/faultrelay/fault_relay.h"

TEST(SessionTcp, LineCutMidFileResumesOnTheNextCallAndDeliversEachConsignmentOnce) {
    Listener l;
    OfficeSide praha = Praha(0, [](zeqtest::ConfiguredOffice& o, OfficeSide& side) {
        side.made.push_back(Send(o, "PRAHA", "BRNO", "0000003b"));
        // The 120000 bytes are twice the relay's limit of 60000, and the file stands between two
        // small consignments, so the cut comes after the first is through and before the third has
        // started.
        side.made.push_back(Send(o, "PRAHA", "BRNO", "0000003b", {{"velky.bin", std::string(120000, 'q')}}));
        side.made.push_back(Send(o, "PRAHA", "BRNO", "0000003b"));
    });
    OfficeSide brno = Brno();
    KnowOffice(praha, "BRNO", l.port, 0x0004);
    KnowOffice(brno, "PRAHA", l.port, 0x0004);

    // First call through the relay, cut in the middle of the large file.
    Listener front;
    std::thread relayThread;
    std::unique_ptr<faultrelay::Relay> relay;
    // accept() blocks until the caller dials, and RunPair blocks this thread for the whole call,
    // so the relay is set up on a thread of its own.
    relayThread = std::thread([&] {
        int in = accept(front.fd, nullptr, nullptr);
        int out = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.sin_port = htons(static_cast<uint16_t>(l.port));
        connect(out, reinterpret_cast<sockaddr*>(&t), sizeof t);
        relay = std::make_unique<faultrelay::Relay>(in, out);
        // The limit is set before the relay starts, so no byte can pass uncounted.
        relay->Cut(faultrelay::kAtoB, 60000);
        relay->Start();
    });
    // The last argument sends the caller to the relay's port, while the answering end still
    // listens on l, to which the relay connects.
    PairResult first = RunPair(praha, brno, l, "", {"--debug", "10"}, front.port);
    // The relay pointer is written by the thread, so it may be read only after this join.
    relayThread.join();
    ASSERT_TRUE(relay->WasCut());
    relay->Stop();
    EXPECT_NE(first.caller.status, 0);
    // Just the first small consignment is complete; the half-received file must not show up in the
    // mailbox.
    EXPECT_EQ(InMailbox(brno, 0x3b).size(), 1u);

    // Second call, straight: the large file goes on from where it stopped.
    PairResult second = RunPair(praha, brno, l, "", {"--debug", "10"});
    ASSERT_EQ(second.caller.status, 0) << second.caller.out;
    EXPECT_TRUE(Has(second.caller.out, "Append on offset")) << second.caller.out;
    std::vector<CoverRecord> got = InMailbox(brno, 0x3b);
    // Collects the distinct consignment numbers. Three covers with three distinct numbers mean
    // that nothing was lost and that the first consignment was not delivered again by the second
    // call.
    std::set<uint32_t> numbers;
    for (const CoverRecord& c : got) {
        uint32_t n = c.Number;
        numbers.insert(n);
    }
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(numbers.size(), 3u);
    // A consignment still lying in the output folder would be sent again on the next call.
    EXPECT_TRUE(FilesIn(praha.tree.outgoing, "*.zas").empty());
}
