// The mail servers that the Internet client is tried against, each started
// on a free loopback port with its configuration in a folder of its own and
// stopped (by its own process id) when the object goes away: dovecot's POP3
// server and aiosmtpd storing what it receives.  They run as the caller, or
// as "nobody" when the caller is the superuser.  Only the small helpers of
// tests/fixtures are used (no test framework), so that the demonstration
// starts the same servers as the tests.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fixtures/testfix.h"

extern char** environ;

namespace inettest {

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

// aiosmtpd with the storing handler (smtp_sink.py): each message as <n>.eml
// and its envelope as <n>.env.
class SmtpSink {
public:
    // refused: the recipients it turns away, comma-separated.
    explicit SmtpSink(const std::string& refused = "") : port_(FreePort()) {
        child_.Start(Unprivileged({zeqtest::kPython, zeqtest::SourcePath("inet/tests/net/smtp_sink.py"),
                                   std::to_string(port_), dir_.path(), refused},
                                  dir_.path()));
        ready_ = WaitPort(port_);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string messagePath(int n) const { return dir_.file(std::to_string(n) + ".eml"); }
    std::string message(int n) const { return ReadFile(messagePath(n)); }
    std::string envelope(int n) const { return ReadFile(dir_.file(std::to_string(n) + ".env")); }
    // How many messages it has stored.
    int count() const {
        int n = 0;
        while (::access(dir_.file(std::to_string(n + 1) + ".env").c_str(), F_OK) == 0) ++n;
        return n;
    }
private:
    ServerDir dir_{"smtp-sink"};
    int port_;
    Child child_;
    bool ready_ = false;
};

}  // namespace inettest
