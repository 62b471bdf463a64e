// socat as a peer of line tests and benchmarks: a pty pair and a TCP
// listener on 127.0.0.1.  Each object owns one socat process and ends it
// (by its process id) when it goes away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace modemsim {

class SocatProcess {
public:
    SocatProcess() = default;
    ~SocatProcess() { Stop(); }
    SocatProcess(const SocatProcess&) = delete;
    SocatProcess& operator=(const SocatProcess&) = delete;
    // Starts socat with these arguments (after the program name).
    bool Start(const std::vector<std::string>& args);
    void Stop();
    bool Running();
    pid_t pid() const { return pid_; }
private:
    pid_t pid_ = -1;
};

// Two linked ptys: what is written to one can be read from the other.
// The links are <dir>/a and <dir>/b.
class SocatPtyPair {
public:
    bool Start(const std::string& dir);
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }
    SocatProcess& process() { return proc_; }
private:
    SocatProcess proc_;
    std::string a_, b_;
};

// "socat TCP-LISTEN:<port>,bind=127.0.0.1,reuseaddr <far end>"; Start
// returns once the port accepts connections.  With unidirectional set
// the far end's bytes go to the connection only ("-u <far> TCP-LISTEN").
class SocatListener {
public:
    bool Start(const std::string& farEnd, bool unidirectional = false, bool fork = false);
    uint16_t port() const { return port_; }
    SocatProcess& process() { return proc_; }
private:
    SocatProcess proc_;
    uint16_t port_ = 0;
};

// A free TCP port on 127.0.0.1 (picked by binding port 0).
uint16_t FreeLoopbackPort();
// true when path exists within ms milliseconds.
bool WaitForPath(const std::string& path, int ms);

}  // namespace modemsim
