// Shared pieces of the outgoing-call tests: an office configuration with its
// own telephone data, and the gateway's active line on a simulated modem.
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "gateway/line/active_line.h"
#include "gateway/main/fax_glob.h"
#include "gateway/modem/modem_command.h"
#include "platform/clock.h"
#include "store/config/post_office.h"
#include "tests/fixtures/sim_modem_line.h"
#include "tests/fixtures/testfix.h"

namespace dialtest {

inline void Lp(uint8_t* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    size_t n = std::strlen(text);
    field[0] = static_cast<uint8_t>(n);
    std::memcpy(field + 1, text, n);
}

// Country 420, area 2, own number 5551234 extension 17, outside-line prefix
// "0,", international prefix "00", own DNIC 2301.
struct Office {
    explicit Office(const char* outsidePrefix = "0,") {
        std::memset(&cfg, 0, sizeof cfg);
        glob = kFaxGlobDefaults;
        glob.MyPhoneNumOffset = 0;
        glob.LineType = LINE_TYPE_TELEPHONE;
        glob.SubMode = SUB_MODE_MAILZEQ;
        std::strcpy(glob.DialCommand, "ATDT");
        Lp(cfg.Record.CountryCode, 9, "420");
        Lp(cfg.Record.AreaCode, 9, "2");
        Lp(cfg.Record.OutsideLinePrefix, 9, outsidePrefix);
        Lp(cfg.Record.InternationalPrefix, 9, "00");
        Lp(cfg.Record.OwnNumbers[0], 33, "5551234");
        Lp(cfg.Record.OwnExtensions[0], 17, "17 \t");
        Lp(cfg.Record.X25Dnics[0], 5, "2301");
        Lp(cfg.Record.X25Subscribers[0], 11, "123456");
        Lp(cfg.Record.PostOfficeName, 9, "OFFICEA");
        savedCfg = PostOfficeCfg;
        savedGlob = FaxGlobPtr;
        PostOfficeCfg = &cfg;
        FaxGlobPtr = &glob;
    }
    ~Office() {
        PostOfficeCfg = savedCfg;
        FaxGlobPtr = savedGlob;
    }
    Office(const Office&) = delete;
    Office& operator=(const Office&) = delete;
    PostOfficeConfig cfg;
    FaxGlob glob;
    PostOfficeConfig* savedCfg;
    FaxGlob* savedGlob;
};

// Time of a test's clock runs fifty times as fast as real time, so that
// attempts of 110 seconds end soon; the modems keep real time.
class FastClock {
public:
    FastClock() : scoped_(clock_), pump_([this] {
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            clock_.Advance(100);
        }
    }) {}
    ~FastClock() {
        stop_ = true;
        pump_.join();
    }
    FastClock(const FastClock&) = delete;
    FastClock& operator=(const FastClock&) = delete;

private:
    plat::ManualClock clock_;
    plat::ScopedClock scoped_;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

// The gateway's active line on COM42, a simulated modem with number "100",
// watching carrier and ring, in the exchange of the simulator of lines.
class ActiveSimLine {
public:
    explicit ActiveSimLine(zeqtest::SimModemLines& lines, modemsim::ModemConfig cfg, const FaxGlob& glob) {
        cfg.number = "100";
        lines.Add(42, cfg, false);
        settings_.lineType = LINE_TYPE_TELEPHONE;
        settings_.lineFlags = LINE_FLAG_USE_DCD | LINE_FLAG_USE_RI;
        settings_.subMode = glob.SubMode;
        std::strcpy(settings_.comPath, "COM42");
        settings_.speed = 19200;
        settings_.createModemBlock = CreateModemState;
        settings_.glob = nullptr;
        lines_ = &lines;
    }
    bool Open() {
        lines_->Start();
        OpenActiveLine(settings_);
        return ActivePort && zeqtest::Eventually([&] { return lines_->sim.Dtr("100"); });
    }
    ~ActiveSimLine() {
        if (ActivePort) {
            FreeModemBlock(ActivePort);
            ClosePort(ActivePort);
            ActivePort = nullptr;
        }
        LineConnected = 0;
    }
    ActiveSimLine(const ActiveSimLine&) = delete;
    ActiveSimLine& operator=(const ActiveSimLine&) = delete;

private:
    ActiveLineSettings settings_;
    zeqtest::SimModemLines* lines_ = nullptr;
};

}  // namespace dialtest
