// The gateway window against a stand-in of the gateway library whose
// status record, queue and end the test decides: the status shown, the
// progress sent to the main window, the speed-up, the buttons, the log
// hand-over, a double start, the end with its exit-code box, and a window
// under Xvfb caught in a screenshot.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QElapsedTimer>
#include <QTimer>
#include <cstring>
#include <fstream>
#include <thread>

#include "gateway/main/status_record.h"
#include "login/core/gateway_thread.h"
#include "login/core/gateway_window.h"
#include "login/core/settings.h"
#include "login/core/utilities.h"
#include "login/core/window_messages.h"
#include "login/tests/core/gate_support.h"
#include "platform/dos_path.h"

// Passed to posix_spawn in the screenshot test, so that Xvfb starts with this process's
// environment.
extern char** environ;

namespace {

using namespace zeqlogin;
using namespace zeqlogintest;

// Fake opens this path itself and SetUp names it in ZEQ_GATEWAY_LIBRARY. Both must be the same
// file: the dynamic loader then gives the test and the window one loaded object, and what the test
// sets is what the window reads.
std::string FakePath() { return std::string(ZEQ_BINARY_DIR) + "/login/libfake_gzeqrm95.so"; }

// The stand-in's controls, bound from the same file the window loads.
struct Fake {
    // Stays null when dlopen fails, and the function pointers below stay null with it. SetUp
    // checks it before the first call through them.
    void* handle = nullptr;
    void (*reset)() = nullptr;
    void (*setStatus)(const void*) = nullptr;
    void (*setQueue)(const char*, const char*) = nullptr;
    void (*end)(int) = nullptr;
    int (*running)() = nullptr;
    int (*count)(int) = nullptr;
    void (*log)(const char*) = nullptr;
    int (*args)(char*, int) = nullptr;
    void (*speedUpEx)(char*, int, char*) = nullptr;
    // Indexes for count(); the order has to agree with the numbering FakeCount uses in the
    // library. RUNS counts gateway lives, the others count calls of one command each.
    enum { EXIT = 0, REREAD, SPEEDUP, SPEEDUPEX, BREAK, RECEIVE, OFF, ON, RUNS };

    Fake() {
        // The window unloads the library when its gateway ends, while the pointers bound here are
        // used by later tests; RTLD_NODELETE keeps the code and its counters in memory whatever is
        // closed. RTLD_NOW makes an unresolved symbol show up here as a null handle instead of at
        // some later call.
        handle = dlopen(FakePath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle) return;
        reset = reinterpret_cast<void (*)()>(dlsym(handle, "FakeReset"));
        setStatus = reinterpret_cast<void (*)(const void*)>(dlsym(handle, "FakeSetStatus"));
        setQueue = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(handle, "FakeSetQueue"));
        end = reinterpret_cast<void (*)(int)>(dlsym(handle, "FakeEnd"));
        running = reinterpret_cast<int (*)()>(dlsym(handle, "FakeRunning"));
        count = reinterpret_cast<int (*)(int)>(dlsym(handle, "FakeCount"));
        log = reinterpret_cast<void (*)(const char*)>(dlsym(handle, "FakeLog"));
        args = reinterpret_cast<int (*)(char*, int)>(dlsym(handle, "FakeArgs"));
        speedUpEx = reinterpret_cast<void (*)(char*, int, char*)>(dlsym(handle, "FakeSpeedUpEx"));
    }
    // The record goes over by address, often that of a temporary, which lives only until the call
    // returns.
    void Status(const StatusRecord& r) { setStatus(&r); }
};

Fake& F() {
    static Fake f;
    return f;
}

StatusRecord Record(uint8_t state, uint32_t kind = 2, const char* mailbox = "", const char* office = "",
                    const char* file = "", uint32_t progress = 0, uint32_t total = 0) {
    // The zeroed record supplies the terminating NUL for the strncpy calls below, which copy at
    // most size - 1 characters and so cut longer text. ConsignmentId, Seconds and FaxBytes stay 0
    // unless a test sets them afterwards.
    StatusRecord r{};
    r.State = state;
    r.Kind = kind;
    std::strncpy(r.Mailbox, mailbox, sizeof r.Mailbox - 1);
    std::strncpy(r.Office, office, sizeof r.Office - 1);
    std::strncpy(r.FileName, file, sizeof r.FileName - 1);
    r.Progress = progress;
    r.Total = total;
    return r;
}

class GatewayWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        zeqlogintest::GateApp();
        // Has to come before reset(), which would otherwise be a call through a null pointer. A
        // fatal failure in SetUp also keeps the test body from running.
        ASSERT_NE(F().handle, nullptr) << dlerror();
        F().reset();
        setenv("ZEQ_KALVEX32_STATE", dir_.file("k32").c_str(), 1);
        setenv("ZEQ_GATEWAY_LIBRARY", FakePath().c_str(), 1);
        zeqtest::Run({"mkdir", "-p", dir_.file("k32"), dir_.file("office")});
        zeqlogintest::OpenPrivateProfile(dir_);
        SharedState& s = Shared();
        // The office folder is given in DOS form, as the gateway's "/emi:" argument carries it.
        s.SetEmiDir(QString::fromStdString(plat::ToDosPath(dir_.file("office"))));
        s.mailType = MAIL_RM;
        s.internetOnly = false;
        s.gatewayRunning = false;
        ClearDiagLog();
    }
    void TearDown() override {
        // A test that failed half-way may leave the window open. It has to be gone before the
        // profile is closed and the library's variable is removed.
        if (GatewayWindow()) {
            F().end(0);
            WaitUntil([] { return GatewayWindow() == nullptr; });
        }
        // The handlers set by tests refer to local counters of the test, so none may stay for the
        // next one.
        SetGatewayEndedHandler({});
        zeqlogintest::CloseProfile();
        unsetenv("ZEQ_GATEWAY_LIBRARY");
    }
    void Office(const std::string& name, const std::string& text) { zeqtest::WriteText(dir_.file("office/" + name), text); }
    void Profile(const std::string& text) { zeqtest::WriteText(dir_.file("win/MAILZEQ0.INI"), text); }
    void ShowTransferAndSaveScreen(const char* out);
    TRMGateDlg* Start(uint8_t mode = 1) {
        EXPECT_TRUE(ExecGZEQRM95(0, mode));
        EXPECT_TRUE(WaitUntil([] { return F().running() == 1; }));
        return GatewayWindow();
    }
    // Ends the stand-in's gateway life with a code and waits for the window to go.
    void EndWith(int code) {
        // Window and running flag are both waited for, so a caller can check boxes, exit code and
        // log straight after. A failed ASSERT here leaves only this helper, not the test that
        // called it.
        F().end(code);
        ASSERT_TRUE(WaitUntil([] { return GatewayWindow() == nullptr && !GatewayIsRunning(); }));
    }

    zeqtest::TempDir dir_{"zeq-gatewin"};
    // Takes the messages meant for the main window; tests read them back with Got and Texts and
    // use Clear to look at a single refresh.
    MainStandIn main_;
};

TEST(GatewayTexts, StatusAndExitCodeTexts) {
    struct Case {
        uint8_t state;
        uint32_t kind;
        const char* office;
        const char* file;
        uint32_t progress;
        const char* text;
    };
    // In state 9 the kind decides where the number is taken from: kinds 1, 4 and 0x100 use the
    // office field, kind 2 the file field, so BRNO with "555" dials 555. State 38 takes the
    // progress field as its ring count. States 39, 98 and 255 give an empty text.
    const Case cases[] = {
        {0, 2, "", "", 0, "..."},
        {2, 2, "", "", 0, "posílám data"},
        {9, 1, "123456", "x.zas", 0, "vytáčím číslo 123456"},
        {9, 4, "777", "x.zas", 0, "vytáčím číslo 777"},
        {9, 0x100, "603", "x.zas", 0, "vytáčím číslo 603"},
        {9, 2, "BRNO", "555", 0, "vytáčím číslo 555"},
        {37, 2, "", "", 0, "čtení fronty"},
        {38, 2, "", "", 3, "zvoní (3 krát)"},
        {99, 2, "", "", 0, "čekám na odeslání"},
        {39, 2, "", "", 0, ""},
        {98, 2, "", "", 0, ""},
        {255, 2, "", "", 0, ""},
    };
    // The state is printed as an int because a uint8_t would come out as a character.
    for (const Case& c : cases)
        EXPECT_EQ(GatewayStatusText(c.state, c.kind, c.office, c.file, c.progress), U(c.text)) << int(c.state);
    // Code 0 has no text, and a clean end shows no box. Codes 3 and 255 share the text for an
    // undefined error. The "Portavel: " in front and the "!" behind are not part of these texts;
    // they are added for the box.
    const std::pair<int, const char*> exits[] = {
        {0, ""},
        {2, "chyba čtení konfiguračních souborů MailZeq (MZEQ.EMI/MZEQ.EMY)"},
        {3, "nedefinovaná chyba"},
        {5, "nedostatek paměti"},
        {77, "chyba čtení inicializačního souboru MSZEQ.INI"},
        {200, "chyba inicializace portu"},
        {201, "chyba inicializace TCP/IP"},
        {202, "chyba inicializace modemu"},
        {255, "nedefinovaná chyba"},
    };
    for (const auto& [code, text] : exits) EXPECT_EQ(GatewayExitText(code), U(text)) << code;
}

TEST_F(GatewayWindowTest, TheRequestQueuedAtTheHomeOfficeFollowsTheModeAndTheProfile) {
    struct Case {
        const char* profile;
        uint8_t mailType;
        uint8_t mode;
        uint16_t flags;
    };
    // The flags are a sum of bits: 1 asks for the list, 64 for receiving. With an empty profile a
    // scan only lists and a start by hand does both; the last two rows turn these defaults round.
    // With ReceiveAll=1 the 64 is missing, and the sum is 1 + 2 + 256 + 32 + 1024 = 1315.
    const Case cases[] = {
        {"", MAIL_RM, 0, 1},                    // a scan: the message list only
        {"", MAIL_RM, 1, 1 + 64},               // by hand: list and receive
        {"", MAIL_RMV, 1, 1 + 64 + 128},        // RMV deletes what it received
        {"", MAIL_RM, 2, 1 + 64},               // pick up mail
        {"", MAIL_RM, 4, 0},                    // neither: no request
        {"[RM]\nReceiveAll=1\nDeleteReceived=1\nNotifyLetter=1\nUserLists=1\n", MAIL_RM, 1, 1 + 2 + 256 + 0x20 + 0x400},
        {"[RM]\nMsgListOnScan=0\nReceiveOnScan=1\n", MAIL_RM, 0, 64},
        {"[RM]\nMsgList=0\nReceive=0\n", MAIL_RM, 1, 0},
    };
    for (const Case& c : cases) {
        // The profile is rewritten for each row while it stays open, so GatewayRequestFlags has to
        // see the new text at each call.
        Profile(c.profile);
        Shared().mailType = c.mailType;
        EXPECT_EQ(GatewayRequestFlags(c.mode), c.flags) << c.profile << " mode " << int(c.mode);
    }
    // UserLists marks that the lists come.
    Profile("[RM]\nUserLists=1\n");
    QueueGbatRequest(1);
    // Read with false as the default, so the check passes only if QueueGbatRequest has written the
    // mark.
    EXPECT_TRUE(Shared().profileIni->ReadBool("RM", "scPrenestSeznamy", false));
}

TEST_F(GatewayWindowTest, TheArgumentVectorFollowsTheSettings) {
    const QString emi = Shared().emiDir;
    zeqtest::Run({"mkdir", "-p", dir_.file("lan"), dir_.file("nolan")});
    // This file is the only difference between the two folders; a LAN folder without it gets no
    // "/l:" argument below.
    zeqtest::WriteText(dir_.file("lan/mzeq.emi"), "x");
    const QString lan = QString::fromStdString(plat::ToDosPath(dir_.file("lan")));
    const QString nolan = QString::fromStdString(plat::ToDosPath(dir_.file("nolan")));
    struct Case {
        std::string ini, profile;
        QStringList args;
    };
    // The empty first argument stands where a program name would. "/s" comes from SubMode=gaVoice
    // alone, not from gaFax+gaVoice, and SingleMod in the profile goes before it either way: 0
    // takes "/s" away, 1 adds it without any SubMode. "/l:" needs both gaLAN=1 and a folder
    // holding mzeq.emi.
    const std::vector<Case> cases = {
        {"", "", {"", "/emi:" + emi}},
        {"[gzeqpc1]\nSubMode=gaVoice\n", "", {"", "/emi:" + emi, "/s"}},
        {"[gzeqpc1]\nSubMode=gaFax+gaVoice\n", "", {"", "/emi:" + emi}},
        {"[gzeqpc1]\nSubMode=gaVoice\n", "[MAILSERVER]\nSingleMod=0\n", {"", "/emi:" + emi}},
        {"", "[MAILSERVER]\nSingleMod=1\n", {"", "/emi:" + emi, "/s"}},
        {"", "[RM]\ngaLAN=1\nLANDirectory=" + lan.toStdString() + "\n", {"", "/emi:" + emi, "/l:" + lan}},
        {"", "[RM]\ngaLAN=1\nLANDirectory=" + nolan.toStdString() + "\n", {"", "/emi:" + emi}},
        {"", "[RM]\ngaLAN=0\nLANDirectory=" + lan.toStdString() + "\n", {"", "/emi:" + emi}},
    };
    for (const Case& c : cases) {
        Office("MSZEQ.INI", c.ini);
        Profile(c.profile);
        EXPECT_EQ(GatewayArguments(), c.args) << c.ini << c.profile;
    }
    // "/emi:" and the folder are cut to 84 characters.
    Shared().emiDir = "C:\\" + QString(90, 'A');
    // Uncut it would be 5 + 3 + 90 = 98 characters, so 76 of the 90 letters are left.
    EXPECT_EQ(GatewayArguments().at(1).size(), 84);
}

TEST_F(GatewayWindowTest, TheStatusRecordIsShownAndSentToTheMainWindow) {
    // Rings=0 means that calls are answered by hand. Without it the ringing state further down
    // would not make "Přijmout" bold.
    Office("MSZEQ.INI", "[gzeqpc1]\nRings=0\n");
    TRMGateDlg* w = Start();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle(), U("MailZeq Portavel"));
    EXPECT_TRUE(w->PollActive());

    // The values are picked to be told apart on the window: 300 of 600 gives 50 percent, 0xABCD
    // shows as eight upper-case digits, and 75 seconds as 01:15.
    StatusRecord r = Record(2, 2, "0000001A", "BRNO", "c:\\mzeq\\out\\0000abcd.zas", 300, 600);
    r.ConsignmentId = 0xABCD;
    r.Seconds = 75;
    F().Status(r);
    // Drops the messages sent since the start, so that those found below come from this one
    // refresh. The test calls ZobrazStatus itself instead of waiting for the window's polling.
    main_.Clear();
    w->ZobrazStatus();
    EXPECT_EQ(w->StatusLabel()->text(), U("posílám data"));
    EXPECT_EQ(w->IdLabel()->text(), "0000ABCD");
    EXPECT_EQ(w->TimeLabel()->text(), "01:15");
    EXPECT_EQ(w->Pages()->currentIndex(), 1);
    EXPECT_EQ(w->MailboxLabel()->text(), "0000001A");
    EXPECT_EQ(w->OfficeLabel()->text(), "BRNO");
    // The label shows the path in upper case, while the text for the main window keeps the case of
    // the record.
    EXPECT_TRUE(w->FileLabel()->text().startsWith("C:"));
    EXPECT_EQ(w->Gauge()->maximum(), 600);
    EXPECT_EQ(w->Gauge()->value(), 300);
    auto texts = main_.Texts(UM_PROGRESS);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Portavel: posílám data - soubor: c:\\mzeq\\out\\0000abcd.zas");
    auto progress = main_.Got(UM_PROGRESS);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().wparam, 0u);
    EXPECT_EQ(progress.back().lparam, 50);
    // The tip is limited to 63 characters. This text has 57, so it arrives whole here.
    EXPECT_EQ(w->TrayTip(), U("Portavel: posílám data - soubor: c:\\mzeq\\out\\0000abcd.zas").left(63));

    // Fax reception shows the byte counts instead of the gauge.
    r = Record(35, 1, "", "pop3pop3", "", 4096, 0);
    // Progress holds the bytes so far and FaxBytes the size they are shown against; Total is 0, so
    // there is nothing for the gauge to measure.
    r.FaxBytes = 20000;
    F().Status(r);
    // A marker text: the office name of this record is no number, so the refresh must leave the
    // label alone, and any write to it would show.
    w->FaxLabel()->setText("kept");
    w->ZobrazStatus();
    EXPECT_TRUE(w->Gauge()->isHidden());
    EXPECT_EQ(w->FaxBytesLabel()->text(), U("4096 / 20000 bytů"));
    EXPECT_EQ(w->Pages()->currentIndex(), 2);
    EXPECT_EQ(w->FaxLabel()->text(), "kept");  // "POP3POP3" is no number
    // Seconds and ConsignmentId are 0 in this record: a time of 0 shows as dashes and an id of 0
    // as an empty label.
    EXPECT_EQ(w->TimeLabel()->text(), "- - -");
    EXPECT_TRUE(w->IdLabel()->text().isEmpty());

    // Ringing while the calls are answered by hand makes "Přijmout" bold.
    F().Status(Record(38, 2, "", "", "", 2, 0));
    w->ZobrazStatus();
    EXPECT_EQ(w->StatusLabel()->text(), U("zvoní (2 krát)"));
    EXPECT_TRUE(w->Button(U("&Přijmout"))->font().bold());
    // Kind 0x100 selects page 5 and takes the number from the office field. The file name "keep"
    // is there to show that state 9 does not put it on the file label.
    F().Status(Record(9, 0x100, "", "603123456", "keep", 0, 0));
    w->ZobrazStatus();
    EXPECT_FALSE(w->Button(U("&Přijmout"))->font().bold());
    EXPECT_EQ(w->Pages()->currentIndex(), 5);
    EXPECT_EQ(w->SmsLabel()->text(), "603123456");
    EXPECT_EQ(w->StatusLabel()->text(), U("vytáčím číslo 603123456"));
    EXPECT_EQ(w->FileLabel()->text(), "");  // state 9 leaves the file of state 38 (none)
    F().Status(Record(0, 2));
    w->ZobrazStatus();
    EXPECT_EQ(w->Pages()->currentIndex(), 0);  // no mailbox, no office
    // Large totals: the percentage in 64 bits.
    F().Status(Record(16, 2, "", "BRNO", "f", 3000000000u, 4000000000u));
    main_.Clear();
    w->ZobrazStatus();
    ASSERT_FALSE(main_.Got(UM_PROGRESS).empty());
    // 3000000000 * 100 does not fit in 32 bits: the product would wrap to 3647256576 and the
    // percentage come out as 0 instead of 75.
    EXPECT_EQ(main_.Got(UM_PROGRESS).back().lparam, 75);
    // A QProgressBar counts in int and cannot hold 4000000000, so the window has to scale both
    // numbers down. Only their ratio of 3 to 4 is checked, in 64 bits so that the check itself
    // does not overflow.
    EXPECT_EQ(w->Gauge()->value() * 4LL / 3, w->Gauge()->maximum());
}

TEST_F(GatewayWindowTest, ATransferFollowedByIdleMakesTheMainWindowRecountAndACleanEndShowsNoBox) {
    ScriptedDialogs dialogs;
    int ended = 0;
    SetGatewayEndedHandler([&] { ++ended; });
    TRMGateDlg* w = Start();
    ASSERT_NE(w, nullptr);
    // State 2 marks that something was sent, and the mark stays through the repeated state. The
    // first idle state after it sends the one UM_UPDATERM and clears the mark; the second idle
    // state finds no mark and sends nothing.
    for (uint8_t state : {37, 2, 2, 0, 0}) {
        F().Status(Record(state, 2, "", "BRNO", "a.zas", 1, 2));
        w->ZobrazStatus();
        if (state == 2) {
            EXPECT_TRUE(w->Sent());
        }
    }
    EXPECT_FALSE(w->Sent());
    EXPECT_EQ(main_.Got(UM_UPDATERM).size(), 1u);
    // Mail came, then the gateway ends by itself before the next idle state.
    F().Status(Record(16, 2, "", "BRNO", "b.zas", 1, 2));
    // State 16 sets the mark for moved mail, and no idle state follows to use it up. The recount
    // must then come from the end of the gateway, which makes the second UM_UPDATERM.
    w->ZobrazStatus();
    EXPECT_TRUE(w->MailMoved());
    EndWith(0);
    EXPECT_TRUE(WaitUntil([&] { return main_.Got(UM_UPDATERM).size() == 2; }));
    EXPECT_TRUE(dialogs.Boxes().isEmpty()) << dialogs.Boxes().join("\n").toStdString();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(GatewayExitCode(), 0);
    EXPECT_FALSE(GatewayLoaded());
    // The window's end clears the progress text of the main window.
    auto texts = main_.Texts(UM_PROGRESS);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "");
    const QStringList log = DiagLog();
    EXPECT_TRUE(log.contains("...gzeqrm95"));
    EXPECT_TRUE(log.contains("ThreadDone..."));
    EXPECT_TRUE(log.contains("FormDestroy..."));
}

TEST_F(GatewayWindowTest, AnExitCodeIsShownAfterTheWindowHasGone) {
    auto witness = std::make_unique<BoxWitness>();
    // The dialog service takes ownership of the witness. This plain pointer is good only until the
    // service is replaced at the end of the test.
    BoxWitness* boxes = witness.get();
    SetDialogService(std::move(witness));
    ASSERT_NE(Start(), nullptr);
    EndWith(3);
    ASSERT_EQ(boxes->Shown().size(), 1);
    EXPECT_EQ(boxes->Shown()[0], U("box|Chyba|Portavel: nedefinovaná chyba!|OK"));
    ASSERT_EQ(boxes->windowAtBox.size(), 1u);
    // The witness notes, as each box opens, whether the gateway window still exists; the box has
    // to come after the window has gone.
    EXPECT_FALSE(boxes->windowAtBox[0]);
    EXPECT_EQ(GatewayExitCode(), 3);
    SetDialogService(nullptr);
}

TEST_F(GatewayWindowTest, ASecondStartRequeuesAndRereadsInsteadOfStartingAgain) {
    TRMGateDlg* w = Start(1);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(GatewayIsRunning());
    // Neither call may start a gateway: each makes the running one read its queue again, whatever
    // the mode, which gives the REREAD count of 2.
    EXPECT_TRUE(ExecGZEQRM95(0, 1));
    EXPECT_TRUE(ExecGZEQRM95(0, 0));
    // Gives a wrongly started second gateway time to show up in the RUNS count.
    for (int i = 0; i < 20; ++i) zeqlogintest::PumpBoth();
    EXPECT_EQ(GatewayWindow(), w);
    EXPECT_EQ(F().count(Fake::RUNS), 1);
    EXPECT_EQ(F().count(Fake::REREAD), 2);
    EXPECT_TRUE(w->isVisible());
    char args[512];
    EXPECT_EQ(F().args(args, sizeof args), 2);
    EXPECT_EQ(std::string(args), "\n/emi:" + QStringToWin(Shared().emiDir) + "\n");
}

TEST_F(GatewayWindowTest, AStartWithoutTheLibraryShowsItsBox) {
    ScriptedDialogs dialogs;
    // Replaces the path set by SetUp with a file that does not exist; the next SetUp sets it
    // again.
    setenv("ZEQ_GATEWAY_LIBRARY", dir_.file("none.so").c_str(), 1);
    EXPECT_FALSE(ExecGZEQRM95(0, 1));
    EXPECT_EQ(GatewayWindow(), nullptr);
    EXPECT_FALSE(GatewayIsRunning());
    EXPECT_EQ(dialogs.Boxes(), QStringList{U("box|Chyba|Knihovna \"GZEQRM95\" (nebo některá její část) nebyla nalezena!|OK")});
}

TEST_F(GatewayWindowTest, AShortUseOfTheLibraryDoesNotUnbindARunningGateway) {
    TRMGateDlg* w = Start();
    ASSERT_NE(w, nullptr);
    // A second use of the library beside the running gateway's. FreeGateway must give back this
    // use only: if it cleared the bound functions, the refresh below could no longer read the
    // status record.
    ASSERT_TRUE(LoadGateway(false));
    FreeGateway();
    EXPECT_TRUE(GatewayLoaded());
    ASSERT_NE(Gateway().GetStatusRecord, nullptr);
    F().Status(Record(8, 2, "", "BRNO"));
    w->ZobrazStatus();
    EXPECT_EQ(w->StatusLabel()->text(), U("spojení navázáno"));
}

TEST_F(GatewayWindowTest, SpeedUpWithAnEmptyQueueRereadsOnceAndOpensTheListWhenTheQueueHasBeenRead) {
    // The script holds one answer, for the one dialog this test expects.
    ScriptedDialogs dialogs({"accept"});
    TRMGateDlg* w = Start();
    ASSERT_NE(w, nullptr);
    // The queue is empty after the reset in SetUp, so there is nothing to choose from yet. The
    // click asks for a reading and leaves the request pending until the gateway has gone through
    // state 37 and back to idle.
    w->SpeedUpClicked();
    EXPECT_EQ(F().count(Fake::REREAD), 1);
    EXPECT_TRUE(w->SpeedUpPending());
    F().Status(Record(37));
    w->ZobrazStatus();
    // The queue has been read: BRNO and a fax number wait.
    F().setQueue("BRNO|603111222", "GF");
    F().Status(Record(0));
    w->ZobrazStatus();
    EXPECT_FALSE(w->SpeedUpPending());
    EXPECT_EQ(dialogs->Shown(), QStringList{U("dialog|Urychlit odeslání zásilek|accept")});
    EXPECT_EQ(F().count(Fake::SPEEDUPEX), 1);
    char name[64], type = 0;
    // Fetches what the last SpeedUpEx call was given. In the queue above, names are separated by
    // '|' and each has one letter in the second string, so accepting the first entry gives BRNO
    // with 'G'.
    F().speedUpEx(name, sizeof name, &type);
    EXPECT_STREQ(name, "BRNO");
    EXPECT_EQ(type, 'G');

    // Once more with a queue that stays empty: nothing further happens.
    F().setQueue("", "");
    w->SpeedUpClicked();
    EXPECT_EQ(F().count(Fake::REREAD), 2);
    F().Status(Record(37));
    w->ZobrazStatus();
    F().Status(Record(0));
    w->ZobrazStatus();
    EXPECT_FALSE(w->SpeedUpPending());
    // Still the one reading of the second click. If an empty result asked for another reading, an
    // empty queue would be read again and again.
    EXPECT_EQ(F().count(Fake::REREAD), 2);
    EXPECT_EQ(dialogs->Shown().size(), 1);
    // "Podle pořadí" and Ctrl+F9 speed up in queue order.
    OutputQueueItem* none = nullptr;
    TSpeedUpExDlg empty(&none);
    // No entry is chosen, so Ok must use the plain SpeedUp and not SpeedUpEx. The dialog is never
    // shown; Ok is called directly.
    empty.Ok();
    EXPECT_EQ(F().count(Fake::SPEEDUP), 1);
}

TEST_F(GatewayWindowTest, TheButtonsSteerTheGateway) {
    TRMGateDlg* w = Start();
    ASSERT_NE(w, nullptr);
    // Buttons are found by their full caption, with the '&' of the shortcut key in its place.
    w->Button(U("Pře&rušit"))->click();
    w->Button(U("&Přijmout"))->click();
    EXPECT_EQ(F().count(Fake::BREAK), 1);
    EXPECT_EQ(F().count(Fake::RECEIVE), 1);
    w->Button(U("Vypn&out"))->click();
    EXPECT_EQ(F().count(Fake::OFF), 1);
    EXPECT_FALSE(w->Button(U("&Urychlit"))->isEnabled());
    EXPECT_FALSE(w->Button(U("Pře&rušit"))->isEnabled());
    EXPECT_TRUE(w->Button(U("Vypn&out"))->isHidden());
    EXPECT_FALSE(w->Button(U("Zapn&out"))->isHidden());
    w->Button(U("Zapn&out"))->click();
    EXPECT_EQ(F().count(Fake::ON), 1);
    EXPECT_TRUE(w->Button(U("&Urychlit"))->isEnabled());
    EXPECT_TRUE(w->Button(U("Zapn&out"))->isHidden());
    // "Skrýt" hides; "Zobrazit" (the tray's double click) shows again.
    w->Button(U("Skrýt"))->click();
    EXPECT_FALSE(w->isVisible());
    // 515 is WM_LBUTTONDBLCLK, the mouse message the tray icon passes on.
    w->TrayEvent(515);
    EXPECT_TRUE(w->isVisible());
    // "Ukončit" while the gateway runs asks it to end; the window goes with its end.
    w->Button(U("U&končit"))->click();
    // The button only passes the request on. The window stays until the gateway thread has ended,
    // hence the wait that follows.
    EXPECT_EQ(F().count(Fake::EXIT), 1);
    ASSERT_TRUE(WaitUntil([] { return GatewayWindow() == nullptr; }));
    EXPECT_FALSE(GatewayIsRunning());
    // The geometry was kept.
    EXPECT_TRUE(Shared().mailIni->ValueExists("MAILSERVER", "WIDTH"));
    EXPECT_TRUE(Shared().mailIni->ValueExists("MAILSERVER", "MINIMIZED"));
}

TEST_F(GatewayWindowTest, LogLinesOfTheGatewayThreadReachTheLogView) {
    // Has to be written before Start, so that the window opens with its log showing.
    Profile("[MAILSERVER]\nSHOWLOG=1\n");
    TRMGateDlg* w = Start();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->LogView()->isHidden());
    std::thread gatewaySide([] {
        for (int i = 0; i < 500; ++i) F().log(("line " + std::to_string(i) + "\r\n").c_str());
        F().log("a\n");  // two characters: kept as they are
        F().log("Spojeno na BRNO\n");
    });
    // The thread is joined without handling any messages here, so logging must not wait for the
    // window: a hand-over that blocked until the window took the line would hang at this point.
    gatewaySide.join();
    ASSERT_TRUE(WaitUntil([&] { return w->LogView()->toPlainText().endsWith("Spojeno na BRNO"); }));
    const QString text = w->LogView()->toPlainText();
    EXPECT_TRUE(text.startsWith("line 0\nline 1\n")) << text.left(40).toStdString();
    // Longer lines lose their line end before they are added, but the two characters "a\n" go in
    // unchanged, which leaves the empty line after "a".
    EXPECT_TRUE(text.contains("line 499\na\n\nSpojeno na BRNO"));
    EXPECT_FALSE(text.contains('\r'));
    // The view followed the new lines while it showed its last one; scrolled
    // back by the user, it keeps its place.
    QScrollBar* bar = w->LogView()->verticalScrollBar();
    // Without a scroll range, the checks of the position below would pass without proving
    // anything.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    bar->setValue(10);
    F().log("one more\r\n");
    ASSERT_TRUE(WaitUntil([&] { return w->LogView()->toPlainText().endsWith("one more"); }));
    EXPECT_EQ(bar->value(), 10);
    bar->setValue(bar->maximum());
    F().log("and another\r\n");
    ASSERT_TRUE(WaitUntil([&] { return w->LogView()->toPlainText().endsWith("and another"); }));
    EXPECT_EQ(bar->value(), bar->maximum());
    // Hidden log: the window shrinks to its panel; shown again, it grows back.
    const int full = w->height();
    w->ShowLog(false);
    EXPECT_TRUE(w->LogView()->isHidden());
    EXPECT_LT(w->height(), full);
    EXPECT_FALSE(w->Button(U("Zázna&m >>>"))->isHidden());
    w->ShowLog(true);
    EXPECT_EQ(w->height(), full);
}

// The end of the gateway thread arrives while a refresh is handing its
// progress to the main window, whose handler handles messages meanwhile
// for longer than the thread waits for the refresh: the thread's end and
// the close are handled inside the refresh, and the window must outlive it.
TEST_F(GatewayWindowTest, TheEndArrivingInsideARefreshWaitsForTheRefresh) {
    bool nested = false, stayedInside = false;
    // Stands in for a main window that is busy inside its own handler. It clears the flag first,
    // because the messages it handles here may bring further progress messages, and the scene must
    // play only once.
    plat::WindowId busyMain = plat::CreateLoopWindow([&](const plat::LoopMessage& m) -> intptr_t {
        if (m.code == UM_PROGRESS && m.wparam == 2 && nested) {
            nested = false;
            F().end(0);
            WaitUntil([] { return DiagLog().contains("ThreadDone..."); }, 20000);
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 400) zeqlogintest::PumpBoth();
            // ZobrazStatus is still on the call stack below this handler, so the window must exist
            // although its gateway has ended.
            stayedInside = GatewayWindow() != nullptr;
        }
        return 0;
    });
    SetMainLoopWindow(busyMain);
    TRMGateDlg* w = Start();
    ASSERT_NE(w, nullptr);
    F().Status(Record(2, 2, "", "BRNO", "x.zas", 1, 2));
    // Set only now, so that progress messages sent during the start do not set off the handler.
    nested = true;
    w->ZobrazStatus();
    EXPECT_FALSE(F().running());
    EXPECT_TRUE(stayedInside);
    EXPECT_TRUE(DiagLog().contains("cekam na ukonceni ZobrazStatus"));
    ASSERT_TRUE(WaitUntil([] { return GatewayWindow() == nullptr; }));
    // The usual main window is put back before the busy one is destroyed, so that no message is
    // sent to a window that no longer exists. The busy handler also refers to locals of this test.
    SetMainLoopWindow(main_.window());
    plat::DestroyLoopWindow(busyMain);
}

// ---- a screenshot under Xvfb ----------------------------------------------------------------

// The test starts its own display and runs itself again on it, as the child
// (ZEQ_SCREENSHOT_FILE set): the child shows the window with a transfer under
// way and saves the screen.
void GatewayWindowTest::ShowTransferAndSaveScreen(const char* out) {
    Profile("[MAILSERVER]\nSHOWLOG=1\n");
    TRMGateDlg* w = Start();
    ASSERT_NE(w, nullptr);
    StatusRecord r = Record(2, 2, "0000001A", "BRNO", "c:\\mzeq\\out\\0000abcd.zas", 18000, 24000);
    r.ConsignmentId = 0xABCD;
    r.Seconds = 12;
    F().Status(r);
    // The gateway's lines are in the Windows code page.
    for (const char* line : {"Start gzeq\r\n", "SupportPath=C:\\MZEQ\\\r\n", "Spojeno na BRNO\r\n",
                             "Posílám zásilku 0000ABCD (24000 B)\r\n"})
        F().log(QStringToWin(U(line)).c_str());
    // ZobrazStatus is not called here: the window's own polling has to bring the status in, and
    // the log lines arrive by the message loop.
    ASSERT_TRUE(WaitUntil([&] { return w->LogView()->blockCount() >= 4 && w->StatusLabel()->text() == U("posílám data"); }));
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 800) zeqlogintest::PumpBoth();
    // Window 0 is the root window, so this is the whole screen as the X server shows it; the grab
    // of w further down draws the window alone into a second file.
    QPixmap shot = QApplication::primaryScreen()->grabWindow(0);
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(out, "PNG"));
    QPixmap own = w->grab();
    own.save(QString(out).replace(".png", "-window.png"), "PNG");
}

TEST_F(GatewayWindowTest, ScreenshotUnderXvfb) {
    // The branch of the child process. It must return before the part below, or each child would
    // start a display and a child of its own.
    if (const char* out = std::getenv("ZEQ_SCREENSHOT_FILE")) {
        ShowTransferAndSaveScreen(out);
        return;
    }
    ASSERT_EQ(access("/usr/bin/Xvfb", X_OK), 0) << "Xvfb is not installed (scripts/install-deps.sh installs it)";
    const char* keep = std::getenv("ZEQ_SCREENSHOT_DIR");
    std::string folder = keep && *keep ? keep : "/tmp/zeq-screenshots";
    zeqtest::Run({"mkdir", "-p", folder});
    const std::string file = folder + "/gateway-window.png";
    // Removes the picture of an earlier run, which could otherwise pass the checks at the end.
    std::remove(file.c_str());
    // A display of our own; Xvfb says which through the descriptor.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    // Xvfb picks a free display number and writes it to this descriptor, which it inherits under
    // the same number from pipe().
    std::vector<std::string> xargs = {"/usr/bin/Xvfb", "-displayfd", std::to_string(pipefd[1]), "-screen", "0",
                                      "1024x768x24", "-nolisten", "tcp"};
    // The pointers refer to the strings in xargs, which must stay unchanged until the spawn;
    // posix_spawn needs the closing null pointer.
    std::vector<char*> xv;
    for (auto& a : xargs) xv.push_back(a.data());
    xv.push_back(nullptr);
    pid_t xvfb = 0;
    ASSERT_EQ(posix_spawn(&xvfb, xv[0], &actions, nullptr, xv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With our copy of the write end closed, the read below ends when Xvfb dies without an answer;
    // with it open, the read would wait for ever.
    close(pipefd[1]);
    std::string display;
    char c;
    while (read(pipefd[0], &c, 1) == 1 && c != '\n') display += c;
    close(pipefd[0]);
    ASSERT_FALSE(display.empty());
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink writes no terminating NUL, which is why one byte of the buffer was held back.
    self[n] = '\0';
    // libxkbcommon-x11 reads its keymap names with strndup on buffers that
    // are not NUL-terminated, which is allowed, but a strict string check of
    // the sanitizer takes it for an overflow; the child checks every other way.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept in front, joined by a colon: "detect_leaks=0" becomes
    // "detect_leaks=0:strict_string_checks=0".
    const std::string childAsan =
        "ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") + "strict_string_checks=0";
    zeqtest::RunResult r = zeqtest::Run({"/usr/bin/env", childAsan, "DISPLAY=:" + display, "ZEQ_TEST_QPA=xcb",
                                         "ZEQ_SCREENSHOT_FILE=" + file, self,
                                         "--gtest_filter=GatewayWindowTest.ScreenshotUnderXvfb"});
    // The display is ended and reaped before the results are checked, so that a failed check does
    // not leave a server running.
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A skipped test also ends with status 0, so the output is searched as well.
    EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
    std::ifstream png(file, std::ios::binary);
    ASSERT_TRUE(png.good()) << r.out;
    std::string head(8, '\0');
    png.read(head.data(), 8);
    // The eight bytes every PNG file begins with.
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
    std::printf("screenshot of the gateway window: %s (folder %s)\n", file.c_str(), folder.c_str());
}

}  // namespace
