// Sending and reading single messages through a simulated GSM phone: the
// "+CMGS" exchange in both formats with the reference taken from the phone,
// errors and a missing prompt, "+CMGR" in both formats, a "+CMTI"
// announcement and a "+CMGL" listing read line by line, the session
// commands, and the PIN kept out of the log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/modem/modem_command.h"
#include "gateway/sms/sms_exchange.h"
#include "gateway/sms/sms_probe.h"
#include "gateway/sms/sms_session.h"
#include "platform/serial/serial_line.h"
#include "store/util/log.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/sim_modem_line.h"
#include "tests/fixtures/testfix.h"
#include "tests/modemsim/modem_answers.h"
#include "tests/modemsim/modemsim.h"

namespace {

using modemsim::TranscriptEntry;

using zeqtest::Eventually;

TranscriptEntry Prompted(const std::string& command, const std::string& after) {
    TranscriptEntry e = modemsim::RawEntry(command, "\r\n> ");
    e.afterText = after;
    return e;
}

TranscriptEntry Answer(const std::string& command, std::vector<std::string> lines, const std::string& final = "OK") {
    TranscriptEntry e;
    e.command = command;
    e.lines = std::move(lines);
    e.final = final;
    return e;
}

// A simulated phone on COM43 with the modem state of its line.
struct Phone {
    explicit Phone(std::vector<TranscriptEntry> extra, const std::string& formats = "0,1", bool open = true) {
        modemsim::ModemConfig cfg;
        cfg.number = "200";
        cfg.transcript = std::move(extra);
        for (auto& e : modemsim::GsmTranscript(formats)) cfg.transcript.push_back(e);
        port = lines.Add(43, cfg, open);
        ok = (port || !open) && lines.Start();
    }
    zeqtest::SimModemLines lines{"sms"};
    modemsim::Simulator& sim = lines.sim;
    PortRecord* port = nullptr;
    bool ok = false;
};

class SmsExchange : public ::testing::Test {
protected:
    void SetUp() override {
        SmsMessageReference = 0;
    }
    std::string Log() const { return capture.text(); }
    zeqtest::LogCapture capture{0xFFFF};
    std::vector<std::string>& log = capture.lines();
};

const char* kSent = "+CMGS: 200";

TEST_F(SmsExchange, PduSendTakesTheReferenceAndTheUnitReachesThePhone) {
    Phone phone({Prompted("+CMGS=*", modemsim::InfoThenFinal({kSent}, "OK"))});
    ASSERT_TRUE(phone.ok);
    SmsMessageReference = 17;
    EXPECT_EQ(SmsSend(phone.port, "Ahoj @ {x}", "+420602123456", 0, 0, 0, 0), 1);
    EXPECT_EQ(SmsMessageReference, 200);
    EXPECT_NE(Log().find(" : 200"), std::string::npos) << Log();
    auto texts = phone.sim.EnteredTexts("200");
    ASSERT_EQ(texts.size(), 1u);
    // The phone got "00" (its own service centre) and the unit built with the
    // reference in force before the send; "+CMGS=" gave the unit's length.
    char hex[kSmsHexSize];
    int len = 0;
    BuildSubmitPdu(hex, &len, "Ahoj @ {x}", "+420602123456", 1, 1, 0, 0, 17, 0);
    EXPECT_EQ(texts[0], std::string("00") + hex);
    EXPECT_EQ(phone.sim.LastCommand("200"), "AT+CMGS=" + std::to_string(len));
    // gammu reads the unit the phone received.
    auto r = zeqtest::Run({zeqtest::kPython, "-c",
                           "import gammu,binascii,sys\n"
                           "d=gammu.DecodePDU(binascii.unhexlify(sys.argv[1]),True)\n"
                           "print(d['Number'], d['MessageReference'], d['Text'])\n",
                           texts[0]});
    ASSERT_EQ(r.status, 0) << r.err;
    // (gammu's reader runs on past the end of a text with escapes: only the
    // start of its reading is held.)
    EXPECT_EQ(r.out.rfind("+420602123456 17 Ahoj @ {x}", 0), 0u) << r.out;
}

TEST_F(SmsExchange, TextSendAndAnswers) {
    struct Case {
        std::vector<TranscriptEntry> phone;
        const char* number;
        const char* text;
        uint8_t result;
        const char* logged;        // a text the log must hold
        const char* entered;       // what the phone took, or null for nothing
    } cases[] = {
        {{Prompted("+CMGS=*", modemsim::InfoThenFinal({kSent}, "OK"))}, "+420602123456", "Ahoj", 1, " : 200", "Ahoj"},
        // A Ctrl-Z or ESC inside the text cannot end or cancel the message.
        {{Prompted("+CMGS=*", modemsim::InfoThenFinal({kSent}, "OK"))}, "602123456", "a\x1a" "ATD1\x1b", 1, " : 200",
         "a ATD1 "},
        {{Prompted("+CMGS=*", modemsim::InfoThenFinal({"+CMS ERROR: 500"}, "ERROR"))}, "602123456", "x", 0,
         "SMS error 500", "x"},
        {{Prompted("+CMGS=*", modemsim::VerboseLine("ERROR"))}, "602123456", "x", 0, "Unspecified SMS error.", "x"},
        // No prompt within a second.
        {{modemsim::SilentEntry("+CMGS=*")}, "602123456", "x", 0, nullptr, nullptr},
        // A number that could steer the phone's commands is not sent.
        {{Prompted("+CMGS=*", modemsim::InfoThenFinal({kSent}, "OK"))}, "123\",129\rATD5", "x", 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        log.clear();
        Phone phone(c.phone);
        ASSERT_TRUE(phone.ok);
        SmsMessageReference = 3;
        EXPECT_EQ(SmsSend(phone.port, c.text, c.number, 0, 0, 1, 0), c.result) << c.text;
        if (c.logged) {
            EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
        }
        auto texts = phone.sim.EnteredTexts("200");
        if (c.entered) {
            ASSERT_EQ(texts.size(), 1u) << c.text;
            EXPECT_EQ(texts[0], c.entered);
        } else {
            EXPECT_TRUE(texts.empty());
        }
        EXPECT_EQ(SmsMessageReference, c.result ? 200 : 3);
    }
}

TEST_F(SmsExchange, ReadingAMessageInBothFormats) {
    // The phone gives the unit with its service-centre field, as phones do.
    const std::string unit = "040B912460202143F50000503040506080400461F45B0D";
    Phone phone({
        Answer("+CMGR=3", {"+CMGR: 1,,23", "07912460200999F9" + unit}),
        Answer("+CMGR=4", {"+CMGR: \"REC UNREAD\",\"+420602123456\",,\"05/03/04,05:06:08+04\"", "Ahoj textem"}),
        Answer("+CMGR=9", {}, "+CMS ERROR: 321"),
        Answer("+CMGR=5", {"+CMGR: \"REC READ\",\"+420602123456\",\"Jan, Novak\",\"05/03/04,05:06:08+04\"", "Druhy"}),
    });
    ASSERT_TRUE(phone.ok);
    char text[kSmsTextSize], originator[kSmsNumberSize], third[kSmsFieldSize];
    uint8_t status = 9;
    uint32_t stamp = 0;
    EXPECT_EQ(SmsReadMessage(phone.port, 3, text, originator, &status, &stamp, third, 0), 1);
    EXPECT_STREQ(originator, "+42060212345");
    EXPECT_STREQ(text, "ahoj");
    EXPECT_EQ(status, 1);
    EXPECT_NE(stamp, 0u);
    EXPECT_EQ(SmsReadMessage(phone.port, 4, text, originator, &status, &stamp, third, 1), 1);
    EXPECT_STREQ(originator, "+420602123456");
    EXPECT_STREQ(text, "Ahoj textem");
    EXPECT_EQ(status, 1);
    EXPECT_STREQ(third, "");
    EXPECT_EQ(SmsReadMessage(phone.port, 9, text, originator, &status, &stamp, third, 0), 0);
    // A read message; the third field keeps its comma inside the quotes.
    EXPECT_EQ(SmsReadMessage(phone.port, 5, text, originator, &status, &stamp, third, 1), 1);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(third, "Jan, Novak");
    EXPECT_STREQ(text, "Druhy");
}

TEST_F(SmsExchange, AHostilePhoneGivesAFailedReadOrAParsedUnit) {
    struct Case {
        std::vector<std::string> lines;
        bool ok;
    } cases[] = {
        {{"+CMGR: 0,,255", "ZZ"}, false},
        {{"+CMGR: 0,,23", "0405"}, true},                    // cut short: parsed as far as it goes
        // Longer than any unit with its service centre: more than the modem
        // layer's answer holds, so the read fails.
        {{"+CMGR: 0,,23", std::string(500, 'F')}, false},
        {{"+CMGR: 0,,23", "0405G1"}, false},
        {{"+CMGR:"}, false},
        {{"no header at all"}, false},
    };
    for (const auto& c : cases) {
        Phone phone({Answer("+CMGR=1", c.lines)});
        ASSERT_TRUE(phone.ok);
        char text[kSmsTextSize], originator[kSmsNumberSize], third[kSmsFieldSize];
        uint8_t status = 0;
        uint32_t stamp = 0;
        EXPECT_EQ(SmsReadMessage(phone.port, 1, text, originator, &status, &stamp, third, 0), c.ok ? 1 : 0)
            << c.lines[0] << " " << c.lines.back().size();
        EXPECT_LT(std::strlen(text), kSmsTextSize);
        EXPECT_LT(std::strlen(originator), kSmsNumberSize);
    }
}

TEST_F(SmsExchange, UndecidedFormatFollowsThePhone) {
    // A phone with only the PDU format gets a unit even when the text format
    // is left to the phone.
    Phone phone({Prompted("+CMGS=*", modemsim::InfoThenFinal({kSent}, "OK"))}, "0");
    ASSERT_TRUE(phone.ok);
    EXPECT_EQ(SmsSend(phone.port, "abc", "12345", 0, 0, 0xFF, 0), 1);
    auto texts = phone.sim.EnteredTexts("200");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "00010005812143F500000361F118");
}

TEST_F(SmsExchange, AFullLengthMessageIsReadWhole) {
    // 160 characters: a unit of 159 octets, with the service centre a line of
    // 334 digits, longer than one line of the modem layer's reader.
    const std::string text(160, 'x');
    uint8_t packed[kSmsMaxOctets];
    int octets = 0;
    PackSeptets(packed, text.c_str(), &octets);
    ASSERT_EQ(octets, 140);
    char ud[2 * kSmsMaxOctets + 1];
    BytesToHex(ud, static_cast<size_t>(octets), packed);
    const std::string unit = std::string("040C91244060123456") + "0000" + "50304050608040" + "A0" + ud;
    ASSERT_EQ(unit.size(), 2u * 159);
    Phone phone({Answer("+CMGR=2", {"+CMGR: 0,,159", "07912460200999F9" + unit})});
    ASSERT_TRUE(phone.ok);
    char got[kSmsTextSize], originator[kSmsNumberSize], third[kSmsFieldSize];
    uint8_t status = 0;
    uint32_t stamp = 0;
    EXPECT_EQ(SmsReadMessage(phone.port, 2, got, originator, &status, &stamp, third, 0), 1);
    EXPECT_EQ(std::string(got), text);
    EXPECT_STREQ(originator, "+420406214365");
}

TEST_F(SmsExchange, TextFormatAskedOfAPhoneWithoutIt) {
    Phone phone({}, "0");
    ASSERT_TRUE(phone.ok);
    char text[kSmsTextSize], originator[kSmsNumberSize], third[kSmsFieldSize];
    uint8_t status = 0;
    uint32_t stamp = 0;
    EXPECT_EQ(SmsReadMessage(phone.port, 1, text, originator, &status, &stamp, third, 1), 0xFF);
}

TEST_F(SmsExchange, AnnouncedAndListedMessages) {
    const std::string unit = "040B912460202143F50000503040506080400461F45B0D";
    Phone phone({
        Answer("+CMGR=12", {"+CMGR: 0,,23", "00" + unit}),
        Answer("+CMGL=4", {"+CMGL: 1,1,,23", "00" + unit, "+CMGL: 2,0,,23", unit}),
        Answer("+CMGD=*", {}),
    });
    ASSERT_TRUE(phone.ok);
    // "+CMTI" arrives unasked and is read line by line.
    phone.sim.SendUnsolicited("200", "\r\n+CMTI: \"ME\",12\r\n");
    char line[kSmsAnswerLineSize] = {};
    ASSERT_TRUE(Eventually([&] { return ReadAnswerLine(phone.port, line) == 1; }));
    char memory[kSmsMemoryNameSize];
    unsigned index = 0;
    ASSERT_TRUE(ParseNewMessageIndication(memory, &index, line));
    EXPECT_STREQ(memory, "ME");
    EXPECT_EQ(index, 12u);
    char text[kSmsTextSize], originator[kSmsNumberSize], third[kSmsFieldSize];
    uint8_t status = 0;
    uint32_t stamp = 0;
    EXPECT_EQ(SmsReadMessage(phone.port, index, text, originator, &status, &stamp, third, 0), 1);
    EXPECT_STREQ(text, "ahoj");
    EXPECT_EQ(SmsDelete(phone.port, index), 1);
    EXPECT_EQ(phone.sim.LastCommand("200"), "AT+CMGD=12");

    // A listing: headers, then units with and without the service-centre field.
    WriteLineByte(phone.port, 'A');
    for (const char* p = "T+CMGL=4\r"; *p; ++p) WriteLineByte(phone.port, static_cast<uint8_t>(*p));
    std::vector<std::string> lines;
    line[0] = 0;
    ASSERT_TRUE(Eventually([&] {
        while (ReadAnswerLine(phone.port, line) == 1) {
            lines.push_back(line);
            line[0] = 0;
        }
        return !lines.empty() && lines.back() == "OK";
    }));
    ASSERT_EQ(lines.size(), 6u);   // the echo, two headers, two units, OK
    EXPECT_EQ(lines[0], "AT+CMGL=4");
    for (int i : {2, 4}) {
        char hex[kSmsHexSize], aux[4];
        ASSERT_TRUE(UnitOfPduLine(hex, lines[static_cast<size_t>(i)].c_str(), 23));
        ParseDeliverPdu(originator, text, &stamp, aux, hex);
        EXPECT_STREQ(originator, "+42060212345");
        EXPECT_STREQ(text, "ahoj");
    }
}

TEST_F(SmsExchange, SessionCommands) {
    Phone phone({Answer("+CMGD=*", {})});
    ASSERT_TRUE(phone.ok);
    EXPECT_EQ(SmsSetFormat(phone.port, 0), 1);
    EXPECT_EQ(phone.sim.LastCommand("200"), "AT+CMGF=0");
    EXPECT_EQ(SmsSetFormat(phone.port, 1), 1);
    EXPECT_EQ(phone.sim.LastCommand("200"), "AT+CMGF=1");
    EXPECT_EQ(SmsDelete(phone.port, 300), 1);   // indices above 255 are kept whole
    EXPECT_EQ(phone.sim.LastCommand("200"), "AT+CMGD=300");
}

TEST_F(SmsExchange, ThePinNeverReachesTheLog) {
    for (const char* final : {"OK", "ERROR"}) {
        log.clear();
        Phone phone({Answer("+CPIN=*", {}, final)});
        ASSERT_TRUE(phone.ok);   // the simulated phone echoes every command
        EXPECT_EQ(SmsEnterPin(phone.port, "4711"), std::string(final) == "OK" ? 1 : 0);
        EXPECT_EQ(phone.sim.LastCommand("200"), std::string(final) == "OK" ? "AT+COPS?" : "AT+CPIN=4711");
        EXPECT_EQ(Log().find("4711"), std::string::npos) << Log();
    }
}

TEST(SmsParse, NewMessageIndications) {
    struct Case {
        const char* line;
        bool ok;
        const char* memory;
        unsigned index;
    } cases[] = {
        {"+CMTI: \"SM\",3\r", true, "SM", 3},
        {"+CMTI: \"ME\",12", true, "ME", 12},
        {"  +CMTI: ME , 300\r\n", true, "ME", 300},
        {"+CMTI: \"SM\"", false, "", 0},
        {"+CMS ERROR: 500", false, "", 0},
        {"+CMTI: \"SM\",", false, "", 0},
        {"+CMTI: \"SM\",99999999", false, "", 0},
        {"+CMTI: \"SM\",3x", false, "", 0},
        {"RING", false, "", 0},
        {"+CMT: ,23", false, "", 0},   // delivered to the line, not stored
        {"+CMTI: \"AVERYLONGMEMORYNAME\",1", true, "AVERYLO", 1},
    };
    for (const auto& c : cases) {
        char memory[kSmsMemoryNameSize];
        unsigned index = 77;
        EXPECT_EQ(ParseNewMessageIndication(memory, &index, c.line), c.ok) << c.line;
        if (c.ok) {
            EXPECT_STREQ(memory, c.memory) << c.line;
            EXPECT_EQ(index, c.index) << c.line;
        }
    }
}

TEST_F(SmsExchange, SessionOfTheExports) {
    Phone phone({Answer("+CMGD=*", {})}, "0,1", false);
    ASSERT_TRUE(phone.ok);
    // COM43 is port 42.  No modem state: 0xFE and nothing left open.
    FailNextModemBlock();
    EXPECT_EQ(static_cast<unsigned char>(SMSInit(42)), 0xFE);
    EXPECT_EQ(SmsSession, nullptr);
    ASSERT_EQ(SMSInit(42), 0);
    ASSERT_NE(SmsSession, nullptr);
    EXPECT_TRUE(Eventually([&] { return phone.sim.Dtr("200"); }));
    EXPECT_EQ(SmsDelete(SmsSession, 5), 1);
    EXPECT_EQ(phone.sim.LastCommand("200"), "AT+CMGD=5");
    EXPECT_EQ(SMSDone(), 0);
    EXPECT_EQ(SmsSession, nullptr);
    EXPECT_EQ(static_cast<unsigned char>(SMSDone()), 0xFF);
    SetPortYield(nullptr);
}

TEST(SmsSessionExport, APortThatDoesNotExist) {
    EXPECT_EQ(static_cast<unsigned char>(SMSInit(static_cast<char>(200))), 0xFF);
    EXPECT_EQ(SmsSession, nullptr);
    EXPECT_EQ(static_cast<unsigned char>(SMSDone()), 0xFF);
}

}  // namespace
