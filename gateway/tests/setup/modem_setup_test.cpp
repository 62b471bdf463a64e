// The modem set-up against simulated modems: the commands sent for data,
// fax classes 1, 2 and 2.0 with and without data detection, voice and SMS,
// as one table of the exact command sequences, and the start-up rules.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/fax/fax_class.h"
#include "gateway/line/active_line.h"
#include "gateway/main/fax_glob.h"
#include "gateway/modem/modem_command.h"
#include "gateway/setup/modem_setup.h"
#include "gateway/sms/sms_probe.h"
#include "gateway/tests/modem/streaming_modem.h"
#include "gateway/voice/voice_probe.h"
#include "platform/clock.h"
#include "platform/serial/serial_line.h"
#include "store/util/log.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/sim_modem_line.h"
#include "tests/fixtures/testfix.h"
#include "tests/modemsim/modem_answers.h"
#include "tests/modemsim/modemsim.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using modemsim::TranscriptEntry;

using zeqtest::Eventually;

// A simulated modem on COM42 with its modem state.
struct SimLine {
    explicit SimLine(const std::vector<TranscriptEntry>& transcript) {
        modemsim::ModemConfig cfg;
        // The simulator finds the modem by this number; later calls such as AddTranscript and
        // LastCommand must use the same "100".
        cfg.number = "100";
        cfg.transcript = transcript;
        port = lines.Add(42, cfg);
        // The lines are started only if the port was made, so a test has to assert ok before it
        // uses port.
        ok = port && lines.Start();
    }
    // Must stay declared ahead of sim, which is a reference into it and is bound in declaration
    // order.
    zeqtest::SimModemLines lines{"setup"};
    modemsim::Simulator& sim = lines.sim;
    PortRecord* port = nullptr;
    bool ok = false;
};

class ModemSetUp : public ::testing::Test {
protected:
    void TearDown() override {
        // The voice port is global state, while the port behind it belongs to a SimLine local to
        // the test. Clearing it keeps a later test from meeting a port that is gone.
        SetVoicePort(nullptr);
    }
    std::string Log() const {
        std::string all;
        for (const auto& l : log) all += l;
        return all;
    }
    // The commands the set-up logged, in order.
    std::vector<std::string> Commands() const {
        std::vector<std::string> out;
        const std::string tag = "Command   : ";
        for (const auto& l : log) {
            size_t at = l.find(tag);
            // Takes what follows the tag, less the newline that ends the entry. For "Command   :
            // ATZ\n" the sizes are 16 - 0 - 12 - 1 = 3, leaving "ATZ"; text in front of the tag is
            // allowed for by at.
            if (at != std::string::npos) out.push_back(l.substr(at + tag.size(), l.size() - at - tag.size() - 1));
        }
        return out;
    }
    zeqtest::LogCapture capture{0xFFFF};
    // A reference to the capture's own list, so log.clear() empties the capture itself. It needs
    // capture to be declared first.
    std::vector<std::string>& log = capture.lines();
};

// A telephone line with mail alone, so that a table row switches on just the service it tests and
// its commands follow directly after the common start.
FaxGlob BaseConfig() {
    FaxGlob cfg = kFaxGlobDefaults;
    cfg.LineType = LINE_TYPE_TELEPHONE;
    cfg.SubMode = SUB_MODE_MAILZEQ;
    // Reset and Konfig are sent as they stand and appear as the second and third commands of
    // kStart; changing them here means changing that list too.
    std::strcpy(cfg.Reset, "ATZ");
    std::strcpy(cfg.Konfig, "ATX3");
    std::strcpy(cfg.FaxID, "+420 555 1234");
    // The value for no limit: it yields "AT+FDIS=0", whereas 51 yields "AT+FDIS=0,3" in the table.
    cfg.SlowFax = 255;
    cfg.FaxFlow = 0;
    cfg.VoiceMode = 0xFF;
    // Not yet detected, which makes the set-up ask "AT+CMGF=?". The rows that preset 0 or 1 expect
    // that query to be left out.
    cfg.SMSMode = 0xFF;
    std::memset(cfg.SMSPin, 0, sizeof cfg.SMSPin);
    // The leading plus decides the address type in the command: with it the centre is sent with
    // 145, without it, as in the row that sets "602909909", with 129.
    std::strcpy(cfg.SMSSCSA, "+420602909909");
    std::strcpy(cfg.SMSMemory, "SM");
    cfg.SMSCNMI = 1;
    return cfg;
}

struct Case {
    const char* name;
    // Applied to a fresh BaseConfig(), so a row states only what differs from it.
    std::function<void(FaxGlob&)> configure;
    std::vector<TranscriptEntry> transcript;
    // Passed on to SetUpModem. With 1 the sequence opens with a bare "AT"; with 0 it begins at the
    // reset command.
    int full;
    int result;
    std::vector<std::string> commands;     // exactly these, in this order
    // May be left out of a row; the empty function is then skipped by the loop.
    std::function<void(const FaxGlob&, const std::string& log)> check;
};

const std::vector<std::string> kStart = {"AT", "ATZ", "ATX3", "ATQ0V1E1"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The order of the arguments matters where a row overrides a stock answer: its own entry, such as
// the ERROR for "+CPMS=*", goes in front of the GSM transcript, which answers the same command.
std::vector<TranscriptEntry> Join(std::vector<TranscriptEntry> a, const std::vector<TranscriptEntry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(ModemSetUp, CommandTable) {
    using modemsim::FaxModemTranscript;
    using modemsim::GsmTranscript;
    const auto fax12 = FaxModemTranscript("0,1,2");
    const auto fax120 = FaxModemTranscript("0,1,2,2.0");
    const std::vector<Case> cases = {
        {"data only", [](FaxGlob&) {}, {}, 1, 1, kStart},
        {"data, short", [](FaxGlob&) {}, {}, 0, 1, {"ATZ", "ATX3", "ATQ0V1E1"}},
        {"class 1, full, with the receive list",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_FAX; c.FaxClass = 1; },
         FaxModemTranscript("0,1", "3,24,48,72,73,74,96,97,98"), 1, 1,
         Join(kStart, {"AT+FCLASS=?", "AT+FCLASS=1"}),
         [](const FaxGlob& c, const std::string& log) {
             // The flags stand for 24, 48, 72 and 96 in that order, and the last two stay 0
             // because nothing beyond 98 is listed. The values 3, 73, 74, 97 and 98 set no flag of
             // their own: the plain list 24,48,72,96 gives the same result in a later test.
             const uint32_t want[6] = {1, 1, 1, 1, 0, 0};
             for (int i = 0; i < 6; ++i) EXPECT_EQ(c.Class1Modulations[i], want[i]) << i;
             // The index of the last flag set, here that of 96.
             EXPECT_EQ(c.Class1TopModulation, 3u);
             EXPECT_NE(log.find("Modulations 3,24,48,72,73,74,96,97,98\n"), std::string::npos) << log;
         }},
        {"class 2, SlowFax none",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_FAX; c.FaxClass = 2; }, fax12, 1, 1,
         Join(kStart, {"AT+FCLASS=?", "AT+FCLASS=2", "AT+FDIS=0", "AT+FCR=1;+FAA=0"}),
         [](const FaxGlob& c, const std::string&) { EXPECT_EQ(c.FaxClass, 2); }},
        {"class 2, SlowFax 51",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_FAX; c.FaxClass = 2; c.SlowFax = 51; }, fax12, 1, 1,
         Join(kStart, {"AT+FCLASS=?", "AT+FCLASS=2", "AT+FDIS=0,3", "AT+FCR=1;+FAA=0"})},
        {"class detected as the best listed",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_FAX; c.FaxClass = 0; }, fax120, 1, 1,
         Join(kStart, {"AT+FCLASS=?", "AT+FCLASS=2.0", "AT+FIS=0", "AT+FCR=1;+FAA=0"}),
         [](const FaxGlob& c, const std::string&) { EXPECT_EQ(c.FaxClass, 3); }},
        {"class missing on the modem",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_FAX; c.FaxClass = 3; }, fax12, 1, 0,
         Join(kStart, {"AT+FCLASS=?"}),
         [](const FaxGlob& c, const std::string& log) {
             // The configured class is overwritten with the error code, the same 0x27 that
             // DetectFaxClass returns when no fax class is listed.
             EXPECT_EQ(c.FaxClass, 0x27);
             EXPECT_NE(log.find("No FAX or unsupported type.\n"), std::string::npos);
             // The log is in Windows-1250, so the accented letters are written as byte escapes. A
             // hex escape runs on over following hex digits, so mind the letter that comes after
             // one; the text is cut before its next accented letter.
             EXPECT_NE(log.find("Podpora faxov\xe1n\xed nebyla zji"), std::string::npos) << log;
         }},
        {"class 2 with ZMODEM",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_FAX | SUB_MODE_ZMODEM; c.FaxClass = 2; }, fax12, 1, 1,
         Join(kStart, {"AT+FCLASS=?", "AT+FCLASS=2", "AT+FDIS=0", "AT+FLID=\"+420 555 1234\"", "AT+FCR=1;+FAA=1"})},
        {"class 2.0 with ZMODEM and HTX",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_FAX | SUB_MODE_ZMODEM; c.FaxClass = 3; c.FaxFlow = FAX_FLOW_HTX; },
         fax120, 1, 1,
         Join(kStart, {"AT+FCLASS=?", "AT+FCLASS=2.0", "AT+FIS=0", "AT+FLO=2", "AT&D2+FBO=1;+FNR=1,1,1,0",
                       "AT+FLI=\"+420 555 1234\"", "AT+FCR=1;+FAA=1"})},
        {"class 1 with ZMODEM and option c0",
         [](FaxGlob& c) {
             c.SubMode |= SUB_MODE_FAX | SUB_MODE_ZMODEM;
             c.FaxClass = 1;
             // With this option the modem is put into class 0 before "AT+FAA=1"; the next row,
             // without the option, selects class 1 and sends the same command from there.
             c.FaxFlow = FAX_FLOW_NO_CLASS_SWITCH;
         },
         fax12, 0, 1, {"ATZ", "ATX3", "ATQ0V1E1", "AT+FCLASS=0", "AT+FAA=1"}},
        {"class 1 with ZMODEM, no fax/data detection",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_FAX | SUB_MODE_ZMODEM; c.FaxClass = 1; },
         {{"+FCLASS=?", {"0,1"}}, {"+FCLASS=1"}}, 1, 0,
         Join(kStart, {"AT+FCLASS=?", "AT+FCLASS=1", "AT+FAA=1"}),
         [](const FaxGlob&, const std::string& log) {
             // The row's transcript answers only the class query and "+FCLASS=1", so "AT+FAA=1" is
             // not accepted and the whole set-up returns 0.
             EXPECT_NE(log.find("Faxmodem nepodporuje detekci FAX/DATA !\n"), std::string::npos);
         }},
        {"answer format refused",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_FAX; c.FaxClass = 1; },
         {{"Q0V1E1", {}, "ERROR"}}, 1, 0, kStart},
        {"voice, ZyXEL",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_VOICE; c.VcTelcoSpeaker = 5; }, modemsim::ZyxelVoiceTranscript(),
         1, 1, Join(kStart, {"AT#CLS=?", "AT+FCLASS=?", "AT+FMFR?", "AT+FCLASS=8", "AT+VIP", "AT+FCLASS=0"}),
         [](const FaxGlob& c, const std::string& log) {
             // The mode is stored as the character that starts the modem's voice commands: '+'
             // here, reached only after "AT#CLS=?" brought no support, and '#' in the next row.
             EXPECT_EQ(c.VoiceMode, '+');
             EXPECT_EQ(c.VcTelcoSpeaker, 5);
             EXPECT_NE(log.find("ZyXEL voice mode.\n"), std::string::npos);
         }},
        {"voice, Rockwell",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_VOICE; c.VcTelcoSpeaker = 5; }, modemsim::RockwellVoiceTranscript(),
         1, 1, Join(kStart, {"AT#CLS=?", "AT#CLS=8", "AT+FCLASS=0"}),
         [](const FaxGlob& c, const std::string& log) {
             EXPECT_EQ(c.VoiceMode, '#');
             // The speaker setting of 5 is reset to 0 for this type, while the ZyXEL row keeps it.
             EXPECT_EQ(c.VcTelcoSpeaker, 0);
             EXPECT_NE(log.find("Rockwell voice mode.\n"), std::string::npos);
         }},
        {"voice, none", [](FaxGlob& c) { c.SubMode |= SUB_MODE_VOICE; }, {}, 1, 0,
         Join(kStart, {"AT#CLS=?", "AT+FCLASS=?"}),
         [](const FaxGlob& c, const std::string& log) {
             // Both voice queries failed, so the undetected 0xFF is replaced by 3 and the set-up
             // returns 0.
             EXPECT_EQ(c.VoiceMode, 3);
             EXPECT_NE(log.find("No voice or unsupported voice mode.\n"), std::string::npos);
         }},
        {"SMS, mode detected and kept, PIN not logged",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_SMS; std::strcpy(c.SMSPin, "4821"); }, GsmTranscript("0,1"), 1, 1,
         Join(kStart, {"AT+CSCA?", "AT+CSCA=\"+420602909909\",145", "AT+CPMS=\"SM\"", "AT+CMGF=?", "AT+CNMI=1,1"}),
         [](const FaxGlob& c, const std::string& log) {
             // A modem listing "0,1" gives mode 1; the next row, with a modem listing only "1",
             // gives mode 0.
             EXPECT_EQ(c.SMSMode, 1);
             // The PIN command is also absent from the expected list above, since Commands() reads
             // the same log.
             EXPECT_EQ(log.find("4821"), std::string::npos) << log;
             EXPECT_NE(log.find("SMS support detected.\n"), std::string::npos);
             // The PIN taken, the phone is waited for until it has its operator.
             EXPECT_NE(log.find("Hled\xe1m SMS oper\xe1tora...\n"), std::string::npos) << log;
             EXPECT_NE(log.find("SMS operator OK.\n"), std::string::npos) << log;
         }},
        {"SMS, phone without PDU, indication off",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_SMS; c.SMSCNMI = 0; std::strcpy(c.SMSSCSA, "602909909"); },
         GsmTranscript("1"), 1, 1,
         Join(kStart, {"AT+CSCA?", "AT+CSCA=\"602909909\",129", "AT+CPMS=\"SM\"", "AT+CMGF=?", "AT+CNMI=0,0"}),
         [](const FaxGlob& c, const std::string&) { EXPECT_EQ(c.SMSMode, 0); }},
        {"SMS, mode already known",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_SMS; c.SMSMode = 0; }, GsmTranscript("0,1"), 1, 1,
         Join(kStart, {"AT+CSCA?", "AT+CSCA=\"+420602909909\",145", "AT+CPMS=\"SM\"", "AT+CNMI=1,1"}),
         [](const FaxGlob& c, const std::string&) { EXPECT_EQ(c.SMSMode, 0); }},
        {"SMS, store refused",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_SMS; c.SMSMode = 1; },
         Join({{"+CPMS=*", {}, "ERROR"}}, GsmTranscript("0,1")), 1, 0,
         Join(kStart, {"AT+CSCA?", "AT+CSCA=\"+420602909909\",145", "AT+CPMS=\"SM\"", "AT+CNMI=1,1"})},
        {"SMS, centre retried without quotes",
         [](FaxGlob& c) { c.SubMode |= SUB_MODE_SMS; c.SMSMode = 1; },
         Join({{"+CSCA=\"*", {}, "ERROR"}}, GsmTranscript("0,1")), 1, 1,
         Join(kStart, {"AT+CSCA?", "AT+CSCA=\"+420602909909\",145", "AT+CSCA=+420602909909,145", "AT+CPMS=\"SM\"",
                       "AT+CNMI=1,1"})},
        {"SMS, not supported", [](FaxGlob& c) { c.SubMode |= SUB_MODE_SMS; }, {}, 1, 0,
         Join(kStart, {"AT+CSCA?"}),
         [](const FaxGlob&, const std::string& log) {
             EXPECT_NE(log.find("SMS support not detected.\n"), std::string::npos);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture belongs to the fixture and is shared by the rows, so without this the
        // commands of earlier rows would be counted again.
        log.clear();
        // The spacing between commands passes on a manual clock; the waits
        // for the modem's answers still run while nothing arrives.
        modemtest::ManualModemClock manual;
        SimLine line(c.transcript);
        ASSERT_TRUE(line.ok);
        FaxGlob cfg = BaseConfig();
        c.configure(cfg);
        // The configuration is passed by pointer because the set-up writes what it detected back
        // into it, which the row's check then reads.
        EXPECT_EQ(SetUpModem(line.port, &cfg, c.full), c.result) << Log();
        // Compares the whole list, so an extra, missing or reordered command fails the row even
        // when the result is right.
        EXPECT_EQ(Commands(), c.commands) << Log();
        if (c.check) c.check(cfg, Log());
    }
}

TEST_F(ModemSetUp, StartUpSetsUpOnlyTelephoneLinesWithTheirServices) {
    SimLine line({});
    ASSERT_TRUE(line.ok);
    FaxGlob cfg = BaseConfig();
    // InitModemAtStart() takes no arguments and works on these two globals. They are saved only
    // after the assert above, so an early return cannot leave them pointing at this test's locals.
    FaxGlob* savedGlob = FaxGlobPtr;
    PortRecord* savedPort = ActivePort;
    FaxGlobPtr = &cfg;
    ActivePort = line.port;
    const struct { uint16_t lineType; uint16_t subMode; bool commands; } cases[] = {
        {LINE_TYPE_ISDN, SUB_MODE_MAILZEQ, false},
        {LINE_TYPE_TCPIP, SUB_MODE_MAILZEQ, false},
        {LINE_TYPE_TELNET, SUB_MODE_MAILZEQ, false},
        {LINE_TYPE_TELEPHONE, SUB_MODE_SERVER, false},
        {LINE_TYPE_TELEPHONE, SUB_MODE_MAILZEQ, true},
        {LINE_TYPE_TELEPHONE, SUB_MODE_ZMODEM | SUB_MODE_SERVER, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lineType) + "/" + std::to_string(c.subMode));
        log.clear();
        cfg.LineType = c.lineType;
        cfg.SubMode = c.subMode;
        // A line that needs no modem commands is a successful start as well, so the result is 1 in
        // every row; the commands column tells the two kinds apart.
        EXPECT_EQ(InitModemAtStart(), 1);
        EXPECT_EQ(!Commands().empty(), c.commands);
        EXPECT_NE(Log().find("Nastaveni modemu\n"), std::string::npos);
        if (c.commands) {
            EXPECT_NE(Log().find("Modem nastaven.\n"), std::string::npos);
        }
    }
    // A failing set-up fails the start.
    cfg.LineType = LINE_TYPE_TELEPHONE;
    cfg.SubMode = SUB_MODE_MAILZEQ;
    std::strcpy(cfg.Reset, "AT+BAD");
    // Added while the simulator is running. The answer format command is refused, the same refusal
    // that makes SetUpModem return 0 in the command table.
    line.sim.AddTranscript("100", {"Q0V1E1", {}, "ERROR"});
    log.clear();
    EXPECT_EQ(InitModemAtStart(), 0);
    EXPECT_NE(Log().find("Chyba nastaven\xed modemu.\n"), std::string::npos) << Log();
    // Both globals point at locals of this test and must be put back before it ends.
    FaxGlobPtr = savedGlob;
    ActivePort = savedPort;
}

TEST_F(ModemSetUp, FaxClassDetectionWithItsInitialisation) {
    FaxGlob cfg = BaseConfig();
    cfg.CommandBaudFollowsSpeed = 1;
    FaxGlob* saved = FaxGlobPtr;
    FaxGlobPtr = &cfg;
    {
        // Each SimLine takes COM42, so the two are kept in separate blocks and the first is gone
        // before the second is made.
        SimLine line(modemsim::FaxModemTranscript("0,1,2,2.0"));
        ASSERT_TRUE(line.ok);
        // Filled with 9 so that the terminating zero read by the string comparison below can only
        // have come from the call.
        uint8_t classes[4] = {9, 9, 9, 9};
        // Class 0 asks for detection. The result is the best class found, 3 standing for 2.0, and
        // the list holds the classes from best to least with a zero after them.
        EXPECT_EQ(DetectFaxClass(line.port, 0, 0, classes), 3);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(classes)), std::string("\x03\x02\x01"));
        // "AT", the speed probe (its own "AT" unlogged) with the reset, the
        // answer format, the class query.
        EXPECT_EQ(Commands(), (std::vector<std::string>{"AT", "ATZ", "ATQ0E1V1", "AT+FCLASS=?"})) << Log();
        std::string text = Log();
        EXPECT_NE(text.find("ClassType  : CLASS2.0\n"), std::string::npos);
        EXPECT_NE(text.find("ClassType  : CLASS2\n"), std::string::npos);
        EXPECT_NE(text.find("ClassType  : CLASS1\n"), std::string::npos);
        EXPECT_EQ(line.port->speed, 19200u);
        log.clear();
        // With 1 as the second argument the initialisation is skipped, and a definite class is
        // tried directly: it is selected, then the modem is returned to class 0.
        EXPECT_EQ(DetectFaxClass(line.port, 1, 2, classes), 2);
        EXPECT_EQ(Commands(), (std::vector<std::string>{"AT+FCLASS=2", "AT+FCLASS=0"}));
    }
    {
        // Detection sends "Q0E1V1", not the "Q0V1E1" of the full set-up, so the refusal has to be
        // listed under this spelling to take effect.
        SimLine line({{"Q0E1V1", {}, "ERROR"}, {"+FCLASS=?", {"0"}}, {"+FCLASS=1", {}, "ERROR"}});
        ASSERT_TRUE(line.ok);
        cfg.CommandBaudFollowsSpeed = 0;
        uint8_t classes[4];
        EXPECT_EQ(DetectFaxClass(line.port, 0, 0, classes), 0x23);     // the answer format refused
        // Skipping the initialisation gets past the refused answer format to the class query,
        // whose list of "0" contains data only.
        EXPECT_EQ(DetectFaxClass(line.port, 1, 0, classes), 0x27);     // no fax class listed
        EXPECT_NE(Log().find("ClassType  : Unsupported\n"), std::string::npos);
        EXPECT_EQ(DetectFaxClass(line.port, 1, 1, classes), 0x23);     // class refused
        EXPECT_EQ(DetectFaxClass(line.port, 1, 4, classes), 0x23);
        EXPECT_EQ(CheckFaxClass(line.port, 0), 0x27);
    }
    FaxGlobPtr = saved;
}

TEST_F(ModemSetUp, ModulationListEndsAtTheTimeOutWithoutAnAnswer) {
    SimLine line({modemsim::SilentEntry("+FRM=?")});
    ASSERT_TRUE(line.ok);
    // The marker values 7 and 9 show what the probe writes: without an answer it sets the first
    // two flags and the top, and leaves the other four alone.
    uint32_t flags[6] = {0, 0, 7, 7, 7, 7};
    uint32_t top = 9;
    // The silence is waited out on a clock that runs fast while nothing
    // arrives.
    modemtest::FastWhileIdleClock fast(plat::TickMs());
    // Declared outside the block so that the duration survives the fast clock; both readings must
    // be taken inside it to come from the same clock.
    uint32_t ms = 0;
    {
        plat::ScopedClock use(fast);
        uint32_t start = plat::TickMs();
        ProbeClass1Modulations(line.port, 0, flags, &top);
        ms = plat::TickMs() - start;
    }
    // The spacing between commands was last noted on the fast clock, whose ticks mean nothing to
    // the clock now back in use.
    ForgetCommandSpacing();
    // Only the echo came: the first 2 s wait after it ends the probe.
    EXPECT_LT(ms, 16000u);
    const uint32_t want[6] = {1, 1, 7, 7, 7, 7};   // indexes 2-5 keep their values
    for (int i = 0; i < 6; ++i) EXPECT_EQ(flags[i], want[i]) << i;
    EXPECT_EQ(top, 0u);
}

// A modem that answers the list query with one line after another, never
// OK, holds the probe no longer than its first 15 s; the lists read so far
// are taken.
TEST_F(ModemSetUp, ModulationListOfAModemThatKeepsTalkingEndsAtFifteenSeconds) {
    // Declared before the modem, which steps this clock from its own thread and therefore must be
    // destroyed first.
    modemtest::ManualModemClock manual;
    // A line every 500 ms for 50 s, then OK.
    modemtest::StreamingModem modem(manual.clock(), "\r\n", "24,48,72,96\r\n", 100, "\r\nOK\r\n", 500);
    ASSERT_TRUE(modem.ok());
    // COM43 has to be mapped to the simulated device before the port is opened by that name.
    plat::SetComDevice(43, modem.path());
    PortRecord* port = NewSerialPort("COM43", 19200, 0, 8, 1);
    ASSERT_NE(port, nullptr);
    SetLineParams(port, 19200, 0, 8, 1);
    ASSERT_NE(CreateModemBlock(port), nullptr);
    // Unlike in the silent case, the last two flags start at 7 and are expected to end at 0: once
    // a list has been read, all six are written.
    uint32_t flags[6] = {0, 0, 0, 0, 7, 7};
    uint32_t top = 9;
    uint32_t start = plat::TickMs();
    ProbeClass1Modulations(port, 0, flags, &top);
    uint32_t elapsed = plat::TickMs() - start;
    // The modem's clock runs on its own thread: on a loaded machine it may
    // step once or twice more before the probe sees its ceiling.
    EXPECT_LT(elapsed, 18000u);
    // At one line per 500 ms, 15 s is about 30 lines. Staying below 40 of the 100 leaves room for
    // a few late steps and shows that the probe did not wait for the OK.
    EXPECT_LT(modem.sent(), 40);
    const uint32_t want[6] = {1, 1, 1, 1, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(flags[i], want[i]) << i;
    EXPECT_EQ(top, 3u);
    // The modem block hangs on the port, so it is freed before the port is closed; the mapping of
    // COM43 is cleared last, for the tests that follow.
    FreeModemBlock(port);
    ClosePort(port);
    plat::SetComDevice(43, "");
}

// The operator wait after the PIN: a phone that never reports its operator is
// asked 25 times, 500 ms apart, and the PIN still counts as taken; a refused
// PIN is not followed by the wait.
TEST_F(ModemSetUp, OperatorWaitAfterThePin) {
    const struct {
        const char* name;
        std::vector<TranscriptEntry> transcript;
        int result;
        bool waited;
        // Null for the refused PIN, where no wait takes place and so no outcome is logged.
        const char* outcome;
    } cases[] = {
        {"registered", modemsim::GsmTranscript(), 1, true, "SMS operator OK.\n"},
        {"never registered", Join({{"+COPS?", {"+COPS: 0"}}}, modemsim::GsmTranscript()), 1, true,
         "SMS operator nebyl nalezen !\n"},
        {"PIN refused", Join({{"+CPIN=*", {}, "ERROR"}}, modemsim::GsmTranscript()), 0, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        SimLine line(c.transcript);
        ASSERT_TRUE(line.ok);
        // Created before the start tick is read, so the elapsed time is measured entirely on the
        // manual clock and the long wait costs little real time.
        modemtest::ManualModemClock manual;
        uint32_t start = plat::TickMs();
        EXPECT_EQ(SmsEnterPin(line.port, "4821"), c.result);
        uint32_t elapsed = plat::TickMs() - start;
        std::string text = Log();
        // Compares two truth values, so the row without a wait also fails if the search message
        // does appear.
        EXPECT_EQ(text.find("Hled\xe1m SMS oper\xe1tora...\n") != std::string::npos, c.waited) << text;
        if (c.outcome) {
            EXPECT_NE(text.find(c.outcome), std::string::npos) << text;
        }
        if (c.result == 1 && !std::strcmp(c.name, "never registered")) {
            // 25 queries at 500 ms make 12500 ms. Only a lower bound is checked, as the PIN
            // exchange adds its own time.
            EXPECT_GE(elapsed, 25u * 500u);
            // The query is still the last command sent, so nothing else follows once the wait is
            // given up.
            EXPECT_EQ(line.sim.LastCommand("100"), "AT+COPS?");
        }
        // Holds for the refused PIN too: the error path must not write it to the log either.
        EXPECT_EQ(text.find("4821"), std::string::npos) << text;
    }
}

}  // namespace
