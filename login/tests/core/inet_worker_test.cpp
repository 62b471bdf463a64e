// The Internet-mail worker with the real Internet mail library, loaded by
// name, against dovecot's POP3 server on loopback, directly and through
// Dante (SOCKS 4): the count and size of the box reach the main window, a
// failure asks whether to try again (the box shown by the GUI thread while
// the worker waits), a second start is refused, a fetch takes the box into
// the user's mailbox.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QThread>
#include <thread>

#include "inet/tests/net/peers.h"
#include "login/core/inet_worker.h"
#include "login/core/settings.h"
#include "login/core/utilities.h"
#include "login/core/window_messages.h"
#include "login/tests/core/gate_support.h"
#include "tests/officebuilder/mailbox_reader.h"
#include "tests/officebuilder/office_config_builder.h"

namespace {

using namespace zeqlogin;
using namespace zeqlogintest;

const std::string kTwoMessages =
    "From a@example.org Thu Jan  1 00:00:00 2026\n"
    "Subject: one\n\nHello\n.dot first\n\n"
    "From b@example.org Thu Jan  1 00:00:01 2026\n"
    "Subject: two\n\nline\n";

// One dovecot for the program: the library takes its POP3 port once, when
// it starts.
inettest::Dovecot& Server() {
    static std::unique_ptr<inettest::Dovecot> server = [] {
        auto d = std::make_unique<inettest::Dovecot>(
            std::vector<inettest::PopUser>{{"tester", "s3cret", kTwoMessages}, {"fetcher", "f3tch", kTwoMessages}});
        setenv("ZEQ_POP3_SERVICE", std::to_string(d->port()).c_str(), 1);
        return d;
    }();
    return *server;
}

// The box's count and size as the server itself reports them (STAT).
std::pair<uint32_t, uint32_t> Stat(const std::string& user, const std::string& password) {
    int s = inettest::ConnectToLoopback(Server().port());
    if (s < 0) return {0, 0};
    auto line = [&] {
        std::string l;
        char c;
        while (read(s, &c, 1) == 1 && c != '\n') l += c;
        return l;
    };
    auto say = [&](const std::string& t) {
        std::string w = t + "\r\n";
        (void)!write(s, w.data(), w.size());
        return line();
    };
    line();
    say("USER " + user);
    say("PASS " + password);
    std::string stat = say("STAT");
    say("QUIT");
    close(s);
    unsigned long count = 0, size = 0;
    std::sscanf(stat.c_str(), "+OK %lu %lu", &count, &size);
    return {static_cast<uint32_t>(count), static_cast<uint32_t>(size)};
}

class InetWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        zeqlogintest::GateApp();
        ASSERT_TRUE(Server().ready());
        unsetenv("ZEQ_INET_LIBRARY");
        zeqlogintest::OpenPrivateProfile(dir_);
        SharedState& s = Shared();
        s.pop3Server = "127.0.0.1";
        s.pop3User = "tester";
        s.pop3Password = "s3cret";
        s.smtpServer = "127.0.0.1";
        s.socksHost.clear();
        s.socksPort = 0;
        s.userHexId = "0000001A";
        s.rmProfile = false;
        s.inetRunning = false;
        ClearDiagLog();
    }
    void TearDown() override {
        WaitInetWorker(60000);
        zeqlogintest::CloseProfile();
    }
    // Starts the worker and waits for its end; the UM_INETDONE it sent.
    MainStandIn::Message RunWorker(uint8_t flags) {
        EXPECT_TRUE(ExecMZeqInet(0, flags));
        EXPECT_TRUE(WaitUntil([&] { return !main_.Got(UM_INETDONE).empty(); }, 60000));
        EXPECT_FALSE(InetIsRunning());
        auto done = main_.Got(UM_INETDONE);
        return done.empty() ? MainStandIn::Message{0, 0, 0, {}} : done.back();
    }
    zeqtest::TempDir dir_{"zeq-inetworker"};
    MainStandIn main_;
};

TEST(InetTexts, TheErrorTextsOfBothColumns) {
    struct Case {
        uint32_t code;
        const char* pop3;
        const char* smtp;
    };
    const Case cases[] = {
        {1, "Chybná cesta ke konfiguračním souborům MailZeq", "Chybná cesta ke konfiguračním souborům MailZeq"},
        {4, "Chyba pri zjištění počtu zásilek", "Chyba pri zjištění počtu zásilek"},
        {9, "nedefinovaná chyba", "nedefinovaná chyba"},
        {13, "Port služby POP3 nenalezen", "Port služby SMTP nenalezen"},
        {15, "Spojení se nezdařilo", "Spojení se nezdařilo"},
        {16, "POP3 server není připraven", "SMTP služba na mailservru není připravena"},
        {17, "Chyba při přihlášení", "nedefinovaná chyba"},
        {18, "nedefinovaná chyba", "SMTP - chyba identifikace (chyba při HELO)"},
        {19, "Spojení přerušeno", "Spojení přerušeno"},
        {20, "nedefinovaná chyba", "nedefinovaná chyba"},
        {21, "POP3 server zřejmě nepodporuje APOP", "nedefinovaná chyba"},
        {116, "nedefinovaná chyba", "nedefinovaná chyba"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InetErrorText(c.code, true), U(c.pop3)) << c.code;
        EXPECT_EQ(InetErrorText(c.code, false), U(c.smtp)) << c.code;
    }
}

TEST_F(InetWorkerTest, TheRetryQuestionAskedFromAWorkerIsShownByTheGuiThread) {
    ScriptedDialogs dialogs({"No", "Yes", "Cancel"});
    std::atomic<int> answers{0};
    std::vector<bool> got(3);
    std::thread worker([&] {
        got[0] = AskInetRetry(13, false);
        got[1] = AskInetRetry(17, true);
        got[2] = AskInetRetry(5, true);
        answers = 3;
    });
    EXPECT_TRUE(WaitUntil([&] { return answers == 3; }));
    worker.join();
    EXPECT_EQ(got, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(dialogs.Boxes(), (QStringList{U("box|Chyba POP3/SMTP|Port služby SMTP nenalezen\\r\\rZkusit znovu?|No"),
                                            U("box|Chyba POP3/SMTP|Chyba při přihlášení\\r\\rZkusit znovu?|Yes"),
                                            U("box|Chyba POP3/SMTP|Spojení přerušeno\\r\\rZkusit znovu?|Cancel")}));
}

TEST_F(InetWorkerTest, APeriodicCheckCountsTheBoxAndASecondStartIsRefused) {
    ScriptedDialogs dialogs;
    const auto expected = Stat("tester", "s3cret");
    ASSERT_EQ(expected.first, 2u);
    ASSERT_TRUE(ExecMZeqInet(0, INET_CHECK));
    EXPECT_TRUE(InetIsRunning());
    EXPECT_FALSE(ExecMZeqInet(0, INET_CHECK));  // a second click while it runs
    ASSERT_TRUE(WaitUntil([&] { return !main_.Got(UM_INETDONE).empty(); }, 60000));
    auto done = main_.Got(UM_INETDONE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].wparam, 2u);
    EXPECT_EQ(static_cast<uint32_t>(done[0].lparam), expected.second);
    EXPECT_EQ(InetMessageCount(), 2u);
    EXPECT_EQ(InetMessageSize(), expected.second);
    EXPECT_FALSE(InetIsRunning());
    EXPECT_TRUE(dialogs.Boxes().isEmpty()) << dialogs.Boxes().join("\n").toStdString();
    // The library's progress came to the main window while the worker ran,
    // and the worker cleared the progress text at its end.
    EXPECT_FALSE(main_.Got(UM_INETSTATUS).empty());
    auto texts = main_.Texts(UM_PROGRESS);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "");
    // Only counted: the box is as it was.
    EXPECT_EQ(Stat("tester", "s3cret").first, 2u);
    // The diagnostic log has the steps but never the password.
    const QString log = DiagLog().join("\n");
    EXPECT_TRUE(log.contains("InetExecute..."));
    EXPECT_TRUE(log.contains("4:tester"));
    EXPECT_TRUE(log.contains("...InetExecute."));
    EXPECT_FALSE(log.contains("s3cret"));
}

TEST_F(InetWorkerTest, AWrongPasswordAsksWhetherToTryAgain) {
    ScriptedDialogs dialogs({"Yes", "No"});
    Shared().pop3Password = "wrong";
    MainStandIn::Message done = RunWorker(INET_CHECK);
    EXPECT_EQ(done.wparam, 0u);
    EXPECT_EQ(done.lparam, 0);
    const QString box = U("box|Chyba POP3/SMTP|Chyba při přihlášení\\r\\rZkusit znovu?|");
    EXPECT_EQ(dialogs.Boxes(), (QStringList{box + "Yes", box + "No"}));
}

TEST_F(InetWorkerTest, TheCountGoesThroughSocks4) {
    ScriptedDialogs dialogs({"No"});
    inettest::Dante dante(1);
    ASSERT_TRUE(dante.ready());
    Shared().socksHost = "127.0.0.1";
    Shared().socksPort = static_cast<uint16_t>(dante.port());
    const auto expected = Stat("tester", "s3cret");
    MainStandIn::Message done = RunWorker(INET_CHECK);
    EXPECT_EQ(done.wparam, 2u);
    EXPECT_EQ(static_cast<uint32_t>(done.lparam), expected.second);
    EXPECT_TRUE(dialogs.Boxes().isEmpty()) << dialogs.Boxes().join("\n").toStdString();

    // A SOCKS server that refuses the POP3 server's port: the connection
    // fails (the check goes through it), and the question comes.
    inettest::Dante refusing(Server().port());
    ASSERT_TRUE(refusing.ready());
    Shared().socksPort = static_cast<uint16_t>(refusing.port());
    main_.Clear();
    done = RunWorker(INET_CHECK);
    EXPECT_EQ(done.wparam, 0u);
    ASSERT_EQ(dialogs.Boxes().size(), 1);
    EXPECT_EQ(dialogs.Boxes()[0], U("box|Chyba POP3/SMTP|Spojení se nezdařilo\\r\\rZkusit znovu?|No"));
}

TEST_F(InetWorkerTest, ThePickUpFetchesTheBoxIntoTheMailbox) {
    ScriptedDialogs dialogs;
    zeqtest::OfficeConfigOptions o;
    o.users = {{0x1a, 0x0105}};
    zeqtest::ConfiguredOffice office(dir_, o);
    Shared().SetEmiDir(QString::fromStdString(office.home()));
    Shared().pop3User = "fetcher";
    Shared().pop3Password = "f3tch";
    // The pick-up fetches although a periodic check would only count, and never sends.
    zeqtest::WriteText(dir_.file("win/MAILZEQ0.INI"), "[POP3]\nReceiveOnScan=0\nSendOnScan=1\n");
    ASSERT_EQ(Stat("fetcher", "f3tch").first, 2u);
    RunWorker(INET_FETCH);
    EXPECT_TRUE(dialogs.Boxes().isEmpty()) << dialogs.Boxes().join("\n").toStdString();
    EXPECT_EQ(Stat("fetcher", "f3tch").first, 0u);  // DeleteReceived by default
    int messages = 0;
    for (const std::string& f : zeqtest::FilesIn(office.tree().Mailbox(0x1A)))
        if (f.size() == 10 && f.substr(8) == ".d") ++messages;
    EXPECT_EQ(messages, 2);
}

TEST_F(InetWorkerTest, AMissingLibraryShowsItsBoxAndEndsTheCheckWithNothing) {
    ScriptedDialogs dialogs;
    setenv("ZEQ_INET_LIBRARY", dir_.file("none.so").c_str(), 1);
    EXPECT_FALSE(ExecMZeqInet(0, INET_CHECK));
    unsetenv("ZEQ_INET_LIBRARY");
    EXPECT_FALSE(InetIsRunning());
    auto done = main_.Got(UM_INETDONE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].wparam, 0u);
    EXPECT_EQ(done[0].lparam, 0);
    EXPECT_EQ(dialogs.Boxes(), QStringList{U("box|Chyba|Knihovna \"MZEQINET\" (nebo některá její část) nebyla nalezena!|OK")});
}

}  // namespace
