/*
 * Exercises the SMTP client: connecting, sending message files to lists of recipients, and
 * quitting. A real mail sink shows what arrives after the protocol's dot handling, while a
 * scripted server shows the exact bytes sent and returns chosen failures. The service port must be
 * set before SmtpConnect, whose slot number the sending calls take. The tests compare result
 * codes, status texts and, in many cases, the recorded commands.
 */
#include "inet/smtp/smtp.h"

#include <gtest/gtest.h>

#include <string>

#include "inet/tests/net/peers.h"
#include "inet/tests/net/smtp_sink.h"
#include "store/cipher/cipher_file.h"

using namespace inettest;

namespace {

using Sink = SmtpSink;
using ServiceAt = SmtpServiceAt;

// Owns a linked list of recipients in the order given, each marked to be sent to. Callers pass the
// raw first pointer, so the object must outlive the send.
struct Recipients {
    RecipientNode* first = nullptr;
    Recipients(std::initializer_list<const char*> addresses) {
        // Points at the link to fill next, so the first node needs no special case.
        RecipientNode** tail = &first;
        for (const char* a : addresses) {
            *tail = NewRecipient(a);
            (*tail)->send = 1;
            tail = &(*tail)->next;
        }
    }
    ~Recipients() { FreeRecipientList(first); }
};

TEST(SmtpAiosmtpd, MessagesRecipientsAndQuit) {
    Sink sink("nobody@example.org,ghost@example.org");
    ASSERT_TRUE(sink.ready());
    ServiceAt service(sink.port());
    StatusScope st;
    zeqtest::TempDir dir("smtp");
    // The body mixes CRLF with bare line feeds, has lines that start with dots, and lacks a final
    // line end. The sink must receive CRLF everywhere, without doubling the existing ones, the
    // dots unchanged and the last line closed.
    std::string body = "Subject: test\r\n\r\nfirst\n.\n..two\n.x\n\nlast line without end";
    WriteFile(dir.file("m.dat"), body);
    WriteFile(dir.file("empty.dat"), "");

    uint16_t slot = 0;
    ASSERT_EQ(SmtpConnect(&slot, "127.0.0.1", st.window(), nullptr, 0x66E), 0);
    EXPECT_TRUE(st.log.Has("SMTP spojení s '127.0.0.1' zahájeno."));

    Recipients three{"nobody@example.org", "joe@example.org", "ghost@example.org"};
    // The first and last recipients are refused, yet the message goes to the one between them and
    // the result is 0. One accepted recipient is enough.
    EXPECT_EQ(SmtpSendMessage(slot, "me@example.org", three.first, dir.file("m.dat").c_str(), 0, 1), 0);
    EXPECT_EQ(sink.message(1), "Subject: test\r\n\r\nfirst\r\n.\r\n..two\r\n.x\r\n\r\nlast line without end\r\n");
    EXPECT_EQ(sink.envelope(1), "me@example.org\njoe@example.org\n");
    EXPECT_TRUE(st.log.Has("550 no such user here"));
    // The announced size is that of the file, not of the converted text, which is longer.
    EXPECT_TRUE(st.log.Has("Posílám zásilku (" + std::to_string(body.size()) + " b)..."));
    EXPECT_TRUE(st.log.Has("Zásilka odeslána."));
    ASSERT_FALSE(st.log.percents.empty());
    EXPECT_EQ(st.log.percents.front(), 0);
    EXPECT_EQ(st.log.percents.back(), 100);

    // A recipient whose send flag is clear is not asked for.
    Recipients two{"joe@example.org", "ann@example.org"};
    two.first->send = 0;
    st.log.percents.clear();
    // An empty file is a valid message, and its progress still goes from 0 to 100.
    EXPECT_EQ(SmtpSendMessage(slot, "me@example.org", two.first, dir.file("empty.dat").c_str(), 0, 1), 0);
    EXPECT_EQ(sink.message(2), "");
    EXPECT_EQ(sink.envelope(2), "me@example.org\nann@example.org\n");
    EXPECT_EQ(st.log.percents, (std::vector<long>{0, 100}));

    Recipients refused{"nobody@example.org", "ghost@example.org"};
    // With every recipient refused the result is 3, and for a missing message file it is 1.
    // Neither reaches the sink as a message, which is why the next one is number 3.
    EXPECT_EQ(SmtpSendMessage(slot, "me@example.org", refused.first, dir.file("m.dat").c_str(), 0, 0), 3);
    EXPECT_EQ(SmtpSendMessage(slot, "me@example.org", two.first, dir.file("none.dat").c_str(), 0, 0), 1);
    // The connection still serves after a message without recipients.
    Recipients one{"joe@example.org"};
    EXPECT_EQ(SmtpSendMessage(slot, "me@example.org", one.first, dir.file("m.dat").c_str(), 0, 0), 0);
    EXPECT_EQ(sink.envelope(3), "me@example.org\njoe@example.org\n");

    EXPECT_EQ(SmtpQuit(slot), 0);
    EXPECT_TRUE(st.log.Has("SMTP spojení s '127.0.0.1' ukončeno."));
    EXPECT_EQ(SlotOf(slot), nullptr);
    // A slot that has been given up is recognised, and both calls answer with a code instead of
    // using it.
    EXPECT_EQ(SmtpQuit(slot), SMTP_NOT_LOGGED_IN);
    EXPECT_EQ(SmtpSendMessage(slot, "me@example.org", one.first, dir.file("m.dat").c_str(), 0, 0), SMTP_NOT_LOGGED_IN);
}

// Sends a message file that is stored enciphered, through a SOCKS proxy. The sink has to receive
// the plain text.
TEST(SmtpAiosmtpd, EncipheredMessageFileThroughDante) {
    Sink sink;
    ASSERT_TRUE(sink.ready());
    Dante dante(FreePort());
    ASSERT_TRUE(dante.ready()) << dante.log();
    ServiceAt service(sink.port());
    StatusScope st;
    zeqtest::TempDir dir("smtp");
    // The first byte is the length, 8, of the text that follows it.
    const uint8_t base[17] = {8, 'K', 'E', 'Y', 'B', 'A', 'S', 'E', '1'};
    SetCipherKeySet0(base, 42);
    SetCipherKeySet1(base, 42);
    std::string body = "Subject: secret\r\n\r\n.hidden line\r\nend\r\n";
    // The file is written with the cipher library itself and closed before sending, so the client
    // reads a complete file.
    int32_t h = OpenCipherFile(1, CipherWriteMode, dir.file("c.dat").c_str(), kCipherOpenCreateTruncWrite);
    ASSERT_GE(h, 0);
    ASSERT_EQ(WriteCipherFile(h, body.data(), static_cast<uint32_t>(body.size())), static_cast<int32_t>(body.size()));
    CloseCipherFile(h);
    ASSERT_NE(ReadFile(dir.file("c.dat")).find("Subject"), 0u);  // not stored in the clear

    ASSERT_EQ(InitSocksUse("127.0.0.1", static_cast<uint16_t>(dante.port()), 0), 1);
    uint16_t slot = 0;
    uint16_t r = SmtpConnect(&slot, "127.0.0.1", st.window(), nullptr, 0);
    // Turned off before the assertion, so that a failed connect can't leave the proxy on for later
    // tests.
    InitSocksUse("", 0, 0);
    ASSERT_EQ(r, 0);
    Recipients one{"joe@example.org"};
    // The 1 after the path marks the file as enciphered; plain files are sent with 0 there.
    EXPECT_EQ(SmtpSendMessage(slot, "me@example.org", one.first, dir.file("c.dat").c_str(), 1, 0), 0);
    EXPECT_EQ(sink.message(1), body);
    EXPECT_EQ(SmtpQuit(slot), 0);
}


std::string Send(const std::string& text) { return "[\"send\"," + Json(text) + "]"; }
const std::string kLine = "[\"line\"]";

// Covers the greeting and the HELO reply, both of which may have several lines. A greeting that
// never reaches its last line must be given up after a limit, not read for ever.
TEST(SmtpConnect, GreetingsAndHelo) {
    struct Case {
        const char* name;
        std::string steps;
        // Here 6 is a greeting with a refusing code, 8 a refused HELO, and 9 a connection that
        // closed or a greeting that was too long or had no end.
        uint16_t result;
        // Compared with the end of the reported texts; an empty list checks none. For a reply of
        // several lines the first one is reported, so "501-bad" is expected and not "501 name".
        std::vector<std::string> lastTexts;
    } cases[] = {
        {"multi-line greeting", "[" + Send("220-first\r\n220-second\r\n220 last\r\n") + "," + kLine + "," +
             Send("250 hi\r\n") + ",[\"quiet\"]]", 0, {"SMTP spojení s '127.0.0.1' zahájeno."}},
        {"not ready", "[" + Send("554 no service\r\n") + ",[\"quiet\"]]", 6,
         {"554 no service", "SMTP služba na počítači '127.0.0.1' není připravena (554)."}},
        {"HELO refused", "[" + Send("220 ok\r\n") + "," + kLine + "," + Send("501-bad\r\n501 name\r\n") + ",[\"quiet\"]]", 8,
         {"501-bad", "SMTP - chyba identifikace (501)."}},
        {"closed after greeting", "[" + Send("220 ok\r\n") + ",[\"close\"]]", 9, {}},
        {"over-long greeting", "[" + Send("220 " + std::string(900, 'x') + "\r\n") + ",[\"quiet\"]]", 9, {}},
        {"greeting cut off", "[" + Send("220-a\r\n220-b\r\n") + ",[\"close\"]]", 9, {}},
        {"greeting never ends", "[[\"repeat\",\"220-more\\r\\n\",5000],[\"quiet\"]]", 9, {}},
    };
    {
        // HELO names "Unknown" until the start-up lookup has found the name.
        StatusScope st;
        // Without the wait the name could change between the HELO command and the comparison with
        // the recorded line.
        zeqtest::Eventually([] { return LocalHostName() != "Unknown"; }, 5000);
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        zeqtest::TempDir dir("smtp");
        ScriptServer srv("script_server.py", {c.steps, dir.file("rec")});
        ASSERT_TRUE(srv.ready());
        ServiceAt service(srv.port());
        StatusScope st;
        uint16_t slot = 0;
        EXPECT_EQ(SmtpConnect(&slot, "127.0.0.1", st.window(), nullptr, 0), c.result);
        // Must be fatal, because the next line steps back from the end by that many entries.
        ASSERT_GE(st.log.texts.size(), c.lastTexts.size());
        std::vector<std::string> tail(st.log.texts.end() - static_cast<long>(c.lastTexts.size()), st.log.texts.end());
        EXPECT_EQ(tail, c.lastTexts);
        if (c.result == 0) {
            EXPECT_EQ(ReadFile(dir.file("rec")), "HELO " + LocalHostName() + "\r\n");
            CloseConnection(slot);
        } else {
            EXPECT_EQ(SlotOf(slot), nullptr);
        }
    }
}

// Lets the server fail at each stage of one message and checks the code, the last text and the
// commands sent.
TEST(SmtpSend, ScriptedReplies) {
    const std::string hello = Send("220 ok\r\n") + "," + kLine + "," + Send("250 hi\r\n");
    struct Case {
        const char* name;
        std::string steps;  // after the greeting and HELO
        // The codes follow the stages: 2 sender refused, 3 no recipient accepted, 4 DATA refused,
        // 5 refused after the text, 6 connection failed. In the recorded cases 3 and 4 an RSET
        // follows, which clears the half-made message so the connection can take another.
        uint16_t result;
        const char* lastText;
        std::string recorded;  // commands after HELO; "" not checked
    } cases[] = {
        {"251 accepted", kLine + "," + Send("250 ok\r\n") + "," + kLine + "," + Send("251 forwarded\r\n") + "," + kLine +
             "," + Send("354 go\r\n") + ",[\"lines_until\",\".\"]," + Send("250 queued\r\n"),
         0, "Zásilka odeslána.", "MAIL FROM: <me@x.org>\r\nRCPT TO: <you@y.org>\r\nDATA\r\n..dot\r\n\r\nz\r\n.\r\n"},
        {"sender refused", kLine + "," + Send("553 not you\r\n"), 2, "553 not you", ""},
        {"DATA refused", kLine + "," + Send("250 ok\r\n") + "," + kLine + "," + Send("250 ok\r\n") + "," + kLine + "," +
             Send("554 no data\r\n") + "," + kLine + "," + Send("250 reset\r\n"), 4, "554 no data",
         "MAIL FROM: <me@x.org>\r\nRCPT TO: <you@y.org>\r\nDATA\r\nRSET\r\n"},
        {"no recipient accepted", kLine + "," + Send("250 ok\r\n") + "," + kLine + "," + Send("450 busy\r\n") + "," +
             kLine + "," + Send("250 reset\r\n"), 3, "450 busy", "MAIL FROM: <me@x.org>\r\nRCPT TO: <you@y.org>\r\nRSET\r\n"},
        {"end refused", kLine + "," + Send("250 ok\r\n") + "," + kLine + "," + Send("250 ok\r\n") + "," + kLine + "," +
             Send("354 go\r\n") + ",[\"lines_until\",\".\"]," + Send("552-too\r\n552 big\r\n"), 5, "552-too", ""},
        {"closed during the data", kLine + "," + Send("250 ok\r\n") + "," + kLine + "," + Send("250 ok\r\n") + "," + kLine +
             "," + Send("354 go\r\n") + ",[\"close\"]", 6, nullptr, ""},
        {"closed at MAIL FROM", "[\"close\"]", 6, "WSASocketError: Winsock chyba WSAECONNRESET: Spojení resetováno", ""},
        {"over-long reply", kLine + "," + Send("250 " + std::string(800, 'r') + "\r\n"), 6,
         "WSASocketError: Winsock chyba WSAEMSGSIZE", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        zeqtest::TempDir dir("smtp");
        ScriptServer srv("script_server.py", {"[" + hello + "," + c.steps + ",[\"quiet\"]]", dir.file("rec")});
        ASSERT_TRUE(srv.ready());
        ServiceAt service(srv.port());
        StatusScope st;
        // The first line starts with a dot, so the recorded data must show it doubled as "..dot".
        // The file ends with CRLF, so no extra line may appear before the closing dot.
        WriteFile(dir.file("m.dat"), ".dot\r\n\r\nz\r\n");
        uint16_t slot = 0;
        ASSERT_EQ(SmtpConnect(&slot, "127.0.0.1", st.window(), nullptr, 0), 0);
        Recipients one{"you@y.org"};
        EXPECT_EQ(SmtpSendMessage(slot, "me@x.org", one.first, dir.file("m.dat").c_str(), 0, 0), c.result);
        if (c.lastText) {
            EXPECT_EQ(st.log.texts.back(), c.lastText);
        }
        // Connection failures end with a socket error text, even where the case gives no exact
        // wording.
        if (c.result == 6) {
            EXPECT_EQ(st.log.texts.back().rfind("WSASocketError: ", 0), 0u);
        }
        if (!c.recorded.empty()) {
            std::string rec = ReadFile(dir.file("rec"));
            // Cuts off the first recorded line, HELO, because it holds the name of the machine.
            EXPECT_EQ(rec.substr(rec.find("\r\n") + 2), c.recorded);
        }
        CloseConnection(slot);
    }
}

// Addresses end up inside command lines, so a line break in one would begin a command of its own.
// Such a sender stops the message, while such a recipient is only left out.
TEST(SmtpSend, LongLinesAndLineBreaksInAddresses) {
    zeqtest::TempDir dir("smtp");
    std::string longLine(5000, 'w');
    std::string steps = "[" + Send("220 ok\r\n") + "," + kLine + "," + Send("250 hi\r\n") + "," + kLine + "," +
                        Send("250 ok\r\n") + "," + kLine + "," + Send("250 ok\r\n") + "," + kLine + "," +
                        Send("354 go\r\n") + ",[\"lines_until\",\".\"]," + Send("250 ok\r\n") + ",[\"quiet\"]]";
    ScriptServer srv("script_server.py", {steps, dir.file("rec")});
    ASSERT_TRUE(srv.ready());
    ServiceAt service(srv.port());
    StatusScope st;
    // The line has 5001 characters, and its dot must be doubled once at the start. If the client
    // reads it in parts, a later part must not be treated as a new line.
    WriteFile(dir.file("m.dat"), "." + longLine + "\r\nend\r\n");
    uint16_t slot = 0;
    ASSERT_EQ(SmtpConnect(&slot, "127.0.0.1", st.window(), nullptr, 0), 0);
    // The list may be null here, as the sender is refused before any recipient is needed.
    EXPECT_EQ(SmtpSendMessage(slot, "me@x.org\r\nRCPT TO: <evil@z.org>", nullptr, dir.file("m.dat").c_str(), 0, 0),
              SMTP_SENDER_REFUSED);
    Recipients list{"bad@y.org>\r\nRCPT TO: <evil@z.org", "you@y.org"};
    EXPECT_EQ(SmtpSendMessage(slot, "me@x.org", list.first, dir.file("m.dat").c_str(), 0, 0), 0);
    std::string rec = ReadFile(dir.file("rec"));
    // The record shows that the refused sender sent nothing: the first MAIL FROM after HELO
    // belongs to the second call, which also takes the script's first "250 ok".
    EXPECT_EQ(rec.substr(rec.find("\r\n") + 2),
              "MAIL FROM: <me@x.org>\r\nRCPT TO: <you@y.org>\r\nDATA\r\n.." + longLine + "\r\nend\r\n.\r\n");
    EXPECT_EQ(rec.find("evil"), std::string::npos);
    CloseConnection(slot);
}

// The servers run as an account of their own; a temporary folder that only
// the caller may enter must not keep them from their folders.
TEST(SmtpAiosmtpd, PassesWithAPrivateTemporaryFolder) {
    // The part after the minus sign keeps this test from starting itself again.
    PrivateTmpRun run = RunWithPrivateTmp("SmtpAiosmtpd.*-SmtpAiosmtpd.PassesWithAPrivateTemporaryFolder");
    EXPECT_EQ(run.result.status, 0) << run.result.out;
    // The number of other SmtpAiosmtpd tests, which must be kept in step with them; it shows that
    // the filter really ran them.
    EXPECT_EQ(run.passed, 2) << run.result.out;
}

}  // namespace
