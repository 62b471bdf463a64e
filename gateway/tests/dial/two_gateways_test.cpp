// Two gateways, each a zeqgate process on a simulated modem of one exchange:
// PRAHA's queue calls BRNO by its telephone number, the session runs and
// the consignment arrives in the addressee's mailbox.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gateway/tests/session/session_pair.h"
#include "tests/modemsim/modemsim.h"

// Starts two gateway programs as child processes and joins them by a modem simulator that runs
// inside the test. Each process finds its simulated modem through a socket path in its
// environment. The offices, their knowledge of each other and their settings are written to disk
// before the start, and from then on the test only watches the receiving mailbox. The processes
// are ended before the simulator stops.
extern char** environ;

namespace {

using namespace sessiontest;

// A zeqgate process with COM1 on a simulated line; ended with SIGTERM.
class GatewayProcess {
public:
    // The inherited ZEQ_COM settings are left out of the copied environment, so ports configured
    // for the test run cannot reach the gateway. COM1 is then added as the single one.
    GatewayProcess(const OfficeSide& side, const std::string& socketPath, const std::string& outPath) {
        std::vector<std::string> args = {std::string(ZEQ_BINARY_DIR) + "/tools/zeqgate/zeqgate", side.home(),
                                         "/start:" + side.tree.postOffice, "/dbgffff"};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "ZEQ_COM", 7) != 0) env.push_back(*e);
        env.push_back("ZEQ_COM1=sim:" + socketPath);
        // These arrays point into the strings above, so both string lists must be complete by now
        // and live until the spawn returns. The closing null marks the end of each array.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The actions run in this order: output goes to the file first, then the error stream is
        // made a copy of it, so both land in one file. The other way round, errors would go to the
        // test's own output.
        posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // posix_spawn returns an error number instead of setting a process id, so the failure is
        // marked here for Started and the destructor.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~GatewayProcess() {
        // A process id of -1 must not reach kill, where it would address every process the test
        // may signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the process still runs. After 20 seconds it is
        // killed, and the second waitpid collects it so that no zombie remains.
        if (!zeqtest::Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20000)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    bool Started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// Carrier is taken from the modem's CONNECT text: the answering gateway's
// modem answers by itself (S0=1).
const char* const kLine =
    "[gzeqpc1]\r\nMainMode=gaTelefon\r\nSubMode=gaMailZeq\r\nComPath=COM1\r\nDialMode=Tone\r\n"
    "ReadQueue=5\r\nActivation=2\r\nReset=ATZ\r\nKonfig=ATX3\r\nUseDCD=0\r\n";

void Know(const OfficeSide& at, const std::string& other, const std::string& phone) {
    zeqtest::DestinationFiles d;
    d.name = other;
    d.kind = 0;
    d.gid = true;
    // This number must be the one that the other office's modem has in the simulator.
    d.phones = {phone};
    d.ginFlags = d.gouFlags = 0x0006;
    d.minPocet = 0;
    zeqtest::WriteDestinationFiles(at.tree, d);
}

TEST(TwoGateways, QueueCallsByNumberAndTheConsignmentArrives) {
    OfficeSpec ps;
    ps.name = "PRAHA";
    ps.users = {{0x1a, 0x0001}};
    ps.fill = [](zeqtest::ConfiguredOffice& o, OfficeSide& side) {
        // The address is the hexadecimal user key at BRNO, 3b, the same key whose mailbox is
        // searched at the end.
        side.made.push_back(Send(o, "PRAHA", "BRNO", "0000003b"));
    };
    OfficeSide praha = MakeOffice(ps);
    OfficeSpec bs;
    bs.name = "BRNO";
    bs.users = {{0x3b, 0x0001}};
    OfficeSide brno = MakeOffice(bs);
    Know(praha, "BRNO", "200");
    Know(brno, "PRAHA", "100");
    zeqtest::WriteText(praha.home() + "mszeq.ini", kLine);
    zeqtest::WriteText(brno.home() + "mszeq.ini", kLine);

    zeqtest::TempDir dir("twogates");
    modemsim::Simulator sim;
    modemsim::ModemConfig a;
    a.number = "100";
    modemsim::ModemConfig b;
    b.number = "200";
    b.autoAnswerRings = 1;
    ASSERT_TRUE(sim.AddSocketModem(a, dir.file("a.sock")));
    ASSERT_TRUE(sim.AddSocketModem(b, dir.file("b.sock")));
    // The sockets exist and the simulator runs before either gateway starts, as the gateways are
    // given these paths at launch.
    sim.Start();
    {
        GatewayProcess gb(brno, dir.file("b.sock"), dir.file("brno.out"));
        GatewayProcess ga(praha, dir.file("a.sock"), dir.file("praha.out"));
        ASSERT_TRUE(ga.Started() && gb.Started());
        // The mailbox is polled for up to 90 seconds. If nothing comes, the output of both
        // processes is added to the failure.
        const bool arrived = zeqtest::Eventually(
            [&] { return !MailboxCovers(brno.home(), brno.tree.Mailbox(0x3b), 0x3b).empty(); }, 90000);
        EXPECT_TRUE(arrived) << "PRAHA:\n"
                             << zeqtest::ReadText(dir.file("praha.out")) << "\nBRNO:\n"
                             << zeqtest::ReadText(dir.file("brno.out"));
        // One entry means that the first call delivered the consignment and PRAHA did not dial
        // again.
        EXPECT_EQ(sim.Dialled("100"), (std::vector<std::string>{"T200"}));
        const std::vector<CoverRecord> got = MailboxCovers(brno.home(), brno.tree.Mailbox(0x3b), 0x3b);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(SubjectOf(got[0]), "Zasilka z PRAHA");
    }
    sim.Stop();
}

}  // namespace
