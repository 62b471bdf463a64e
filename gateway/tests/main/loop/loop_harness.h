// A gateway for the main loop's tests: GatewayMain on its own thread, on a
// simulated telephone modem (a socket modem at number kNumber) and on the
// test's clock, with every log line collected.  The clock moves with the
// gateway's waits while the start-up sets the modem up; once the loop runs it
// is held, and only the test moves it on, so a quiet time of seconds costs no
// real time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/main/gateway_options.h"
#include "gateway/main/loop/gateway_control.h"
#include "gateway/main/loop/gateway_main.h"
#include "gateway/main/status_record.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/util/log.h"
#include "tests/fixtures/testfix.h"
#include "tests/modemsim/modemsim.h"
#include "tests/officebuilder/office_config_builder.h"

namespace looptest {

inline constexpr const char* kNumber = "900";
inline constexpr const char* kComVar = "ZEQ_COM66";

inline std::mutex g_logLock;
inline std::string g_log;

inline void Collect(const char* line) {
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log += line;
}

inline std::string LogText() {
    std::lock_guard<std::mutex> guard(g_logLock);
    return g_log;
}

inline size_t LogSize() { return LogText().size(); }

// Whether part was logged at or after position from.
inline bool LoggedSince(size_t from, const std::string& part) {
    return LogText().find(part, from) != std::string::npos;
}

inline size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

inline uint8_t StatusState() {
    std::lock_guard<std::mutex> guard(StatusRecordLock);
    return StatusRecordPtr ? StatusRecordPtr->State : 0xFF;
}

// Moves with the gateway's waits until held; then only the test moves it.
class HeldClock : public plat::ManualClock {
public:
    void Sleep(uint32_t ms) override {
        if (!held_.load()) Advance(ms);
    }
    void Hold(bool on) { held_ = on; }

private:
    std::atomic<bool> held_{false};
};

class LoopGateway {
public:
    explicit LoopGateway(const std::string& tag) : dir_(tag) {
        {
            std::lock_guard<std::mutex> guard(g_logLock);
            g_log.clear();
        }
        DisplayHook = Collect;
    }

    // Ends the gateway however the test ends.
    ~LoopGateway() {
        Stop();
        DisplayHook = nullptr;
        unsetenv(kComVar);
    }

    LoopGateway(const LoopGateway&) = delete;
    LoopGateway& operator=(const LoopGateway&) = delete;

    modemsim::Simulator& sim() { return sim_; }
    HeldClock& clock() { return clock_; }

    // Starts the gateway with the line settings `lines` (the [gzeqpc1]
    // entries after ComPath, each ending in CR LF) on the modem `cfg` (its
    // number is set here), and holds the clock once the loop runs.  The loop
    // runs once it takes a request; a second later the timers it started
    // with 0 s have run out.
    void Start(const std::string& lines, modemsim::ModemConfig cfg = {}) {
        cfg.number = kNumber;
        const std::string sock = dir_.file("line.sock");
        ASSERT_TRUE(sim_.AddSocketModem(cfg, sock));
        sim_.Start();
        simStarted_ = true;
        setenv(kComVar, ("sim:" + sock).c_str(), 1);

        zeqtest::OfficeConfigOptions o;
        o.installType = "LAN";
        o.users = {{0x1a, 0x0001}};
        office_ = std::make_unique<zeqtest::ConfiguredOffice>(dir_, o);
        zeqtest::WriteText(zeqtest::OfficeTree::Linux(office_->home() + "mszeq.ini"),
                           "[gzeqpc1]\r\nMainMode=gaTelefon\r\nComPath=COM66\r\n" + lines);
        const std::string start = dir_.dos() + "start\\";
        ASSERT_EQ(plat::MakeFolder(start), 0);

        onClock_.emplace(clock_);
        args_ = {"", "/emi:" + office_->home(), "/start:" + start, "/dbgffff"};
        for (auto& a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        // The gateway loads and frees its own configuration.
        PostOfficeCfg = nullptr;
        gateway_ = std::thread([this] {
            code_ = GatewayMain(static_cast<int>(args_.size()), argv_.data());
            done_ = true;
        });

        ASSERT_TRUE(zeqtest::Eventually([] { return LogText().find("SupportPath=") != std::string::npos; }, 20000))
            << LogText();
        PostRequest(REQUEST_FORCE_REREAD);
        ASSERT_TRUE(zeqtest::Eventually([] { return LogText().find("SpeedUp : 4") != std::string::npos; }, 20000))
            << LogText();
        clock_.Hold(true);
        clock_.Advance(1000);
    }

    // A line of the modem that the loop only logs: once it shows, the loop
    // has done with everything the line brought before it.
    bool Ping() {
        const size_t from = LogSize();
        for (int i = 0; i < 20; ++i) {
            sim_.SendUnsolicited(kNumber, "\r\nOK\r\n");
            if (zeqtest::Eventually([&] { return LoggedSince(from, "! OK\n"); }, 500)) return true;
        }
        return false;
    }

    // Ends the gateway: its exit code, or -1 when it did not end in time.
    int Stop() {
        if (gateway_.joinable()) {
            clock_.Hold(false);
            ExitFlag = 1;
            WakeGateway();
            ended_ = zeqtest::Eventually([&] { return done_.load(); }, 20000);
            gateway_.join();
            ResetGatewayOptions();
        }
        onClock_.reset();
        if (simStarted_) {
            sim_.Stop();
            simStarted_ = false;
        }
        return ended_ ? code_ : -1;
    }

private:
    zeqtest::TempDir dir_;
    modemsim::Simulator sim_;
    bool simStarted_ = false;
    std::unique_ptr<zeqtest::ConfiguredOffice> office_;
    HeldClock clock_;
    std::optional<plat::ScopedClock> onClock_;
    std::vector<std::string> args_;
    std::vector<char*> argv_;
    std::thread gateway_;
    std::atomic<bool> done_{false};
    bool ended_ = false;
    int code_ = -1;
};

}  // namespace looptest
