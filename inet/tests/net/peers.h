// Real servers and scripted servers for the Internet client tests, each
// started on a free loopback port with its configuration in a temporary
// folder and stopped (by its own process id) when the object goes away
// (the mail servers themselves are in mail_servers.h).
#pragma once

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "inet/net/connection.h"
#include "inet/tests/net/mail_servers.h"
#include "tests/fixtures/testfix.h"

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
