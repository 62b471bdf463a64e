// libgzeqrm95.so as the sign-in program uses it: loaded by name at run time,
// its exports bound with dlsym, the gateway run on a thread of the host
// with a TCP/IP line or an accepted socket, steered from another thread.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/exports/gateway_exports.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "platform/net/socket.h"
#include "store/util/win_text.h"
#include "tests/fixtures/testfix.h"
#include "tests/modemsim/modemsim.h"
#include "tests/officebuilder/destination_files.h"
#include "tests/officebuilder/office_config_builder.h"

// Runs whole gateways inside the test process and judges them by exit code, log text and what the
// exports report. SetUp loads the library through Lib() and directs its display lines to Collect,
// so a test can wait for log lines while GatewayThread runs the entry point on a second thread.
// GatewayOffice prepares the folders, line configuration and arguments of one run. The usual order
// is office, thread, a wait for a start-up line, requests, ExitGate, Wait. The office must outlive
// the thread, and the log is one global string cleared once per test.
extern char** environ;

namespace {

// 127.0.0.1 at the port where listener listens.
sockaddr_in LoopbackAddressOf(plat::SocketHandle listener) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port goes in as network byte order; the ZMODEM test turns it back with ntohs when it
    // prints the address for socat.
    a.sin_port = htons(plat::LocalPort(listener));
    return a;
}

// Guards g_log: the library extends it through Collect while the test thread searches it.
std::mutex g_logLock;
std::string g_log;

void Collect(const char* line) {
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log += line;
}

// Returns a copy, so the search runs without holding the lock. Two calls in one expression may see
// a log that has grown in between.
std::string LogText() {
    std::lock_guard<std::mutex> guard(g_logLock);
    return g_log;
}

// Searches everything collected since SetUp, so an old line satisfies it as well as a new one.
// Where a test needs a further occurrence, it counts matches or compares positions instead.
bool LogHas(const std::string& text) { return LogText().find(text) != std::string::npos; }

// The bound exports, each null until Bind has found it. The pointers stay valid because the handle
// is never closed, so one load serves all tests of the fixture.
struct Library {
    void* handle = nullptr;
    Gzeqrm95Fn run = nullptr;
    VoidFn exitGate = nullptr, speedUp = nullptr, forceReread = nullptr, breakAction = nullptr, receiveNow = nullptr;
    CharFn breakState = nullptr;
    SpeedUpExFn speedUpEx = nullptr;
    SetZobrazFunctionFn setDisplay = nullptr;
    GetStatusRecordFn status = nullptr;
    ActDeActGateFn actDeAct = nullptr;
    TextOutFn officeName = nullptr, logPath = nullptr;
    GetGatewayOutputQueueFn queue = nullptr;
    DisposeOutputQueueListFn dispose = nullptr;

    template <class F>
    void Bind(F& f, const char* name) {
        // dlsym gives an untyped address, so nothing checks that F matches the export's real
        // signature; a changed signature has to be changed in the function type as well.
        f = reinterpret_cast<F>(dlsym(handle, name));
        // ASSERT leaves only Bind, not its caller: a missing name is reported, its pointer stays
        // null and the remaining names are still bound.
        ASSERT_NE(f, nullptr) << name;
    }
};

std::string LibraryPath() { return std::string(ZEQ_BINARY_DIR) + "/gateway/exports/libgzeqrm95.so"; }

// Loads on first use and returns the same object afterwards. SetUp calls it before a test starts a
// GatewayThread, so the loading is over by the time two threads use the pointers. After a failed
// load the handle stays null and the next call tries again.
Library& Lib() {
    static Library lib;
    if (!lib.handle) {
        // RTLD_NOW makes an unresolved function fail here and not in the middle of a run;
        // RTLD_LOCAL keeps the library's symbols out of the lookup of libraries loaded later, so
        // the tests reach it through dlsym.
        lib.handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(lib.handle, nullptr) << dlerror();
        if (!lib.handle) return lib;
        lib.Bind(lib.run, "gzeqrm95");
        lib.Bind(lib.exitGate, "ExitGate");
        lib.Bind(lib.speedUp, "SpeedUp");
        lib.Bind(lib.forceReread, "ForceReread");
        lib.Bind(lib.breakAction, "BreakAction");
        lib.Bind(lib.receiveNow, "ReceiveNow");
        lib.Bind(lib.breakState, "GetBreakState");
        lib.Bind(lib.speedUpEx, "SpeedUpEx");
        lib.Bind(lib.setDisplay, "SetZobrazFunction");
        lib.Bind(lib.status, "GetStatusRecord");
        lib.Bind(lib.actDeAct, "ActDeActGate");
        lib.Bind(lib.officeName, "GetMailPostOfficeName");
        lib.Bind(lib.logPath, "GetLogPath");
        lib.Bind(lib.queue, "GetGatewayOutputQueue");
        lib.Bind(lib.dispose, "DisposeOutputQueueList");
    }
    return lib;
}

// A post office PRAHA whose gateway runs on a line of the given section text,
// with its start folder beside it.
struct GatewayOffice {
    // Declared before office, so it is destroyed after it and the folder outlasts the office built
    // inside.
    zeqtest::TempDir dir{"zeq-gate"};
    std::unique_ptr<zeqtest::ConfiguredOffice> office;
    std::string start;   // DOS, ending in a backslash

    explicit GatewayOffice(const std::string& ini, const std::string& iniName = "mszeq.ini",
                           const std::string& installType = "LAN") {
        zeqtest::OfficeConfigOptions o;
        o.installType = installType;
        // The number 0x1a is the one the steering test gives its sender as "0000001a".
        o.users = {{0x1a, 0x0001}};
        office = std::make_unique<zeqtest::ConfiguredOffice>(dir, o);
        // An empty text writes no line configuration at all. The home path is in DOS form and has
        // to be converted before the test can write there itself.
        if (!ini.empty()) zeqtest::WriteText(zeqtest::OfficeTree::Linux(office->home() + iniName), ini);
        start = dir.dos() + "start\\";
        plat::MakeFolder(start);
    }
    // Builds a full argument list with an empty program name in front, since the options start at
    // index 1. The extra options come after the common ones.
    std::vector<std::string> Args(std::vector<std::string> extra) const {
        std::vector<std::string> a = {"", "/emi:" + office->home(), "/start:" + start, "/dbgffff"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Every daily log of the start folder.
    std::string DayLog() const {
        // A run that crosses midnight can leave more than one daily log, so all matches are
        // joined, in the order the search returns them.
        std::vector<plat::DirEntry> found;
        plat::SearchFolder(start + "g*.log", found);
        std::string all;
        for (const auto& e : found) all += zeqtest::ReadText(zeqtest::OfficeTree::Linux(start + e.name));
        return all;
    }
};

const std::string kTcpLine = "[gzeqpc1]\r\nMainMode=gaTcpIp\r\nSubMode=gaMailZeq\r\nReadQueue=60\r\nActivation=2\r\n";

// Runs gzeqrm95 on a thread of its own.
class GatewayThread {
public:
    // argv_ points into the strings of args_, so neither vector may change once the thread runs.
    // The count handed over leaves out the closing null pointer: Args({"/s"}) gives 5 strings and
    // 6 pointers.
    explicit GatewayThread(std::vector<std::string> args) : args_(std::move(args)) {
        for (auto& a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        thread_ = std::thread([this] {
            // The exit code is stored before done_ is set, so whoever sees done_ true reads the
            // final code and not the initial -1.
            code_ = Lib().run(static_cast<char>(args_.size()), argv_.data());
            done_ = true;
        });
    }
    // Covers a test that leaves early through an ASSERT: a gateway still running is asked to end,
    // then joined, because destroying a joinable std::thread would terminate the process. After a
    // successful Wait nothing is left to do.
    ~GatewayThread() {
        if (thread_.joinable()) {
            if (!done_) Lib().exitGate();
            thread_.join();
        }
    }
    bool Done() const { return done_; }
    // Returns the gateway's exit code once it has ended by itself. On a timeout the test fails, -1
    // comes back and the thread stays unjoined for the destructor to end.
    int Wait(int ms = 20000) {
        EXPECT_TRUE(zeqtest::Eventually([this] { return done_.load(); }, ms));
        if (done_ && thread_.joinable()) thread_.join();
        return code_;
    }

private:
    std::vector<std::string> args_;
    std::vector<char*> argv_;
    std::atomic<bool> done_{false};
    std::atomic<int> code_{-1};
    std::thread thread_;
};

// Clears the log before Collect is attached, so each test sees its own lines only. Objects local
// to a test body are destroyed before TearDown, so its GatewayThread has been joined when the
// display function is taken away.
class GatewayLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Lib().handle, nullptr);
        {
            std::lock_guard<std::mutex> guard(g_logLock);
            g_log.clear();
        }
        Lib().setDisplay(Collect);
    }
    void TearDown() override { Lib().setDisplay(nullptr); }
};

// Copies the list into values and gives it back through the library's own dispose call, which must
// also null the pointer. Each call fetches a fresh list, so it can be polled.
std::vector<std::pair<std::string, char>> Queue() {
    OutputQueueItem* list = nullptr;
    // The count comes back as a char; where char is signed, 200 entries would read as -56 without
    // the cast.
    int n = static_cast<unsigned char>(Lib().queue(&list));
    std::vector<std::pair<std::string, char>> out;
    for (OutputQueueItem* i = list; i; i = i->next) out.push_back({i->name, i->type});
    EXPECT_EQ(static_cast<int>(out.size()), n);
    Lib().dispose(&list);
    EXPECT_EQ(list, nullptr);
    return out;
}

bool StatusIsZero() {
    uint8_t block[kStatusRecordBytes];
    // Filled with a non-zero pattern first, so a call that writes nothing, or only part of the
    // block, is not mistaken for a zero record.
    std::memset(block, 0xAA, sizeof block);
    Lib().status(block);
    return std::all_of(block, block + sizeof block, [](uint8_t b) { return b == 0; });
}

// Compares sets in both directions: a lost export fails the test and so does an extra symbol that
// has become visible. It reads the file with nm and does not load it.
TEST(GatewayLibraryExports, TheLibraryExportsExactlyItsInterface) {
    zeqtest::RunResult r = zeqtest::Run({"nm", "-D", "--defined-only", LibraryPath()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // An nm line has an address, a kind and a name; a line with fewer than three words leaves
        // name empty and is skipped.
        std::istringstream parts(line);
        std::string address, kind, name;
        parts >> address >> kind >> name;
        if (!name.empty()) names.insert(name);
    }
    const std::set<std::string> expected = {
        "gzeqrm95", "gzeqmain", "SpeedUp", "SpeedUpEx", "ForceReread", "BreakAction", "GetBreakState",
        "ExitGate", "ReDial", "SetZobrazFunction", "GetStatusRecord", "ActDeActGate", "GetLogPath",
        "IsModemOnCom", "IsModemOnComEx", "GetMailPostOfficeName", "ReceiveNow", "GetGatewayOutputQueue",
        "DisposeOutputQueueList", "EncryptStr2Str", "DecryptStr2Str", "SMSInit", "SMSDone",
        "InitVoiceZeq", "DoneVoiceZeq", "SetVoicePort", "GetVoiceType", "GetVoiceClass", "GetSupportedCompressions",
        "InitVoice", "DoneVoice", "RecordVoiceMessage", "RecordVoice", "RecordGreetingMessage", "RecordMessage",
        "PlayFileToDevice", "PlayVoice", "PlayFileThroughSelectedDevice",
        "ReadPhoneBookSMS", "WritePhoneBookSMS", "DisposeSMSPhoneBook"};
    EXPECT_EQ(names, expected);
}

// Start-up exit codes with their log lines.
struct ExitCase {
    const char* name;
    std::function<std::vector<std::string>(GatewayOffice&)> args;
    std::string ini;
    std::string installType;
    // Any one of these codes is accepted.
    std::vector<int> codes;
    std::vector<std::string> lines;   // each must be in the day's log
    // True when the log must contain "Konec gzeq"; when false, that line must be absent.
    bool normalEnd;
};

// Each case gets its own office, and with it a fresh start folder, so DayLog holds the lines of
// that run alone. The collected g_log would not do here: it is cleared once per test and still
// holds the earlier cases.
TEST_F(GatewayLibrary, StartUpExitCodesAndTheirLogLines) {
    static constexpr WinText kEmi("Chyba při čtení EMI = ");
    static constexpr WinText kPort("Chyba nastavení portu.");
    static constexpr WinText kModem("Chyba nastavení modemu.");
    const std::vector<ExitCase> cases = {
        {"empty queue in single-run mode", [](GatewayOffice& g) { return g.Args({"/s"}); }, kTcpLine, "LAN", {0},
         {"Start gzeq", "StartPath=", "SupportPath=", "Konec gzeq"}, true},
        {"no mzeq.emi",
         [](GatewayOffice& g) {
             // Points /emi at the newly made, empty start folder and not at the office. Args is
             // not used, as it would add the office's own /emi.
             return std::vector<std::string>{"", "/emi:" + g.dir.dos() + "start\\", "/start:" + g.start, "/dbgffff", "/s"};
         },
         kTcpLine, "LAN", {2}, {"Start gzeq", kEmi.c_str()}, false},
        {"a line that cannot be opened", [](GatewayOffice& g) { return g.Args({"/s"}); },
         "[gzeqpc1]\r\nMainMode=gaTelefon\r\nSubMode=gaMailZeq\r\nComPath=/nonexistent/zeq-modem\r\n", "LAN",
         {200, 202}, {"Start gzeq"}, false},
        {"a mother office on an RMV installation", [](GatewayOffice& g) { return g.Args({"/s", "/l:" + g.start}); },
         kTcpLine, "RMV", {1}, {"Klient pro VAN nepodporuje LAN provoz !"}, false},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayOffice g(c.ini, "mszeq.ini", c.installType);
        EXPECT_TRUE(StatusIsZero());
        GatewayThread t(c.args(g));
        int code = t.Wait();
        // A line that cannot be opened may end with 200 or 202. Whichever comes, the checks below
        // demand the log line that belongs to that code.
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << code;
        std::string log = g.DayLog();
        for (const std::string& l : c.lines) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
        if (code == 200) {
            EXPECT_NE(log.find(kPort.c_str()), std::string::npos);
        }
        if (code == 202) {
            EXPECT_NE(log.find(kModem.c_str()), std::string::npos);
        }
        EXPECT_EQ(log.find("Konec gzeq") != std::string::npos, c.normalEnd);
        // Every exit leaves no records behind.
        EXPECT_TRUE(StatusIsZero());
        // Activation answers 0 with no gateway left; the steering test gets 1 for the same call
        // while one runs.
        EXPECT_EQ(Lib().actDeAct(1), 0);
    }
}

TEST_F(GatewayLibrary, RequestsOfTheExportsSteerARunningGateway) {
    GatewayOffice g(kTcpLine);
    // BRNO over TCP/IP, at a port where nothing listens.
    plat::SocketHandle probe = plat::ListenLoopback(0);
    // The probe listener only serves to obtain a free port number. It is closed before the gateway
    // dials, so a connection there finds no listener.
    ASSERT_NE(probe, plat::kNoSocket);
    const std::string closedPort = std::to_string(plat::LocalPort(probe));
    plat::CloseSocket(probe);
    zeqtest::DestinationFiles d;
    d.name = "BRNO";
    d.kind = 6;
    d.gid = true;
    d.tcpHost = "127.0.0.1";
    d.tcpPort = closedPort;
    zeqtest::WriteDestinationFiles(g.office->tree(), d);

    // Declared after the office, so on any exit from the test the thread is joined before the
    // folders it works in are removed.
    GatewayThread t(g.Args({}));
    ASSERT_TRUE(zeqtest::Eventually([] { return LogHas("SupportPath="); }));
    // The start-up has ended once the loop takes a request.
    Lib().forceReread();
    ASSERT_TRUE(zeqtest::Eventually([] { return LogHas("SpeedUp : 4"); }, 10000)) << LogText();
    char name[kPostOfficeNameBytes] = "x";
    Lib().officeName(name);
    EXPECT_STREQ(name, "PRAHA");
    char path[kLogPathBytes] = "";
    Lib().logPath(path);
    EXPECT_EQ(std::string(path), g.start);

    // Deactivated and active again.
    EXPECT_EQ(Lib().actDeAct(0), 0);
    EXPECT_EQ(Lib().actDeAct(1), 1);

    // A break with no connection to break is dropped by the next pass, so it
    // cannot abort a later call.
    Lib().breakAction();
    EXPECT_TRUE(zeqtest::Eventually([] { return Lib().breakState() == 0; }, 5000));

    // ForceReread reads the queue at once: the new consignment shows.
    EXPECT_TRUE(Queue().empty());
    zeqtest::ConsignmentSpec s;
    s.sender = zeqtest::MakeParticipant("Odesilatel", "PRAHA", 'G', "0000001a");
    s.addressee = zeqtest::MakeParticipant("Adresat", "BRNO", 'V', "0000003b");
    g.office->AddConsignment(s);
    Lib().forceReread();
    // The first and last match differ only once the line occurs twice, which tells this request
    // from the earlier one. With no match both are npos and the test goes on waiting.
    EXPECT_TRUE(zeqtest::Eventually([] { return LogText().find("SpeedUp : 4") != LogText().rfind("SpeedUp : 4"); },
                                    10000));
    // The log line shows that the request was taken, not that the queue has been read, so the
    // queue is polled separately.
    ASSERT_TRUE(zeqtest::Eventually([] { return Queue().size() == 1; }, 10000)) << LogText();
    EXPECT_EQ(Queue()[0], (std::pair<std::string, char>("BRNO", 'V')));

    // The request also called the destination at once; nothing answers, so
    // the call is postponed and the destination stays queued.
    static constexpr WinText kNext("Příští pokus o spojení");
    // Counts the postponed calls in one snapshot of the log. The search resumes one character
    // after each match and stops at npos.
    auto attempts = [] {
        std::string log = LogText();
        size_t n = 0;
        for (size_t at = log.find(kNext.c_str()); at != std::string::npos; at = log.find(kNext.c_str(), at + 1)) ++n;
        return n;
    };
    // The first postponement has to be in the log before SpeedUpEx is called; only then does a
    // count of 2 show that the second call came from it.
    EXPECT_TRUE(zeqtest::Eventually([&] { return attempts() == 1; }, 15000)) << LogText();
    static constexpr WinText kDialFailed("Chyba vytáčení čísla v popisném souboru - implicitní verze.");
    EXPECT_TRUE(LogHas(kDialFailed.c_str())) << LogText();
    // SpeedUpEx raises the destination and calls it again now, although its
    // next call is Postpone minutes away.
    Lib().speedUpEx("BRNO", 'V', 0);
    EXPECT_TRUE(zeqtest::Eventually([] { return LogHas("SpeedUpEx - Name : BRNO; Type : V; Online : 0"); }, 15000)) << LogText();
    EXPECT_TRUE(zeqtest::Eventually([] { return LogHas("SpeedUpEx set super high"); }, 15000)) << LogText();
    EXPECT_TRUE(zeqtest::Eventually([&] { return attempts() == 2; }, 15000)) << LogText();
    EXPECT_EQ(Queue().size(), 1u);

    // ExitGate from this thread ends the gateway without waiting for a timer.
    Lib().exitGate();
    EXPECT_TRUE(zeqtest::Eventually([&] { return t.Done(); }, 5000));
    EXPECT_EQ(t.Wait(), 0);
    EXPECT_NE(g.DayLog().find("Konec gzeq"), std::string::npos);
    EXPECT_TRUE(StatusIsZero());
    // BRNO was never reached and was still queued a moment ago; the export reports an empty queue
    // because the gateway has ended.
    EXPECT_TRUE(Queue().empty());
}

TEST_F(GatewayLibrary, AnAnsweringGatewayOnAnAcceptedSocketEndsAfterOneSession) {
    GatewayOffice g(kTcpLine);
    // The listen queue lets connect finish before accept is called, so one thread can play both
    // ends.
    plat::SocketHandle listener = plat::ListenLoopback(0, 1);
    ASSERT_NE(listener, plat::kNoSocket);
    sockaddr_in a = LoopbackAddressOf(listener);
    int caller = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GT(accepted, 0);
    close(listener);

    // The option carries the bare descriptor number, which means something to the gateway only
    // because it runs in the same process.
    GatewayThread t(g.Args({"/telnet:" + std::to_string(accepted)}));
    ASSERT_TRUE(zeqtest::Eventually([] { return LogHas("SupportPath="); }));
    const char enq = 0x05;
    ASSERT_EQ(write(caller, &enq, 1), 1);
    // The caller drops the line during the greeting: the session ends there.
    shutdown(caller, SHUT_RDWR);
    EXPECT_EQ(t.Wait(), 0);
    static constexpr WinText kCalls("Volá MailZeq");
    EXPECT_TRUE(LogHas(kCalls.c_str())) << LogText();
    EXPECT_NE(g.DayLog().find("Konec gzeq"), std::string::npos);
    close(caller);
}

// A terminal program that uploads by ZMODEM over an accepted socket: the
// parcel becomes one consignment in the owner's mailbox and the gateway ends.
TEST_F(GatewayLibrary, ATelnetGatewayReceivesOneZmodemParcelAndEnds) {
    GatewayOffice g("[gzeqpc1]\r\nMainMode=gaTcpIp\r\nSubMode=gaZmodem\r\nReadQueue=60\r\nActivation=2\r\n");
    std::string parcel = g.dir.file("parcel.txt");
    // 50000 letters and "konec" with its line end make 50007 bytes.
    zeqtest::WriteText(parcel, std::string(50000, 'z') + "konec\r\n");
    plat::SocketHandle listener = plat::ListenLoopback(0, 1);
    ASSERT_NE(listener, plat::kNoSocket);
    sockaddr_in a = LoopbackAddressOf(listener);
    const std::string target = "TCP:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const std::string sz = "EXEC:sz -q " + parcel;
    // The pointers refer to target and sz, which must stay alive and unchanged until the program
    // has been spawned. The casts are needed because posix_spawnp takes non-const strings.
    std::vector<char*> args = {const_cast<char*>("socat"), const_cast<char*>(target.c_str()),
                               const_cast<char*>(sz.c_str()), nullptr};
    pid_t peer = -1;
    // posix_spawnp returns an error number and not -1, so success is 0. socat joins the connection
    // to the input and output of sz.
    ASSERT_EQ(posix_spawnp(&peer, "socat", nullptr, nullptr, args.data(), environ), 0);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GT(accepted, 0);
    close(listener);

    GatewayThread t(g.Args({"/telnet:" + std::to_string(accepted)}));
    EXPECT_EQ(t.Wait(30000), 0) << LogText();
    int st = 0;
    // Collected after the gateway has ended, so the peer has had the whole session to finish. It
    // must have exited by itself with status 0, not by a signal.
    EXPECT_EQ(waitpid(peer, &st, 0), peer);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    static constexpr WinText kCalls("Volá Zmodem");
    EXPECT_TRUE(LogHas(kCalls.c_str())) << LogText();
    std::vector<plat::DirEntry> found;
    plat::SearchFolder(g.office->tree().Mailbox(1) + "*.*", found);
    // Only the part of each name from its first dot is kept, as the base name is not known
    // beforehand. Three files are expected: one ".zas", one ".sou" and a third whose ending is not
    // checked.
    std::vector<std::string> names;
    for (const auto& e : found)
        if (!e.isFolder) names.push_back(e.name.substr(e.name.find('.')));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names.size(), 3u);
    EXPECT_TRUE(std::count(names.begin(), names.end(), ".zas") == 1 &&
                std::count(names.begin(), names.end(), ".sou") == 1) << LogText();
}

TEST_F(GatewayLibrary, TheLineConfigurationIsFoundWhateverTheCaseOfItsName) {
    // The other tests write "mszeq.ini"; on a case-sensitive file system this is a different name,
    // so it is found only by a search that ignores case.
    GatewayOffice g(kTcpLine, "MSZEQ.INI");
    GatewayThread t(g.Args({"/s"}));
    // Read as a TCP/IP line: no modem to set up, and the empty queue ends it.
    EXPECT_EQ(t.Wait(), 0);
    EXPECT_TRUE(LogHas("Nacten main provoz : gaTcpIp")) << LogText();
}

TEST_F(GatewayLibrary, ALineConfigurationThatGoesAwayDoesNotEndTheGateway) {
    GatewayOffice g(kTcpLine);
    GatewayThread t(g.Args({}));
    // The file goes only once the loop runs (the start-up reads it after
    // its first lines): the loop takes a request only then.
    ASSERT_TRUE(zeqtest::Eventually([] { return LogHas("SupportPath="); }));
    Lib().forceReread();
    ASSERT_TRUE(zeqtest::Eventually([] { return LogHas("SpeedUp : 4"); }, 10000)) << LogText();
    ASSERT_EQ(std::remove(zeqtest::OfficeTree::Linux(g.office->home() + "mszeq.ini").c_str()), 0);
    Lib().forceReread();
    EXPECT_TRUE(zeqtest::Eventually([] { return LogHas("ini soubor nepristupny"); }, 5000)) << LogText();
    // The next pass runs on; the gateway ends only when asked.
    Lib().forceReread();
    // Compares the last request with the first report of the missing file, so it holds only for a
    // request logged after that report. Without a report find gives npos, and no position is
    // greater.
    EXPECT_TRUE(zeqtest::Eventually([] { return LogText().rfind("SpeedUp : 4") > LogText().find("ini soubor"); }, 5000));
    EXPECT_FALSE(t.Done());
    Lib().exitGate();
    EXPECT_EQ(t.Wait(), 0);
}

TEST_F(GatewayLibrary, TheInterruptSignalOnlyRaisesTheBreakRequest) {
    // The keyword struct is needed, since the function sigaction hides the type of the same name.
    struct sigaction before {};
    sigaction(SIGINT, nullptr, &before);
    GatewayOffice g(kTcpLine);
    GatewayThread t(g.Args({}));
    ASSERT_TRUE(zeqtest::Eventually([] { return LogHas("SupportPath="); }));
    // Sent only after the start-up line has been seen: under the default action the signal would
    // end the test program itself.
    raise(SIGINT);
    EXPECT_TRUE(zeqtest::Eventually([] { return LogHas("Caught it!"); }, 5000));
    EXPECT_FALSE(t.Done());
    Lib().exitGate();
    EXPECT_EQ(t.Wait(), 0);
    // The host's own handling comes back when the gateway ends.
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    // (SIG_DFL, or SIG_IGN for a test run in the background of a shell.)
    EXPECT_EQ(now.sa_handler, before.sa_handler);
}

// Rings reported as "RING" lines are counted on from one ring to the next:
// with Rings=2 the second one answers (a ZMODEM line answers with ATA).
TEST_F(GatewayLibrary, TheSecondRingLineAnswersTheCall) {
    zeqtest::TempDir simDir("zeq-ring");
    modemsim::Simulator sim;
    modemsim::ModemConfig cfg;
    cfg.number = "900";
    const std::string sock = simDir.file("ring.sock");
    ASSERT_TRUE(sim.AddSocketModem(cfg, sock));
    sim.Start();
    // Set before the gateway starts, so that COM65 in its configuration leads to the simulator's
    // socket.
    setenv("ZEQ_COM65", ("sim:" + sock).c_str(), 1);
    GatewayOffice g("[gzeqpc1]\r\nMainMode=gaTelefon\r\nSubMode=gaZmodem\r\nComPath=COM65\r\nRings=2\r\n"
                    "UseRI=0\r\nUseDCD=0\r\nReadQueue=60\r\nActivation=2\r\n");
    GatewayThread t(g.Args({}));
    Lib().forceReread();
    ASSERT_TRUE(zeqtest::Eventually([] { return LogHas("SpeedUp : 4"); }, 20000)) << LogText();
    ASSERT_TRUE(zeqtest::Eventually([&] { return sim.TerminalConnected("900"); }));
    // One ring after the other, each once the gateway has read the last:
    // the first ones may come before the ring guard of the start-up is over.
    auto ringLines = [] {
        size_t n = 0;
        const std::string log = LogText();
        for (size_t at = log.find("RING\n"); at != std::string::npos; at = log.find("RING\n", at + 1)) ++n;
        return n;
    };
    // Sends one ring and waits up to 5 seconds for the count to rise, so two rings cannot run
    // together. It returns false if the gateway did not log the line.
    auto ring = [&] {
        size_t before = ringLines();
        sim.SendUnsolicited("900", "\r\nRING\r\n");
        return zeqtest::Eventually([&] { return ringLines() > before; }, 5000);
    };
    // The condition itself rings, so a ring that was read but not counted is followed by another
    // until "Ring 1" appears.
    ASSERT_TRUE(zeqtest::Eventually([&] { return ring() && LogHas("Ring 1"); }, 10000)) << LogText();
    ASSERT_TRUE(ring());
    EXPECT_TRUE(zeqtest::Eventually([] { return LogHas("Ring 2"); }, 10000)) << LogText();
    EXPECT_TRUE(zeqtest::Eventually([] { return LogHas("Sending ATA"); }, 10000));
    // Asks the simulator too: the log tells what the gateway meant to send, this tells what the
    // modem received.
    EXPECT_TRUE(zeqtest::Eventually([&] { return sim.LastCommand("900") == "ATA"; }, 10000));
    Lib().exitGate();
    EXPECT_EQ(t.Wait(), 0);
    sim.Stop();
    // The environment belongs to the whole test process, so the mapping is taken back for later
    // tests.
    unsetenv("ZEQ_COM65");
}

}  // namespace
