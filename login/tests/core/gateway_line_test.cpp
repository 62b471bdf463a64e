// The gateway window with the real gateway library, loaded by name: PRAHA's
// gateway runs in the window on a TCP/IP line and calls BRNO, whose port is
// served the way inetd serves it (the call is accepted here and handed to a
// gateway process of BRNO's line 2 on the accepted socket, as in the
// two-office demonstration).  Also a gateway whose line cannot be opened.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <atomic>
#include <set>
#include <thread>

#include "gateway/tests/session/session_pair.h"
#include "login/core/gateway_thread.h"
#include "login/core/gateway_window.h"
#include "login/core/settings.h"
#include "login/core/utilities.h"
#include "login/core/window_messages.h"
#include "login/tests/core/gate_support.h"

namespace {

using namespace zeqlogin;
using namespace zeqlogintest;

const std::string kCallingLine =
    "[gzeqpc1]\r\nMainMode=gaTcpIp\r\nSubMode=gaMailZeq\r\nReadQueue=1\r\nActivation=2\r\n";
const std::string kAnsweringLine =
    "[gzeqpc2]\r\nMainMode=gaTcpIp\r\nSubMode=gaMailZeq\r\nReadQueue=1\r\nActivation=2\r\n";

// BRNO's port: one call accepted and answered by a gateway process of its own.
class AnsweringOffice {
public:
    AnsweringOffice(const sessiontest::OfficeSide& office, sessiontest::Listener& listener, std::string output)
        : output_(std::move(output)) {
        thread_ = std::thread([this, &office, &listener] {
            int accepted = -1;
            for (int i = 0; i < 2400 && accepted < 0 && !stop_; ++i) {
                pollfd p{listener.fd, POLLIN, 0};
                if (poll(&p, 1, 50) == 1) accepted = accept(listener.fd, nullptr, nullptr);
            }
            if (accepted < 0) return;
            const std::string start = office.tree.dosRoot + "start2\\";
            plat::MakeFolder(start);
            std::vector<std::string> args = {std::string(ZEQ_BINARY_DIR) + "/tools/zeqgate/zeqgate", office.home(),
                                              "/start:" + start, "/cg:2", "/telnet:" + std::to_string(accepted),
                                              "/dbgffff"};
            const pid_t pid = zeqtest::StartProgram(args, output_);
            close(accepted);
            if (pid <= 0) return;
            int st = 0;
            waitpid(pid, &st, 0);
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            done_ = true;
        });
    }
    ~AnsweringOffice() {
        stop_ = true;
        thread_.join();
    }
    bool done() const { return done_; }
    int status() const { return status_; }
    std::string output() const { return zeqtest::Exists(output_) ? zeqtest::ReadText(output_) : ""; }

private:
    std::string output_;
    std::atomic<bool> stop_{false}, done_{false};
    std::atomic<int> status_{-1};
    std::thread thread_;
};

class GatewayLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        zeqlogintest::GateApp();
        setenv("ZEQ_KALVEX32_STATE", dir_.file("k32").c_str(), 1);
        // The library is found by its name, through the program's run path.
        unsetenv("ZEQ_GATEWAY_LIBRARY");
        zeqtest::Run({"mkdir", "-p", dir_.file("k32")});
        zeqlogintest::OpenPrivateProfile(dir_);
        SharedState& s = Shared();
        s.mailType = MAIL_LAN;
        s.gatewayRunning = false;
        ClearDiagLog();
    }
    void TearDown() override {
        if (GatewayWindow()) {
            CloseGatewayWindow();
            WaitUntil([] { return GatewayWindow() == nullptr; }, 60000);
        }
        SetDialogService(nullptr);
        zeqlogintest::CloseProfile();
    }
    zeqtest::TempDir dir_{"zeq-gateline"};
    MainStandIn main_;
};

TEST_F(GatewayLineTest, TheWindowRunsTheGatewayOnATcpLineToASecondOffice) {
    ScriptedDialogs dialogs;
    sessiontest::Listener listener;
    sessiontest::OfficeSide praha = sessiontest::MakeOffice({"PRAHA", {{0x1a, 0x0001}}, 0x0006, nullptr,
        [](zeqtest::ConfiguredOffice& o, sessiontest::OfficeSide& side) {
            side.made.push_back(sessiontest::Send(o, "PRAHA", "BRNO", "0000003b",
                                                  {{"cenik.bin", std::string(400000, '\x5a')}}));
        }});
    sessiontest::OfficeSide brno = sessiontest::MakeOffice({"BRNO", {{0x3b, 0x0001}}, 0x0006, nullptr, nullptr});
    sessiontest::KnowOffice(praha, "BRNO", listener.port, 0x0006);
    sessiontest::KnowOffice(brno, "PRAHA", listener.port, 0x0006);
    zeqtest::WriteText(praha.home() + "/mszeq.ini", kCallingLine);
    zeqtest::WriteText(brno.home() + "/mszeq.ini", kAnsweringLine);
    Shared().SetEmiDir(QString::fromStdString(praha.tree.postOffice));
    ASSERT_EQ(Shared().emiDir.toStdString(), praha.tree.postOffice);
    AnsweringOffice answering(brno, listener, dir_.file("brno-gateway.txt"));

    ASSERT_TRUE(ExecGZEQRM95(0, 1));
    TRMGateDlg* w = GatewayWindow();
    ASSERT_NE(w, nullptr);
    // A second start while it runs: the same window, no second gateway.
    ASSERT_TRUE(ExecGZEQRM95(0, 1));
    EXPECT_EQ(GatewayWindow(), w);

    // What the window shows, noted whenever it changes.
    struct Shown {
        QString state, id;
        int value, maximum;
        bool operator<(const Shown& o) const {
            return std::tie(state, id, value, maximum) < std::tie(o.state, o.id, o.value, o.maximum);
        }
    };
    std::vector<Shown> seen;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (!GatewayWindow()) return;
        Shown now{w->StatusLabel()->text(), w->IdLabel()->text(), w->Gauge()->value(), w->Gauge()->maximum()};
        if (seen.empty() || seen.back().state != now.state || seen.back().id != now.id ||
            seen.back().value != now.value || seen.back().maximum != now.maximum)
            seen.push_back(now);
    });
    sampler.start(20);

    // The call: BRNO's gateway answers, takes the consignment and ends;
    // PRAHA's goes back to idle and the main window is asked to recount.
    ASSERT_TRUE(WaitUntil([&] { return answering.done(); }, 240000)) << answering.output();
    EXPECT_EQ(answering.status(), 0) << answering.output();
    // Started again while it runs: it re-reads its queue (and so goes idle
    // at once rather than at its next scheduled reading).
    ASSERT_TRUE(ExecGZEQRM95(0, 1));
    EXPECT_EQ(GatewayWindow(), w);
    ASSERT_TRUE(WaitUntil([&] { return !main_.Got(UM_UPDATERM).empty(); }, 60000));
    EXPECT_TRUE(GatewayIsRunning());
    sampler.stop();

    std::set<QString> states;
    bool countedConsignment = false;
    const QString id = QString::asprintf("%08X", praha.made[0].number);
    for (const Shown& s : seen) {
        states.insert(s.state);
        if (s.id == id && s.maximum > 1 && s.value > 0) countedConsignment = true;
    }
    std::string all;
    for (const Shown& s : seen)
        all += s.state.toStdString() + " | " + s.id.toStdString() + " | " + std::to_string(s.value) + "/" +
               std::to_string(s.maximum) + "\n";
    EXPECT_TRUE(states.count(U("posílám data"))) << all;
    EXPECT_TRUE(states.count("...")) << all;
    EXPECT_GE(states.size(), 3u) << all;
    EXPECT_TRUE(countedConsignment) << all;
    // The progress went to the main window as texts and percentages.
    bool sendingText = false, percent = false;
    for (const auto& m : main_.Got(UM_PROGRESS)) {
        if (m.wparam == 0 && m.lparam > 0 && m.lparam <= 100) percent = true;
    }
    for (const std::string& t : main_.Texts(UM_PROGRESS))
        if (t.rfind("Portavel: posílám data - soubor: ", 0) == 0) sendingText = true;
    EXPECT_TRUE(sendingText);
    EXPECT_TRUE(percent);

    // The consignment is in the addressee's mailbox at BRNO and has left PRAHA.
    std::vector<CoverRecord> delivered = sessiontest::InMailbox(brno, 0x3b);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(sessiontest::SubjectOf(delivered[0]), "Zasilka z PRAHA");
    EXPECT_TRUE(sessiontest::FilesIn(praha.tree.outgoing, "*.zas").empty());

    // "Ukončit": the gateway is asked to end; the window goes with it, no box.
    w->close();
    EXPECT_TRUE(GatewayWindow() != nullptr);
    ASSERT_TRUE(WaitUntil([] { return GatewayWindow() == nullptr; }, 60000));
    EXPECT_FALSE(GatewayIsRunning());
    EXPECT_EQ(GatewayExitCode(), 0);
    EXPECT_TRUE(dialogs.Boxes().isEmpty()) << dialogs.Boxes().join("\n").toStdString();
    // One gateway life: the day's log of PRAHA's office holds one start.
    std::string dayLog;
    for (const std::string& f : sessiontest::FilesIn(praha.tree.postOffice, "g*.log"))
        dayLog += zeqtest::ReadText(zeqtest::OfficeTree::Linux(praha.tree.postOffice + f));
    size_t starts = 0;
    for (size_t p = dayLog.find("Start gzeq"); p != std::string::npos; p = dayLog.find("Start gzeq", p + 1)) ++starts;
    EXPECT_EQ(starts, 1u) << dayLog;
    // The gateway's own lines reached the log view while it ran.
    EXPECT_TRUE(DiagLog().contains("...gzeqrm95"));
}

TEST_F(GatewayLineTest, AGatewayThatCannotOpenItsLineShowsItsExitCodeAfterTheWindowHasGone) {
    sessiontest::OfficeSide praha = sessiontest::MakeOffice({"PRAHA", {{0x1a, 0x0001}}, 0x0006, nullptr, nullptr});
    zeqtest::WriteText(praha.home() + "/mszeq.ini",
                       "[gzeqpc1]\r\nMainMode=gaTelefon\r\nSubMode=gaMailZeq\r\nComPath=/nonexistent/zeq-modem\r\n");
    Shared().SetEmiDir(QString::fromStdString(praha.tree.postOffice));
    auto witness = std::make_unique<BoxWitness>();
    BoxWitness* boxes = witness.get();
    SetDialogService(std::move(witness));
    int ended = 0;
    SetGatewayEndedHandler([&] { ++ended; });
    ASSERT_TRUE(ExecGZEQRM95(0, 1));
    ASSERT_TRUE(WaitUntil([&] { return ended == 1; }, 60000));
    SetGatewayEndedHandler({});
    const int code = GatewayExitCode();
    ASSERT_TRUE(code == 200 || code == 202) << code;
    ASSERT_EQ(boxes->Shown().size(), 1);
    EXPECT_EQ(boxes->Shown()[0], code == 200 ? U("box|Chyba|Portavel: chyba inicializace portu!|OK")
                                             : U("box|Chyba|Portavel: chyba inicializace modemu!|OK"));
    ASSERT_EQ(boxes->windowAtBox.size(), 1u);
    EXPECT_FALSE(boxes->windowAtBox[0]);
    EXPECT_FALSE(GatewayIsRunning());
    EXPECT_FALSE(GatewayLoaded());
}

}  // namespace
