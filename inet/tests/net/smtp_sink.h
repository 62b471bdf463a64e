// The SMTP client pointed at a test server (SmtpSink, of mail_servers.h)
// while an object lives.
#pragma once

#include <string>

#include "inet/smtp/smtp.h"
#include "inet/tests/net/peers.h"

namespace inettest {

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
