/*
 * Runs socat as a child process and waits until what it offers can be used. A successful fork does
 * not yet mean that socat is ready, so the pty pair polls for its two links and the listener polls
 * the kernel's table of TCP sockets. Both build on one process object whose pid_ is -1 when no
 * child is left to collect.
 */
#include "tests/modemsim/socat_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace modemsim {

bool SocatProcess::Start(const std::vector<std::string>& args) {
    // Ends a child of an earlier Start first, so that the object never holds more than one.
    Stop();
    std::vector<std::string> all = {"socat"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, so they are taken only once that vector has its
    // final size.
    for (auto& s : all) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp("socat", argv.data());
        // _exit leaves out the exit handlers and the stdio buffers copied from the parent. A
        // missing socat therefore does not make Start fail: it shows later, when Running returns
        // false.
        _exit(127);
    }
    pid_ = pid;
    return true;
}

bool SocatProcess::Running() {
    if (pid_ < 0) return false;
    int st;
    // This call also collects an ended child, so pid_ must be cleared with it: the system may give
    // the number to another process.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void SocatProcess::Stop() {
    if (pid_ < 0) return;
    // socat ends on SIGTERM, but not while it is stuck closing a pty whose
    // output nobody reads (the close waits for the data to drain): after two
    // seconds it is killed.
    kill(pid_, SIGTERM);
    int st;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // waitpid gives 0 while the child still runs; its process id or an error ends the loop.
    while (waitpid(pid_, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

bool WaitForPath(const std::string& path, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    struct stat sb;
    while (std::chrono::steady_clock::now() < end) {
        if (stat(path.c_str(), &sb) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last look after the deadline finds a path made during the final sleep, and makes ms = 0 a
    // single check.
    return stat(path.c_str(), &sb) == 0;
}

bool SocatPtyPair::Start(const std::string& dir) {
    a_ = dir + "/a";
    b_ = dir + "/b";
    if (!proc_.Start({"PTY,raw,echo=0,link=" + a_, "PTY,raw,echo=0,link=" + b_})) return false;
    return WaitForPath(a_, 5000) && WaitForPath(b_, 5000);
}

// Returns 0 on failure. The port is free again once the socket is closed, so the caller holds no
// claim to it.
uint16_t FreeLoopbackPort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

namespace {
bool PortOpen(uint16_t port) {
    // Looks at the listening sockets without connecting (a connection would
    // be taken as the listener's one client).
    FILE* f = fopen("/proc/net/tcp", "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    char want[16];
    // The table writes ports as four upper case hex digits: port 8080 is looked for as ":1F90" at
    // the end of the local address.
    snprintf(want, sizeof want, ":%04X", port);
    while (fgets(line, sizeof line, f)) {
        // local_address is the second field; state 0A is LISTEN.
        char local[64], remote[64], state[8];
        if (sscanf(line, "%*s %63s %63s %7s", local, remote, state) == 3) {
            std::string l = local;
            if (l.size() >= 5 && l.compare(l.size() - 5, 5, want) == 0 && std::string(state) == "0A") {
                found = true;
                break;
            }
        }
    }
    fclose(f);
    return found;
}
}  // namespace

bool SocatListener::Start(const std::string& farEnd, bool unidirectional, bool fork) {
    // Another process may take the port before socat binds it. socat then exits, Running turns
    // false and ends the wait early, and the next attempt picks a new port.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = FreeLoopbackPort();
        if (port_ == 0) return false;
        std::string listen = "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr";
        if (fork) listen += ",fork";
        std::vector<std::string> args;
        // With -u socat copies from its first address to its second, so the far end has to come
        // first here.
        if (unidirectional) args = {"-u", farEnd, listen};
        else args = {listen, farEnd};
        if (!proc_.Start(args)) return false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end && proc_.Running()) {
            if (PortOpen(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        proc_.Stop();
    }
    return false;
}

}  // namespace modemsim
