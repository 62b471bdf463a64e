// libmzeqinet.so as a host loads it: its dynamic symbols, and its exports
// run through dlopen by the zeqinet command against aiosmtpd, dovecot and
// Dante (SOCKS 4).
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "inet/tests/exports/send_support.h"

using namespace sendtest;

namespace {

const std::string kLibrary = std::string(ZEQ_BINARY_DIR) + "/lib/libmzeqinet.so";
const std::string kTool = std::string(ZEQ_BINARY_DIR) + "/tools/zeqinet/zeqinet";

// The first message has a line that starts with a dot, which POP3 doubles on the wire and the
// receiver has to undo.
const std::string kMbox =
    "From a@example.org Thu Jan  1 00:00:00 2026\n"
    "Subject: one\n\nHello\n.dot first\n\n"
    "From b@example.org Thu Jan  1 00:00:01 2026\n"
    "Subject: two\n\nline\n";

// The variables are set through env, so they reach just the started command and not this test
// process. They must stand before the program name, because env takes the first argument without
// "=" as the command.
zeqtest::RunResult Tool(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(kTool);
    argv.insert(argv.end(), args.begin(), args.end());
    return zeqtest::Run(argv);
}

TEST(InetLibrary, ExportsExactlyItsSixEntryPoints) {
    auto r = zeqtest::Run({"nm", "-D", "--defined-only", kLibrary});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    std::istringstream in(r.out);
    // Each symbol line of nm has three fields: address, type and name. Undefined symbols have no
    // address and would shift the triples, so --defined-only above is needed for the parsing too.
    std::string address, type, name;
    while (in >> address >> type >> name) names.insert(name);
    // The sets are compared for equality, so an extra exported symbol fails just as a missing one
    // does.
    EXPECT_EQ(names, (std::set<std::string>{"MZeqInetPOP3ReceiveMessages",
                                            "MZeqInetSendQueuedDirectInternetMessagesForUser",
                                            "MZeqInetPOP3NewMessages", "InitSocksUse", "WSAvailable", "WEP"}));
}

// `dir` is declared before `office`, so the office is destroyed while its directory still exists.
// User 0x1A is the "0000001a" passed to the command.
struct ToolOffice {
    zeqtest::TempDir dir{"inetlib"};
    zeqtest::OfficeConfigOptions options;
    std::unique_ptr<zeqtest::ConfiguredOffice> office;
    ToolOffice() {
        options.users = {{0x1A, 0x0105}};
        office = std::make_unique<zeqtest::ConfiguredOffice>(dir, options);
        WriteInetSettings(*office, "praha.example");
    }
};

TEST(InetLibrary, SendThroughTheLibraryDirectAndThroughSocks) {
    Sink sink;
    ASSERT_TRUE(sink.ready());
    ToolOffice o;
    DirectSpec d;
    QueueDirect(*o.office, d);
    // The command runs in another process, so the sink's port is handed over in its environment.
    const std::string service = "ZEQ_SMTP_SERVICE=" + std::to_string(sink.port());
    auto r = Tool({service}, {"send", o.office->home(), "0000001a", "127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Zpracovávám zásilku "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("result 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(sink.count(), 1);

    // The argument is the port this proxy refuses. A free port is given here so that the way to
    // the sink stays open.
    Dante dante(FreePort());
    ASSERT_TRUE(dante.ready());
    // The first run took its consignment out of the queue, so the second needs one of its own. The
    // sink's count runs on across the test: 1, then 2, and still 2 after the refusal.
    QueueDirect(*o.office, d);
    r = Tool({service}, {"--socks", "127.0.0.1:" + std::to_string(dante.port()), "send", o.office->home(), "0000001a",
                         "127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("socks 1\n"), std::string::npos) << r.out;
    EXPECT_EQ(sink.count(), 2);

    // Dante refuses the server's port: the connection error comes back as 15
    // and the consignment stays queued.
    Dante refusing(sink.port());
    ASSERT_TRUE(refusing.ready());
    QueueDirect(*o.office, d);
    r = Tool({service}, {"--socks", "127.0.0.1:" + std::to_string(refusing.port()), "send", o.office->home(),
                         "0000001a", "127.0.0.1"});
    // The outcome is read from the printed result line; the exit status is left open here.
    EXPECT_NE(r.out.find("result 15\n"), std::string::npos) << r.out;
    EXPECT_EQ(sink.count(), 2);
    // Three consignments were queued in all, so exactly one left also shows that the two
    // successful runs emptied the queue behind them.
    EXPECT_EQ(zeqtest::ReadConsignments(*o.office, o.office->tree().outgoing, 0).size(), 1u);
}

TEST(InetLibrary, CountAndReceiveThroughTheLibrary) {
    Dovecot dovecot({{"tester", "s3cret", kMbox}});
    ASSERT_TRUE(dovecot.ready());
    ToolOffice o;
    const std::string service = "ZEQ_POP3_SERVICE=" + std::to_string(dovecot.port());
    auto r = Tool({service}, {"count", "127.0.0.1", "tester", "s3cret"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Just the count is fixed; the size that follows it is not compared.
    EXPECT_NE(r.out.find("count 2 size "), std::string::npos) << r.out;
    // A refused login has a result of its own, 17, distinct from the connection error 15 in the
    // test above.
    r = Tool({service}, {"count", "127.0.0.1", "tester", "wrong"});
    EXPECT_NE(r.out.find("result 17\n"), std::string::npos) << r.out;

    r = Tool({service}, {"receive", o.office->home(), "0000001a", "127.0.0.1", "tester", "s3cret", "--delete"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Přijímám zásilku č. 2/2..."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("count 0 size 0\n"), std::string::npos) << r.out;
    // The command files name the user's mailbox ("P 0000001a tester"): both
    // messages are consignments there, and no pair is left.
    const std::string mailbox = o.office->tree().Mailbox(0x1A);
    EXPECT_TRUE(zeqtest::FilesIn(mailbox, "*.d").empty());
    EXPECT_TRUE(zeqtest::FilesIn(mailbox, "*.x").empty());
    auto consignments = zeqtest::ReadConsignments(*o.office, mailbox, 0x1A);
    // The order in which the consignments are read does not matter, so the subjects are gathered
    // in a set.
    std::set<std::string> subjects;
    for (auto& c : consignments) {
        EXPECT_TRUE(c.coverRead);
        // Subject is a counted string: byte 0 holds the length and the text starts at byte 1, so
        // it must not be read as a terminated string.
        subjects.insert(std::string(reinterpret_cast<const char*>(c.cover.Subject + 1), c.cover.Subject[0]));
        // The mailbox text has bare line feeds, but the stored letter must have CR LF line ends,
        // empty lines included.
        EXPECT_NE(c.letter.find("\r\n\r\n"), std::string::npos);
    }
    EXPECT_EQ(subjects, (std::set<std::string>{"one", "two"}));
}

}  // namespace
