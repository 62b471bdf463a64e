// An SMTP server for the tests that send: aiosmtpd with the storing handler
// (smtp_sink.py), each message as <n>.eml and its envelope as <n>.env; and
// the client pointed at it meanwhile.
#pragma once

#include <unistd.h>

#include <string>

#include "inet/smtp/smtp.h"
#include "inet/tests/net/peers.h"

namespace inettest {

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

// The SMTP client goes to port while this lives.
class SmtpServiceAt {
public:
    explicit SmtpServiceAt(int port) : text_(std::to_string(port)) { SmtpService = text_.c_str(); }
    ~SmtpServiceAt() { SmtpService = "smtp"; }
    SmtpServiceAt(const SmtpServiceAt&) = delete;
    SmtpServiceAt& operator=(const SmtpServiceAt&) = delete;
private:
    std::string text_;
};

}  // namespace inettest
