// zeqlogin signed in and waiting in the tray, offscreen, for N seconds (20
// by default): how often its threads woke up (the voluntary context
// switches of /proc/<pid>/task/*/status), beside a peer Qt program that
// runs only the timers the window needs in that state, both at once.
//
//   quiet:     the scheduler (1000 ms); the peer runs one 1000 ms timer;
//   notified:  new mail found at the start: the tray animation (120 ms) runs
//              and the check stopped the scheduler; the peer runs a 120 ms
//              and a 1000 ms timer (an upper bound of what is needed).
//
//   login_idle_bench [seconds]
//   login_idle_bench peer <ms>...     (the peer program itself)
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

uint64_t Wakeups(pid_t pid) {
    uint64_t sum = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::strtoull(line.c_str() + 24, nullptr, 10);
    }
    closedir(d);
    return sum;
}

pid_t Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

int Peer(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    std::vector<std::unique_ptr<QTimer>> timers;
    for (int i = 2; i < argc; ++i) {
        auto t = std::make_unique<QTimer>();
        QObject::connect(t.get(), &QTimer::timeout, [] {});
        t->start(std::atoi(argv[i]));
        timers.push_back(std::move(t));
    }
    return app.exec();
}

struct Result {
    double ours = 0, peer = 0;
};

Result Measure(const std::string& root, bool notified, int seconds, const std::string& self) {
    std::string office = root + "/office", win = root + "/win";
    std::string k32 = root + "/k32";
    for (const std::string& d : {root, office, win, k32}) mkdir(d.c_str(), 0700);
    Write(office + "/MZEQ.EMI", "Type=NET\r\nOffice=PRAHA\r\nLoggedUser=NOVAK,0000ABCD\r\n");
    Write(win + "/MAILZEQ.INI", "[SETTINGS]\r\nPROFILE=P\r\n[PROFILES]\r\nP=MAILZEQ0.INI\r\n");
    Write(win + "/MAILZEQ0.INI", "[SETTINGS]\r\nMAILZEQDIR=" + office + "\r\nNEWMAILBEEP=0\r\nNEWMAILBOX=0\r\n");
    Write(k32 + "/newmail", notified ? "1 0 0 0 0\n" : "0 0 0 0 0\n");
    unlink((k32 + "/signin").c_str());
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("ZEQ_WINDOWS_DIR", win.c_str(), 1);
    setenv("ZEQ_RUNTIME_DIR", (root + "/run").c_str(), 1);
    setenv("ZEQ_KALVEX32_STATE", k32.c_str(), 1);
    setenv("ZEQ_TRAY_LOG", (root + "/tray").c_str(), 1);
    setenv("ZEQ_GATEWAY_LIBRARY", (root + "/none.so").c_str(), 1);
    pid_t ours = Spawn({std::string(ZEQ_BINARY_DIR) + "/login/zeqlogin"});
    pid_t peer = notified ? Spawn({self, "peer", "1000", "120"}) : Spawn({self, "peer", "1000"});
    // Start-up over (sign-in, the first check, the start-up timer).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    uint64_t o0 = Wakeups(ours), p0 = Wakeups(peer);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    uint64_t o1 = Wakeups(ours), p1 = Wakeups(peer);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (pid_t p : {ours, peer}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    return {static_cast<double>(o1 - o0) / wall, static_cast<double>(p1 - p0) / wall};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "peer") return Peer(argc, argv);
    int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    char root[] = "/tmp/zeq-idle-XXXXXX";
    if (!mkdtemp(root)) return 1;
    std::string self = "/proc/self/exe";
    char path[4096] = {};
    ssize_t n = readlink(self.c_str(), path, sizeof path - 1);
    if (n > 0) self.assign(path, static_cast<size_t>(n));
    for (bool notified : {false, true}) {
        Result r = Measure(std::string(root) + (notified ? "/notified" : "/quiet"), notified, seconds, self);
        std::printf("%-9s zeqlogin %.2f wake-ups/s, timers-only peer %.2f wake-ups/s, ratio %.2f\n",
                    notified ? "notified" : "quiet", r.ours, r.peer, r.peer > 0 ? r.ours / r.peer : 0.0);
    }
    pid_t p = Spawn({"/bin/rm", "-rf", root});
    waitpid(p, nullptr, 0);
    return 0;
}
