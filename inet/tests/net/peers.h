// Real servers and scripted servers for the Internet client tests, each
// started on a free loopback port with its configuration in a temporary
// folder and stopped (by its own process id) when the object goes away.
#pragma once

#include <arpa/inet.h>
#include <iconv.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "inet/net/connection.h"
#include "tests/fixtures/testfix.h"

extern char** environ;

namespace inettest {

// A text as a JSON string for the scripted server (bytes above 127 as they are).
inline std::string Json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A socket listening on 127.0.0.1 at a free port, which *port is set to.
inline int ListenOnLoopback(int* port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    listen(s, 4);
    return s;
}

// A loopback port that was free a moment ago.
inline int FreePort() {
    int port = 0;
    close(ListenOnLoopback(&port));
    return port;
}

// A socket connected to 127.0.0.1 at port; -1 (nothing left open) when the
// connection is refused.
inline int ConnectToLoopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    close(s);
    return -1;
}

inline bool PortOpen(int port) {
    int s = ConnectToLoopback(port);
    if (s < 0) return false;
    close(s);
    return true;
}

inline bool WaitPort(int port, int ms = 10000) {
    return zeqtest::Eventually([&] { return PortOpen(port); }, ms);
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The file's content; "" when there is none.
inline std::string ReadFile(const std::string& path) {
    return zeqtest::Exists(path) ? zeqtest::ReadText(path) : std::string();
}

// The account the servers run as: "nobody" when the tests run as the
// superuser (the servers are started through setpriv), else the caller's own.
struct ServerAccount {
    uid_t uid;
    gid_t gid;
    std::string user, group;
};

inline ServerAccount Account() {
    ServerAccount a;
    bool root = getuid() == 0;
    a.uid = root ? 65534 : getuid();
    a.gid = root ? 65534 : getgid();
    const passwd* pw = getpwuid(a.uid);
    const group* gr = getgrgid(a.gid);
    a.user = pw ? pw->pw_name : "nobody";
    a.group = gr ? gr->gr_name : "nogroup";
    return a;
}

// argv run as the server account with the folder (handed to that account
// first) as its TMPDIR, so that the server's own temporary files (Dante's
// lock files, Python's) go where it may write.
inline std::vector<std::string> Unprivileged(std::vector<std::string> argv, const std::string& folder) {
    std::vector<std::string> out;
    if (getuid() == 0) {
        zeqtest::Run({"/bin/chown", "-R", "65534:65534", folder});
        out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    out.push_back("/usr/bin/env");
    out.push_back("TMPDIR=" + folder);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Whether the server account can search every folder on the way to path
// (asked of the system as that account, not worked out from mode bits).
inline bool ReachableByServer(const std::string& path) {
    if (getuid() != 0) return ::access(path.c_str(), X_OK) == 0;
    return zeqtest::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/test",
                         "-x", path}).status == 0;
}

// Where server folders go: the first of $TMPDIR, /tmp, /var/tmp and /dev/shm
// that the server account can reach ($TMPDIR when none can).
inline const std::string& ServerFolderBase() {
    static const std::string base = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::vector<std::string> candidates;
        if (tmp && *tmp) candidates.push_back(tmp);
        for (const char* c : {"/tmp", "/var/tmp", "/dev/shm"}) candidates.push_back(c);
        for (auto& c : candidates)
            if (ReachableByServer(c)) return c;
        return candidates.front();
    }();
    return base;
}

// The folder of a server that runs as the server account (configuration,
// log, pid file, mail), mode 0700 and handed to that account by
// Unprivileged.  It is made where that account can reach it, so that the
// tests pass whatever the mode of the caller's temporary folder; it goes
// with its contents (unless ZEQ_KEEP_TMP is set).
class ServerDir {
public:
    explicit ServerDir(const std::string& tag) {
        std::string pattern = ServerFolderBase() + "/zeq-" + tag + "-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data())) path_ = buffer.data();
    }
    ~ServerDir() {
        if (path_.empty() || std::getenv("ZEQ_KEEP_TMP")) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ServerDir(const ServerDir&) = delete;
    ServerDir& operator=(const ServerDir&) = delete;
    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

// A program started with an argument vector; stopped by its pid.
class Child {
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv) { Start(argv); }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    void Start(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    // Waits for a program that detaches itself.
    int Wait() {
        int st = 0;
        if (pid_ > 0) waitpid(pid_, &st, 0);
        pid_ = -1;
        return st;
    }
    pid_t pid() const { return pid_; }
private:
    pid_t pid_ = -1;
};

// Stops a daemon by the pid it wrote into its pid file.
inline void StopByPidFile(const std::string& path) {
    std::ifstream in(path);
    long pid = 0;
    if (in >> pid && pid > 1) {
        kill(static_cast<pid_t>(pid), SIGTERM);
        zeqtest::Eventually([&] { return kill(static_cast<pid_t>(pid), 0) != 0; }, 5000);
    }
}

struct PopUser {
    std::string name, password, mbox;  // mbox: the user's inbox in mbox form
};

// dovecot's POP3 server with a passwd-file (plain passwords, so that APOP
// works) and one mbox inbox per user.
class Dovecot {
public:
    Dovecot(const std::vector<PopUser>& users) : dir_("dovecot"), port_(FreePort()) {
        std::string d = dir_.path();
        ServerAccount acct = Account();
        std::string passwd;
        zeqtest::Run({"/bin/mkdir", "-p", d + "/run", d + "/home"});
        for (auto& u : users) {
            passwd += u.name + ":{PLAIN}" + u.password + "\n";
            zeqtest::Run({"/bin/mkdir", "-p", d + "/home/" + u.name + "/mail"});
            WriteFile(d + "/home/" + u.name + "/inbox", u.mbox);
        }
        WriteFile(d + "/passwd", passwd);
        std::string ids = "uid=" + std::to_string(acct.uid) + " gid=" + std::to_string(acct.gid);
        WriteFile(d + "/dovecot.conf",
                  "base_dir = " + d + "/run\n"
                  "state_dir = " + d + "/run\n"
                  "log_path = " + d + "/dovecot.log\n"
                  "protocols = pop3\nlisten = 127.0.0.1\nssl = no\n"
                  "disable_plaintext_auth = no\nauth_mechanisms = plain apop\nauth_failure_delay = 0\n"
                  "mail_location = mbox:~/mail:INBOX=~/inbox\n"
                  "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + d + "/passwd\n}\n"
                  "userdb {\n  driver = static\n  args = " + ids + " home=" + d + "/home/%u\n}\n"
                  "service pop3-login {\n  chroot =\n  inet_listener pop3 {\n    address = 127.0.0.1\n"
                  "    port = " + std::to_string(port_) + "\n  }\n}\n"
                  "service imap-login {\n  chroot =\n}\nservice anvil {\n  chroot =\n}\n"
                  "default_login_user = " + acct.user + "\ndefault_internal_user = " + acct.user + "\n"
                  "default_internal_group = " + acct.group + "\n");
        Child master(Unprivileged({"/usr/sbin/dovecot", "-c", d + "/dovecot.conf"}, d));
        master.Wait();  // the master detaches itself
        ready_ = WaitPort(port_);
    }
    ~Dovecot() { StopByPidFile(dir_.path() + "/run/master.pid"); }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string inbox(const std::string& user) const { return ReadFile(dir_.path() + "/home/" + user + "/inbox"); }
    std::string log() const { return ReadFile(dir_.path() + "/dovecot.log"); }
private:
    ServerDir dir_;
    int port_;
    bool ready_ = false;
};

// Dante as a SOCKS 4 server; connections to blockedPort are refused by rule.
class Dante {
public:
    explicit Dante(int blockedPort) : dir_("dante"), port_(FreePort()) {
        std::string d = dir_.path();
        WriteFile(d + "/danted.conf",
                  "logoutput: " + d + "/danted.log\n"
                  "internal: 127.0.0.1 port = " + std::to_string(port_) + "\n"
                  "external: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                  "user.unprivileged: " + Account().user + "\n"
                  "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                  "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " + std::to_string(blockedPort) + " }\n"
                  "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n");
        child_.Start(Unprivileged({"/usr/sbin/danted", "-f", d + "/danted.conf", "-p", d + "/danted.pid"}, d));
        ready_ = WaitPort(port_);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string log() const { return ReadFile(dir_.path() + "/danted.log"); }
private:
    ServerDir dir_;
    int port_;
    Child child_;
    bool ready_ = false;
};

// A Python script of this folder listening on a free port: the port is the
// script's first argument.
class ScriptServer {
public:
    ScriptServer(const std::string& script, std::vector<std::string> args) : port_(FreePort()) {
        std::vector<std::string> argv = {zeqtest::kPython, zeqtest::SourcePath("inet/tests/net/" + script),
                                         std::to_string(port_)};
        for (auto& a : args) argv.push_back(a);
        child_.Start(argv);
        ready_ = WaitPort(port_);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
private:
    int port_;
    Child child_;
    bool ready_ = false;
};

// Runs this test program again for the tests that filter selects, with
// TMPDIR at a fresh folder of mode 0700 that no other account may enter.
// The result's out holds the program's report; ran is the count of tests
// that passed ("[  PASSED  ] n tests").
struct PrivateTmpRun {
    zeqtest::RunResult result;
    int passed = 0;
};

inline PrivateTmpRun RunWithPrivateTmp(const std::string& filter) {
    PrivateTmpRun run;
    zeqtest::TempDir tight("private-tmp");
    ::chmod(tight.path().c_str(), 0700);
    char self[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return run;
    run.result = zeqtest::Run({"/usr/bin/env", "TMPDIR=" + tight.path(), self, "--gtest_filter=" + filter});
    const std::string mark = "[  PASSED  ] ";
    size_t at = run.result.out.rfind(mark);
    if (at != std::string::npos) run.passed = std::atoi(run.result.out.c_str() + at + mark.size());
    return run;
}

// Status texts and percentages sent to the status window.
struct StatusLog {
    std::vector<std::string> texts;
    std::vector<long> percents;
    std::vector<std::string> raw;   // the texts as they arrived (Windows-1250)
    bool Has(const std::string& text) const {
        for (auto& t : texts)
            if (t == text) return true;
        return false;
    }
};

inline StatusLog* g_status = nullptr;

// Status texts arrive in Windows-1250; the tests compare them with UTF-8
// literals, so each is read back through iconv (an independent converter).
inline std::string FromWindows1250(const std::string& text) {
    iconv_t cd = iconv_open("UTF-8", "CP1250");
    if (cd == reinterpret_cast<iconv_t>(-1)) return text;
    std::string out(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size(), outLeft = out.size();
    char* o = out.data();
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return "<not Windows-1250: " + text + ">";
    out.resize(out.size() - outLeft);
    return out;
}

inline void RecordStatus(StatusWindow, uint32_t, uint16_t wParam, intptr_t lParam) {
    if (!g_status) return;
    if (wParam == kStatusText) {
        std::string raw = reinterpret_cast<const char*>(lParam);
        g_status->raw.push_back(raw);
        g_status->texts.push_back(FromWindows1250(raw));
    } else {
        g_status->percents.push_back(static_cast<long>(lParam));
    }
}

// Installs the recorder and short pauses for one test.
class StatusScope {
public:
    StatusScope() {
        g_status = &log;
        InetStatusHook = RecordStatus;
        ConnectionClosePauseMs = 0;
        WinsockStartup();
    }
    ~StatusScope() {
        g_status = nullptr;
        InetStatusHook = nullptr;
    }
    StatusLog log;
    StatusWindow window() { return &log; }
};

}  // namespace inettest
