/*
 * Exercises the POP3 client from log-in to QUIT, checking return codes, status texts, stored files
 * and the commands sent. One group talks to a real Dovecot server, the other to a scripted server
 * that plays fixed replies and records what it receives. In both, ServiceAt must point the client
 * at the server's port before Pop3Connect, which fills the slot number that the later calls take.
 * StatusScope gathers the texts and percentages that the client reports. A session ends with
 * Pop3Quit or CloseConnection, after which the slot no longer resolves.
 */
#include "inet/pop3/pop3.h"

#include <gtest/gtest.h>

#include <string>

#include "inet/tests/net/peers.h"

using namespace inettest;

namespace {

// Two messages in mbox form with bare line feeds. The empty line before the second "From " belongs
// to the format, not to the first message. The lines that start with dots are there because POP3
// doubles a leading dot on the wire and a lone dot ends the message.
const std::string kMbox =
    "From a@example.org Thu Jan  1 00:00:00 2026\n"
    "Subject: one\n\nHello\n.dot first\n..two dots\n\n"
    "From b@example.org Thu Jan  1 00:00:01 2026\n"
    "Subject: two\n\nline\n.\nafter the dot\n";
// What a retrieved file must hold: CRLF line ends, the dots as the sender wrote them, and neither
// the "From " line nor the closing dot.
const std::string kFirst = "Subject: one\r\n\r\nHello\r\n.dot first\r\n..two dots\r\n";
const std::string kSecond = "Subject: two\r\n\r\nline\r\n.\r\nafter the dot\r\n";

// Points the client at a port for the life of the object.
class ServiceAt {
public:
    // Pop3Service keeps only a pointer into text_, so the object has to outlive every connect that
    // uses it.
    explicit ServiceAt(int port) : text_(std::to_string(port)) { Pop3Service = text_.c_str(); }
    // Puts the pointer back to a literal before text_ is destroyed, so it doesn't dangle.
    ~ServiceAt() { Pop3Service = "pop3"; }
private:
    std::string text_;
};


// Walks one session through every step in order, then logs in again to see what the server kept.
TEST(Pop3Dovecot, UserPassStatRetrDeleQuit) {
    Dovecot dovecot({{"tester", "s3cret", kMbox}});
    ASSERT_TRUE(dovecot.ready()) << dovecot.log();
    ServiceAt service(dovecot.port());
    StatusScope st;
    zeqtest::TempDir dir("pop3");
    uint16_t slot = 999;
    ASSERT_EQ(Pop3Connect(&slot, "127.0.0.1", "tester", "s3cret", 0, st.window(), nullptr, 0x66E), 0)
        << dovecot.log();
    EXPECT_TRUE(st.log.Has("Přihlašuji se jako 'tester'..."));
    EXPECT_TRUE(st.log.Has("POP3 spojení s '127.0.0.1' zahájeno."));
    // No status text may show the password, whatever step it belongs to.
    for (auto& t : st.log.texts) EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
    uint32_t count = 0, size = 0;
    ASSERT_EQ(Pop3Stat(slot, &count, &size), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_GT(size, 0u);
    ASSERT_EQ(Pop3Retr(slot, 1, dir.file("m1").c_str(), 1), 0);
    ASSERT_EQ(Pop3Retr(slot, 2, dir.file("m2").c_str(), 0), 0);
    EXPECT_EQ(ReadFile(dir.file("m1")), kFirst);
    EXPECT_EQ(ReadFile(dir.file("m2")), kSecond);
    // The announced size counts CRLF line ends: the first message has 47 bytes that way, against
    // 42 with the mailbox's bare line feeds.
    EXPECT_TRUE(st.log.Has("Přijímám zásilku č. 1 (" + std::to_string(kFirst.size()) + " b)..."));
    ASSERT_FALSE(st.log.percents.empty());
    EXPECT_EQ(st.log.percents.front(), 0);
    EXPECT_EQ(st.log.percents.back(), 100);
    // A refused message gives 2 and must not leave an empty file behind.
    EXPECT_EQ(Pop3Retr(slot, 7, dir.file("m7").c_str(), 0), 2);  // no such message
    EXPECT_FALSE(zeqtest::Exists(dir.file("m7")));
    EXPECT_EQ(Pop3Dele(slot, 1), 0);
    EXPECT_TRUE(st.log.Has("Zásilka č. 1 smazána."));
    EXPECT_EQ(Pop3Dele(slot, 1), 3);  // already marked: the server's refusal is the status text
    EXPECT_EQ(st.log.texts.back().rfind("-ERR", 0), 0u) << st.log.texts.back();
    EXPECT_EQ(Pop3Quit(slot), 0);
    EXPECT_TRUE(st.log.Has("POP3 spojení s '127.0.0.1' řádně ukončeno."));
    EXPECT_EQ(SlotOf(slot), nullptr);

    // A server carries out deletions only after QUIT. The second log-in therefore finds one
    // message, which shows that the first session ended properly and not just by a closed socket.
    ASSERT_EQ(Pop3Connect(&slot, "127.0.0.1", "tester", "s3cret", 0, st.window(), nullptr, 0x66E), 0);
    ASSERT_EQ(Pop3Stat(slot, &count, &size), 0u);
    EXPECT_EQ(count, 1u);
    Pop3Quit(slot);
}

// The fifth argument of Pop3Connect set to 1 asks for APOP. The server's own log is the proof that
// this method was used, since a log-in by USER and PASS would give the same result code.
TEST(Pop3Dovecot, ApopAndRefusedLogins) {
    Dovecot dovecot({{"tester", "tanstaaf", kMbox}});
    ASSERT_TRUE(dovecot.ready()) << dovecot.log();
    ServiceAt service(dovecot.port());
    StatusScope st;
    uint16_t slot = 0;
    ASSERT_EQ(Pop3Connect(&slot, "127.0.0.1", "tester", "tanstaaf", 1, st.window(), nullptr, 0), 0) << dovecot.log();
    // The server writes its log through a process of its own: give it a moment.
    zeqtest::Eventually([&] { return dovecot.log().find("method=APOP") != std::string::npos; });
    EXPECT_NE(dovecot.log().find("method=APOP"), std::string::npos) << dovecot.log();
    uint32_t count = 0, size = 0;
    EXPECT_EQ(Pop3Stat(slot, &count, &size), 0u);
    EXPECT_EQ(count, 2u);
    Pop3Quit(slot);

    // One refusal only: the server delays every further failed log-in from
    // the same address (USER/PASS refusals are covered by a scripted server).
    st.log.texts.clear();
    // A failed log-in gives 7, reports the server's reply behind a fixed prefix and releases the
    // slot.
    EXPECT_EQ(Pop3Connect(&slot, "127.0.0.1", "tester", "wrong", 1, st.window(), nullptr, 0), 7);
    EXPECT_EQ(st.log.texts.back().rfind("Chyba při přihlášení: -ERR", 0), 0u) << st.log.texts.back();
    EXPECT_EQ(SlotOf(slot), nullptr);
}

// Runs the same client calls through a SOCKS proxy, with log-in, retrieval and QUIT all on the
// proxied connection.
TEST(Pop3Dovecot, ThroughDante) {
    Dovecot dovecot({{"tester", "pw", kMbox}});
    ASSERT_TRUE(dovecot.ready()) << dovecot.log();
    Dante dante(FreePort());
    ASSERT_TRUE(dante.ready()) << dante.log();
    ServiceAt service(dovecot.port());
    StatusScope st;
    ASSERT_EQ(InitSocksUse("127.0.0.1", static_cast<uint16_t>(dante.port()), 0), 1);
    uint16_t slot = 0;
    uint16_t r = Pop3Connect(&slot, "127.0.0.1", "tester", "pw", 1, st.window(), nullptr, 0);
    // The proxy setting outlives the connect call, so it is switched off before the result is
    // asserted. A failing ASSERT returns at once and would otherwise leave the proxy on for later
    // tests.
    InitSocksUse(nullptr, 0, 0);
    ASSERT_EQ(r, 0) << dovecot.log();
    zeqtest::TempDir dir("pop3");
    EXPECT_EQ(Pop3Retr(slot, 2, dir.file("m2").c_str(), 0), 0);
    EXPECT_EQ(ReadFile(dir.file("m2")), kSecond);
    EXPECT_EQ(Pop3Quit(slot), 0);
}

// Runs log-ins against servers that answer in unusual ways. The drip case needs the client to join
// a greeting that arrives in small parts; the one of over 700 characters must fail instead of
// being cut short and accepted.
TEST(Pop3Connect, OddAndHostileServers) {
    const std::string stamp = "<1896.697170952@dbc.mtview.ca.us>";
    struct Case {
        const char* name;
        std::string steps;
        uint32_t apop;
        // In these cases 0 is a finished log-in, 6 a greeting that doesn't start with "+OK" in
        // capitals, 7 a refused log-in or a missing APOP stamp, and 9 a connection that closed or
        // sent too long a line. The refused connection after the loop gives 5.
        uint16_t result;
        const char* lastText;      // expected last status text (null: not checked)
        // An empty string is a real expectation, unlike null: for APOP without a stamp nothing at
        // all may be sent, so the client must not fall back to USER and PASS.
        const char* recorded;      // what the server must have received (null: not checked)
        // The text runs from the stamp's '<' to the last '>' of the greeting, followed by the
        // password. With " and <more> text" after the stamp, " and <more>" is therefore hashed
        // too, while " text" is not.
        std::string digestOf = {};  // APOP: the text whose digest must have been sent
    } cases[] = {
        {"apop with text after the stamp",
         "[[\"send\"," + Json("+OK POP3 " + stamp + " text\r\n") + "],[\"line\"],[\"send\",\"+OK\\r\\n\"],[\"quiet\"]]",
         1, 0, nullptr, nullptr, stamp + "pw"},
        {"apop stamp runs to the last '>'",
         "[[\"send\"," + Json("+OK POP3 " + stamp + " and <more> text\r\n") + "],[\"line\"],[\"send\",\"+OK\\r\\n\"],[\"quiet\"]]",
         1, 0, nullptr, nullptr, stamp + " and <more>pw"},
        {"apop without a time stamp sends nothing",
         "[[\"send\",\"+OK ready\\r\\n\"],[\"line\"],[\"send\",\"+OK\\r\\n\"],[\"quiet\"]]", 1, 7,
         "Chyba při přihlášení: +OK ready", ""},
        {"negative greeting", "[[\"send\",\"-ERR go away\\r\\n\"],[\"quiet\"]]", 0, 6,
         "POP3 server '127.0.0.1' není připraven: -ERR go away", nullptr},
        {"wrong-case greeting", "[[\"send\",\"+ok hello\\r\\n\"],[\"quiet\"]]", 0, 6, nullptr, nullptr},
        {"closed before the greeting", "[[\"close\"]]", 0, 9, nullptr, nullptr},
        {"closed after USER", "[[\"send\",\"+OK\\r\\n\"],[\"line\"],[\"close\"]]", 0, 9, nullptr, "USER joe\r\n"},
        {"USER refused", "[[\"send\",\"+OK\\r\\n\"],[\"line\"],[\"send\",\"-ERR who\\r\\n\"],[\"quiet\"]]", 0, 7,
         "Chyba při přihlášení: -ERR who", "USER joe\r\n"},
        {"over-long greeting", "[[\"send\"," + Json("+OK " + std::string(700, 'g') + "\r\n") + "],[\"quiet\"]]", 0, 9,
         nullptr, nullptr},
        {"greeting dripped slowly", "[[\"drip\",\"+OK slow\\r\\n\",10],[\"line\"],[\"send\",\"+OK\\r\\n\"],[\"line\"],"
         "[\"send\",\"+OK\\r\\n\"],[\"quiet\"]]", 0, 0, nullptr, "USER joe\r\nPASS pw\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        zeqtest::TempDir dir("pop3");
        ScriptServer srv("script_server.py", {c.steps, dir.file("rec")});
        ASSERT_TRUE(srv.ready());
        ServiceAt service(srv.port());
        StatusScope st;
        uint16_t slot = 0;
        EXPECT_EQ(Pop3Connect(&slot, "127.0.0.1", "joe", "pw", c.apop, st.window(), nullptr, 0), c.result);
        if (c.lastText) {
            ASSERT_FALSE(st.log.texts.empty());
            EXPECT_EQ(st.log.texts.back(), c.lastText);
        }
        if (c.recorded) {
            EXPECT_EQ(ReadFile(dir.file("rec")), c.recorded);
        }
        // Only a successful log-in leaves a slot, and the test has to close it. In the failing
        // cases the client must already have released it.
        if (c.result == 0) {
            if (c.apop) {
                char digest[33];
                ApopDigest(digest, c.digestOf.c_str());
                EXPECT_EQ(ReadFile(dir.file("rec")), std::string("APOP joe ") + digest + "\r\n");
            }
            EXPECT_NE(SlotOf(slot), nullptr);
            // Closes without QUIT, because the script holds no reply to one.
            CloseConnection(slot);
        } else {
            EXPECT_EQ(SlotOf(slot), nullptr);
        }
    }
    // With no server started on the port, the connect itself has to fail and be reported by its
    // own text.
    StatusScope st;
    ServiceAt service(FreePort());
    uint16_t slot = 0;
    EXPECT_EQ(Pop3Connect(&slot, "127.0.0.1", "joe", "pw", 0, st.window(), nullptr, 0), 5);
    EXPECT_EQ(st.log.texts.back(), "Spojení s '127.0.0.1' se nezdařilo.");
}

// A scripted session: log-in with USER/PASS, then the given steps.
std::string Session(const std::string& rest) {
    // The steps are the greeting, USER with its reply and PASS with its reply. The given steps
    // follow a comma, so there must be at least one, without a leading comma.
    return "[[\"send\",\"+OK\\r\\n\"],[\"line\"],[\"send\",\"+OK\\r\\n\"],[\"line\"],[\"send\",\"+OK\\r\\n\"]," + rest + "]";
}

// A logged-in connection to a scripted server for one test. The order of the members matters: the
// server is given a path in dir, and service needs the server's port. They are destroyed in
// reverse, so the status window and the server still exist while the destructor body closes the
// connection.
struct Scripted {
    zeqtest::TempDir dir{"pop3"};
    ScriptServer srv;
    ServiceAt service;
    StatusScope st;
    uint16_t slot = 0;
    explicit Scripted(const std::string& rest)
        : srv("script_server.py", {Session(rest), dir.file("rec")}), service(srv.port()) {
        // EXPECT is used since ASSERT returns from the function, which a constructor doesn't
        // allow. A failed log-in therefore doesn't stop the test that follows.
        EXPECT_TRUE(srv.ready());
        EXPECT_EQ(Pop3Connect(&slot, "127.0.0.1", "joe", "pw", 0, st.window(), nullptr, 0), 0);
    }
    ~Scripted() { CloseConnection(slot); }
};

// The size in a STAT reply is optional, and text after it is ignored. A refusal gives a result
// other than 0.
TEST(Pop3Commands, StatForms) {
    Scripted s("[\"line\"],[\"send\",\"+OK 3\\r\\n\"],[\"line\"],[\"send\",\"+OK 4 5120 extra\\r\\n\"],"
               "[\"line\"],[\"send\",\"-ERR no\\r\\n\"],[\"quiet\"]");
    // The 77 is a marker that shows whether a reply without a size touches the caller's variable.
    uint32_t count = 0, size = 77;
    EXPECT_EQ(Pop3Stat(s.slot, &count, &size), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(size, 77u);  // no size in the reply: left as it was
    EXPECT_EQ(Pop3Stat(s.slot, &count, &size), 0u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(size, 5120u);
    EXPECT_NE(Pop3Stat(s.slot, &count, &size), 0u);
}

// Retrieval first asks LIST for the size and then sends RETR, so the server can fail at either
// command. A refusal gives 2, a lost connection or an unknown reply gives 1, and no file remains
// in these cases.
TEST(Pop3Commands, RetrCases) {
    std::string longLine(3000, 'L');
    struct Case {
        const char* name;
        std::string server;  // after LIST's and RETR's command lines
        int result;
        std::string file;    // expected content; "-" for no file
        // With a LIST size of 100, percentages equal the running count. The first case expects 2,
        // 5, 6 and 9, which matches each line's stored text plus one: ".", " x", "" and ".a" add
        // 2, 3, 1 and 3. The closing 100 comes with the end of the message, not from the count.
        std::vector<long> percents;
    } cases[] = {
        {"dots and an empty line",
         "[\"send\",\"+OK 1 100\\r\\n\"],[\"line\"],[\"send\"," +
             Json("+OK\r\n..\r\n. x\r\n\r\n..a\r\n.\r\n") + "]",
         0, ".\r\n x\r\n\r\n.a\r\n", {0, 2, 5, 6, 9, 100}},
        {"LIST size 0 shows 100 at once",
         "[\"send\",\"+OK 1 0\\r\\n\"],[\"line\"],[\"send\"," + Json("+OK\r\nab\r\ncd\r\n.\r\n") + "]", 0,
         "ab\r\ncd\r\n", {0, 100, 100}},
        {"a line longer than the buffer is stored whole",
         "[\"send\",\"+OK 1 3100\\r\\n\"],[\"line\"],[\"send\"," + Json("+OK\r\n." + longLine + "\r\nend\r\n.\r\n") + "]", 0,
         longLine + "\r\nend\r\n", {}},
        {"closed in the middle", "[\"send\",\"+OK 1 100\\r\\n\"],[\"line\"],[\"send\"," + Json("+OK\r\nsome\r\nhal") +
             "],[\"close\"]",
         1, "-", {}},
        {"RETR refused", "[\"send\",\"+OK 1 100\\r\\n\"],[\"line\"],[\"send\",\"-ERR gone\\r\\n\"]", 2, "-", {}},
        {"RETR reply neither", "[\"send\",\"+OK 1 100\\r\\n\"],[\"line\"],[\"send\",\"what\\r\\n\"]", 1, "-", {}},
        {"LIST refused", "[\"send\",\"-ERR no such\\r\\n\"]", 2, "-", {}},
        {"no LIST reply", "[\"close\"]", 1, "-", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first step takes in the LIST command; the case's own steps start with the reply to
        // it.
        Scripted s("[\"line\"]," + c.server + ",[\"quiet\"]");
        std::string path = s.dir.file("out");
        // An empty list also turns progress off in the call, so such a case says nothing about
        // percentages.
        bool progress = !c.percents.empty();
        EXPECT_EQ(Pop3Retr(s.slot, 1, path.c_str(), progress ? 1 : 0), c.result);
        if (c.file == "-") {
            EXPECT_FALSE(zeqtest::Exists(path));
        } else {
            EXPECT_EQ(ReadFile(path), c.file);
        }
        if (progress) {
            EXPECT_EQ(s.st.log.percents, c.percents);
        }
        // The slot must be free for the next command after every outcome, failures included. It
        // still exists after the server has closed, until the fixture closes it.
        EXPECT_EQ(SlotOf(s.slot)->busy, 0u);
    }
}

// The parent folders don't exist, so creating the file fails. This has a code of its own, 3, apart
// from the server's refusals.
TEST(Pop3Commands, RetrIntoAFileThatCannotBeMade) {
    Scripted s("[\"line\"],[\"send\",\"+OK 1 5\\r\\n\"],[\"line\"],[\"send\",\"+OK\\r\\nx\\r\\n.\\r\\n\"],[\"quiet\"]");
    std::string path = s.dir.file("no/such/folder/out");
    EXPECT_EQ(Pop3Retr(s.slot, 1, path.c_str(), 0), 3);
    EXPECT_EQ(s.st.log.texts.back(), "Chyba při založení výstupního souboru '" + path + "'.");
}

// A capability counts only as a whole name, in either letter case, and only if the list is
// complete. The cut-off case does contain the name but lacks the closing dot, so the answer is no.
TEST(Pop3Commands, CapabilityOfPipelining) {
    struct Case {
        const char* name;
        std::string reply;
        bool pipelining;
    } cases[] = {
        {"listed", "+OK\r\nTOP\r\npipelining\r\nUIDL\r\n.\r\n", true},
        {"only a longer name", "+OK\r\nPIPELINING-NOT\r\n.\r\n", false},
        {"CAPA unknown", "-ERR what\r\n", false},
        {"list cut off", "+OK\r\nPIPELINING\r\n", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s("[\"line\"],[\"send\"," + Json(c.reply) + "],[\"close\"]");
        EXPECT_EQ(Pop3CanPipeline(s.slot), c.pipelining);
        EXPECT_EQ(SlotOf(s.slot)->busy, 0u);
    }
}

// The sizes come from one listing; the DELE of the message before goes out
// in one piece with the RETR, and its reply (here a refusal) is taken first.
TEST(Pop3Commands, ListingThenDeleteWithTheNextRetrieval) {
    // Two line steps stand before the only send, so the server answers nothing until it has both
    // DELE and RETR. A client that waited for the DELE reply first would get stuck here. In the
    // listing, "bad" is skipped and message 9 lies outside a box of 2.
    Scripted s("[\"line\"],[\"send\"," + Json("+OK\r\n1 5\r\nbad\r\n9 1\r\n2 7\r\n.\r\n") +
               "],[\"line\"],[\"line\"],[\"send\"," + Json("-ERR locked\r\n+OK\r\nabcde\r\n.\r\n") +
               "],[\"quiet\"]");
    std::vector<uint32_t> sizes;
    ASSERT_EQ(Pop3ListAll(s.slot, 2, &sizes), 0);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{5, 7}));
    const std::string path = s.dir.file("out");
    // The last argument names the message to delete, and 1 is deleted while 2 is fetched. Its
    // refusal is reported but doesn't fail the retrieval, which still returns 0.
    EXPECT_EQ(Pop3RetrSized(s.slot, 2, sizes[1], path.c_str(), 0, 1), 0);
    EXPECT_EQ(ReadFile(path), "abcde\r\n");
    EXPECT_TRUE(s.st.log.Has("Mažu zásilku č. 1..."));
    EXPECT_TRUE(s.st.log.Has("-ERR locked"));
    EXPECT_EQ(ReadFile(s.dir.file("rec")), "USER joe\r\nPASS pw\r\nLIST\r\nDELE 1\r\nRETR 2\r\n");
}

// An id goes into the list of received ids as it stands: only ids of 1 to 70
// printable characters are taken (no blank, tab or control character), and
// only for messages of the box.
TEST(Pop3Commands, UidlTakesOnlyTheIdsItMayStore) {
    // The longest id allowed; message 2 gets the same text with one character more and must be
    // turned down.
    const std::string longest(70, 'u');
    Scripted s("[\"line\"],[\"send\"," +
               Json("+OK\r\n1 " + longest + "\r\n2 " + longest + "u\r\n3 a\tb\r\n4 a b\r\n5 \x7F\r\n"
                    "6 \x01x\r\n7\r\n8 \r\nx 9\r\n0 zero\r\n99 far\r\n9 ok-9\r\n.\r\n") +
               "],[\"line\"],[\"send\"," + Json("-ERR no UIDL\r\n") + "],[\"quiet\"]");
    std::vector<std::string> uids;
    ASSERT_EQ(Pop3Uidl(s.slot, 9, &uids), 0);
    // Message n is stored at index n - 1, and a message without a usable id keeps an empty string,
    // so positions stay aligned. The lines for "x", 0 and 99 match no message of the box and leave
    // no trace.
    EXPECT_EQ(uids, (std::vector<std::string>{longest, "", "", "", "", "", "", "", "ok-9"}));
    // After a refusal the list is still reset to one empty string per message. The nine entries of
    // the earlier call must not survive.
    EXPECT_EQ(Pop3Uidl(s.slot, 2, &uids), 3);
    EXPECT_EQ(uids, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(SlotOf(s.slot)->busy, 0u);
}

// A file already there (a spare taken over) is written over and cut to the
// message: nothing of its old, longer content is left behind.
TEST(Pop3Commands, RetrOverALongerFileKeepsOnlyTheMessage) {
    // The script expects a single command, because Pop3RetrSized is given the size and sends no
    // LIST.
    Scripted s("[\"line\"],[\"send\"," + Json("+OK\r\nnew\r\n.\r\n") + "],[\"quiet\"]");
    const std::string path = s.dir.file("out");
    WriteFile(path, std::string(200000, 'o'));
    EXPECT_EQ(Pop3RetrSized(s.slot, 1, 5, path.c_str(), 0), 0);
    EXPECT_EQ(ReadFile(path), "new\r\n");
}

// The first block has a server that refuses, the second one that hangs up. DELE tells them apart
// with 3 and 2, while QUIT returns 1 for both and differs only in the status text.
TEST(Pop3Commands, DeleAndQuitReplies) {
    {
        Scripted s("[\"line\"],[\"send\",\"-ERR locked\\r\\n\"],[\"line\"],[\"send\",\"+OK\\r\\n\"],[\"line\"],"
                   "[\"send\",\"-ERR bye anyway\\r\\n\"],[\"quiet\"]");
        EXPECT_EQ(Pop3Dele(s.slot, 4), 3);
        EXPECT_EQ(s.st.log.texts.back(), "-ERR locked");
        EXPECT_EQ(Pop3Dele(s.slot, 5), 0);
        EXPECT_EQ(Pop3Quit(s.slot), 1);
        // A refused QUIT reports two texts, the client's sentence and then the server's reply, so
        // the last two entries are checked in that order.
        size_t n = s.st.log.texts.size();
        EXPECT_EQ(s.st.log.texts[n - 2], "POP3 spojení s '127.0.0.1' ukončeno s chybou:");
        EXPECT_EQ(s.st.log.texts[n - 1], "-ERR bye anyway");
        EXPECT_EQ(ReadFile(s.dir.file("rec")), "USER joe\r\nPASS pw\r\nDELE 4\r\nDELE 5\r\nQUIT\r\n");
    }
    {
        // The connection closes once DELE has been read, so the client fails while waiting for the
        // reply.
        Scripted s("[\"line\"],[\"close\"]");
        EXPECT_EQ(Pop3Dele(s.slot, 1), 2);
        EXPECT_EQ(s.st.log.texts.back(), "Chyba spojení (Winsock chyba WSAECONNRESET: Spojení resetováno).");
        EXPECT_EQ(Pop3Quit(s.slot), 1);
        EXPECT_EQ(s.st.log.texts.back(), "POP3 spojení s '127.0.0.1' ukončeno bez potvrzení.");
    }
}

// The servers run as an account of their own; a temporary folder that only
// the caller may enter must not keep them from their folders.
TEST(Pop3Dovecot, PassesWithAPrivateTemporaryFolder) {
    // The part after the minus sign excludes this very test, which would otherwise start itself
    // again without end.
    PrivateTmpRun run = RunWithPrivateTmp("Pop3Dovecot.*-Pop3Dovecot.PassesWithAPrivateTemporaryFolder");
    EXPECT_EQ(run.result.status, 0) << run.result.out;
    // The count guards against a filter that matches too few tests and still exits with 0. It has
    // to change when a Pop3Dovecot test is added or removed.
    EXPECT_EQ(run.passed, 3) << run.result.out;
}

}  // namespace
