// The modem set-up against a real class-1 modem: spandsp's T.31 emulator
// behind the t31harness pty.  The class-1 modulations come from the
// emulator's own "AT+FRM=?" answer; the speed probe finds the one speed at
// which a speed gate lets the emulator through.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/fax/fax_class.h"
#include "gateway/main/fax_glob.h"
#include "gateway/modem/modem_command.h"
#include "gateway/setup/modem_setup.h"
#include "gateway/tests/setup/speed_gate.h"
#include "platform/serial/serial_line.h"
#include "store/util/log.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/testfix.h"
#include "tests/t31/t31_client.h"

namespace {

// What the emulator answers to "AT+FRM=?" and "AT+FTM=?", asked directly on
// its line without the code under test.
std::string AskDirectly(const std::string& device, const std::string& command) {
    // The line is put in raw mode because a terminal's default input handling can turn each CR
    // into LF, and the cut at the end of this function looks for a '\r' after the list.
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return "<open>";
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    // Echo is switched off first. The OK to ATE0 arrives ahead of the list, so the wait below
    // looks for an OK after the first comma and not for just any OK.
    std::string c = "ATE0\r" + command + "\r";
    std::string got;
    if (write(fd, c.data(), c.size()) != static_cast<ssize_t>(c.size())) return "<write>";
    // Forty polls of up to 100 ms bound the wait to about four seconds when the modem stays
    // silent.
    for (int i = 0; i < 40; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char b[512];
            ssize_t n = read(fd, b, sizeof b);
            if (n > 0) got.append(b, static_cast<size_t>(n));
        }
        // The answer line with the commas, then its OK.
        size_t comma = got.find(',');
        if (comma != std::string::npos && got.find("OK", comma) != std::string::npos) break;
    }
    close(fd);
    size_t comma = got.find(',');
    // The markers in angle brackets hold no comma, so a caller that checks for a comma fails with
    // the marker as its message.
    if (comma == std::string::npos) return "<none>";
    // Takes the whole line around the first comma: from "\r\nOK\r\n\r\n24,48\r\n" the result is
    // "24,48".
    size_t start = got.rfind('\n', comma);
    size_t end = got.find('\r', comma);
    return got.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

class T31SetUp : public ::testing::Test {
protected:
    void SetUp() override {
        harness = std::make_unique<zeqtest::T31Harness>(T31HARNESS, dir.file("modem"));
        ASSERT_TRUE(harness->ok());
    }
    void TearDown() override {
        // A test that failed before OpenPort made a port leaves it null. The modem block belongs
        // to the port, so it is freed while the port still exists.
        if (port) {
            FreeModemBlock(port);
            ClosePort(port);
        }
        plat::SetComDevice(41, "");
    }
    void OpenPort(const std::string& device, uint32_t speed) {
        // The device must be bound to COM41 before NewSerialPort opens that name. A failed ASSERT
        // in here ends this helper, as gtest's fatal checks return from the function they stand
        // in.
        plat::SetComDevice(41, device);
        port = NewSerialPort("COM41", speed, 0, 8, 1);
        ASSERT_NE(port, nullptr);
        ASSERT_EQ(port->driver->status, 0);
        SetLineParams(port, speed, 0, 8, 1);
        ASSERT_NE(CreateModemBlock(port), nullptr);
    }
    std::string Log() const {
        std::string all;
        for (const auto& l : log) all += l;
        return all;
    }
    // Members are destroyed in reverse order, so the harness goes before the directory that holds
    // its "modem" entry.
    zeqtest::TempDir dir{"t31setup"};
    std::unique_ptr<zeqtest::T31Harness> harness;
    PortRecord* port = nullptr;
    zeqtest::LogCapture capture{0xFFFF};
    // This is a reference into capture, which must therefore be declared before it.
    std::vector<std::string>& log = capture.lines();
};

// The modulation fields are cleared so that whatever a test finds in them afterwards was written
// by the set-up.
FaxGlob ClassOneConfig() {
    FaxGlob cfg = kFaxGlobDefaults;
    cfg.LineType = LINE_TYPE_TELEPHONE;
    cfg.SubMode = SUB_MODE_FAX;
    cfg.FaxClass = 0;   // detect
    std::strcpy(cfg.Reset, "ATZ");
    std::strcpy(cfg.Konfig, "ATX3");
    std::memset(cfg.Class1Modulations, 0, sizeof cfg.Class1Modulations);
    cfg.Class1TopModulation = 0;
    return cfg;
}

// The class-1 flags and top index the list should give, computed here from
// the emulator's own answer with the speed table.
void ExpectedFlags(const std::string& list, uint32_t* flags, uint32_t* top) {
    const char* codes[6] = {"24", "48", "72", "96", "121", "145"};
    *top = 0;
    // The first two flags are set whatever the list says; the others need their code in it. For
    // "24,48,72,96" the flags are 1,1,1,1,0,0 and top ends at 3, the last index set.
    for (int i = 0; i < 6; ++i) {
        flags[i] = i < 2 || list.find(codes[i]) != std::string::npos;
        if (flags[i]) *top = static_cast<uint32_t>(i);
    }
}

TEST_F(T31SetUp, FullSetUpForClassOneFillsTheModulationsFromTheModemsList) {
    // The direct question comes before OpenPort, since two open descriptors on one line would take
    // each other's bytes.
    std::string frm = AskDirectly(harness->slave(), "AT+FRM=?");
    ASSERT_NE(frm.find(','), std::string::npos) << frm;
    OpenPort(dir.file("modem"), 19200);
    FaxGlob cfg = ClassOneConfig();
    EXPECT_EQ(SetUpModem(port, &cfg, 1), 1) << Log();
    EXPECT_EQ(cfg.FaxClass, 1);
    uint32_t flags[6], top;
    ExpectedFlags(frm, flags, &top);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(cfg.Class1Modulations[i], flags[i]) << i << " " << frm;
    EXPECT_EQ(cfg.Class1TopModulation, top);
    std::string text = Log();
    EXPECT_NE(text.find("Modulations " + frm + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ClassType  : CLASS1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("FAX support detected.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Command   : AT+FCLASS=1\n"), std::string::npos) << text;

    // A short set-up afterwards keeps the class and asks for no list.
    log.clear();
    // The log was emptied just before this call; the full set-up had left a "Modulations" line
    // that would spoil the checks below.
    EXPECT_EQ(SetUpModem(port, &cfg, 0), 1) << Log();
    EXPECT_EQ(Log().find("AT+FCLASS=?"), std::string::npos);
    EXPECT_EQ(Log().find("Modulations"), std::string::npos);
}

TEST_F(T31SetUp, TransmitListAndClassChecks) {
    std::string ftm = AskDirectly(harness->slave(), "AT+FTM=?");
    ASSERT_NE(ftm.find(','), std::string::npos) << ftm;
    OpenPort(dir.file("modem"), 19200);
    // ATE1 turns the echo back on after AskDirectly switched it off.
    char cmd[kModemTextSize] = "ATE1\r";
    char answer[kModemTextSize];
    uint16_t code;
    SendAtCommand(port, cmd, answer, &code);
    std::strcpy(cmd, "AT+FCLASS=1\r");
    SendAtCommand(port, cmd, answer, &code);
    ASSERT_EQ(code, 0);
    // The 7s and the 9 are values no correct answer contains, so an entry the probe fails to write
    // shows up in the comparison.
    uint32_t flags[6] = {0, 0, 7, 7, 7, 7};
    uint32_t top = 9;
    ProbeClass1Modulations(port, 1, flags, &top);
    uint32_t want[6], wantTop;
    ExpectedFlags(ftm, want, &wantTop);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(flags[i], want[i]) << i;
    EXPECT_EQ(top, wantTop);
    // The emulator is a class-1 modem only.
    EXPECT_EQ(CheckFaxClass(port, 0), 1);
    EXPECT_EQ(CheckFaxClass(port, 1), 1);
    EXPECT_EQ(CheckFaxClass(port, 2), FAX_CLASS_NONE);
    EXPECT_EQ(CheckFaxClass(port, 3), FAX_CLASS_NONE);
    uint8_t classes[4];
    EXPECT_EQ(DetectFaxClass(port, 0, 1, classes), 1);   // switches to class 1 and back
    EXPECT_EQ(std::string(LastAnswerText(port)), "OK");
}

TEST_F(T31SetUp, SpeedProbeFindsTheSpeedTheLineCarries) {
    setuptest::SpeedGate gate(harness->slave(), B19200);
    ASSERT_TRUE(gate.ok());
    // The port starts at 9600, a speed the gate does not carry, so an answer can come only after
    // the probe has changed the speed.
    OpenPort(gate.path(), 9600);
    uint32_t speed = 0;
    uint16_t code = 9;
    ProbeModemSpeed(port, &speed, &code, "ATZ");
    EXPECT_EQ(speed, 19200u) << Log();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(port->speed, 9600u);   // the line is set back
    std::string text = Log();
    // 38400 was tried without success, 19200 answered, and 9600 is absent from the log: the probe
    // stops at the first speed that works instead of going through the rest.
    EXPECT_NE(text.find("rychlost:38400 baud\n"), std::string::npos);
    EXPECT_NE(text.find("rychlost:19200 baud\n"), std::string::npos);
    EXPECT_EQ(text.find("rychlost:9600 baud\n"), std::string::npos);
    EXPECT_NE(text.find("Command   : ATZ\n"), std::string::npos) << text;
}

}  // namespace
