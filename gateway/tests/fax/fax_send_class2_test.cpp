// The transmit machine with class-2 and class-2.0 modems: transcript tables
// on a scripted modem, with the exact command sequence and the page stream
// the modem is given (bit order of +FBOR/+FBO direct, DLE doubled, the end
// marks of each class).
#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/fax/fax_file.h"
#include "gateway/fax/fax_sender.h"
#include "gateway/line/comm_port.h"
#include "gateway/main/fax_glob.h"
#include "gateway/modem/modem_command.h"
#include "gateway/tests/fax/fax_line.h"
#include "platform/clock.h"
#include "tests/fixtures/testfix.h"
#include "tests/modemsim/fax_class2_modem.h"

namespace {

using Answers = std::map<std::string, std::vector<std::string>>;

// One scripted call. The modem replies from answers, keyed by command, with "<DATA>" standing for
// the end of a page's data. A command sent more often than its list has entries relies on the last
// entry being reused, as AT+FDT does in the two-page cases. commands is compared whole, so both
// order and count matter.
struct Case {
    const char* name;
    int faxClass;                  // 2 or 3 (2.0)
    int pages;                     // pages in the one fax file
    Answers answers;
    std::vector<std::string> commands;
    int result;
    // One entry for each page stream the modem gets; empty when no call connects.
    std::vector<std::string> endMarks;   // per page stream received
    bool abortInPage = false;
    uint8_t bitOrder = 0;          // phase C bit order asked of the modem
    bool startConnected = false;   // the call was dialled before the job
};

// The bytes a page goes to the modem as: 2048 zero bytes, then each byte
// with its bits in the other order, a DLE twice; then the end mark.
std::vector<uint8_t> Wire(const std::vector<uint8_t>& page, const std::string& end, bool reversed = true) {
    std::vector<uint8_t> out(2048, 0);
    for (uint8_t b : page) {
        uint8_t r = reversed ? 0 : b;
        // Bit i moves to bit 7 - i: 0x08 goes out as 0x10 and 0x10 as 0x08. With reversed false
        // the loop ends at once and r stays b.
        for (int i = 0; i < 8 && reversed; i++)
            if (b & (1 << i)) r = static_cast<uint8_t>(r | (0x80 >> i));
        out.push_back(r);
        // The test is on r, the byte as it goes on the line: when reversing, a filed 0x08 is
        // doubled and a filed 0x10 is not.
        if (r == 0x10) out.push_back(r);
    }
    // The end mark goes in as it stands; doubling its DLE would turn it into page data.
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

std::vector<uint8_t> PageData(int n) {
    // Every byte value, so that 0x08 (DLE on the line) and 0x10 both occur,
    // and a normalised RTC.
    std::vector<uint8_t> p;
    // Page 0 has 256 bytes in steps of 1, page 1 has 287 in steps of 2, so two pages of a job
    // differ in length and content and a swapped or repeated page shows up.
    for (int i = 0; i < 256 + 31 * n; i++) p.push_back(static_cast<uint8_t>(i * (n + 1)));
    const uint8_t* rtc = NormalRtc();
    // Six EOLs of 12 bits make 72 bits, the nine bytes copied here.
    p.insert(p.end(), rtc, rtc + 9);
    return p;
}

const std::string OK = "\r\nOK\r\n";
const std::string kDle = std::string("\x10", 1);
const std::string kEtx = kDle + "\x03";

// Class 2 ends a page with a command of its own: AT+FET=0 when another page follows, AT+FET=2
// after the last. finalFet is the reply to the latter and so decides how the job ends.
Answers Class2Answers(const std::string& finalFet) {
    return {{"ATDT5551234", {"\r\n+FCON\r\n\r\n+FCSI: \"  REMOTE 42 \"\r\n\r\n+FDIS:0,5,0,2,0,0,0,0\r\n" + OK}},
            {"AT+FDT", {"\r\n+FDCS:0,3,0,2,0,0,0,5\r\n\r\nCONNECT\r\n"}},
            {"<DATA>", {OK}},
            {"AT+FET=0", {"\r\n+FPTS:1\r\n" + OK}},
            {"AT+FET=2", {finalFet}}};
}

// Class 2.0 has no AT+FET step here: the page's end mark says what follows, and the modem reports
// status and hang-up straight after the data. afterData therefore holds one reply per page.
// AT+FPS? is asked only in the cases where that reply is ERROR.
Answers Class20Answers(const std::vector<std::string>& afterData) {
    return {{"ATDT5551234", {"\r\n+FCO\r\n\r\n+FCI: \"REMOTE 20\"\r\n\r\n+FIS:0,5,0,2,0,0,0,0\r\n" + OK}},
            {"AT+FDT", {"\r\n+FCS:1,5,0,2,0,0,0,0\r\n\r\nCONNECT\r\n"}},
            {"<DATA>", afterData},
            {"AT+FPS?", {"\r\n+FPS: 1\r\n" + OK}}};
}

const std::vector<std::string> kClass2Init = {"AT+FCLASS=2", "AT+FLID=\"+420 111 222\"", "AT+FBOR=0;+FDIS=0"};
const std::vector<std::string> kClass20Init = {"AT+FCLASS=2.0", "AT+FLI=\"+420 111 222\"", "AT&D2+FLO=2;+FBO=0;+FIS=0",
                                               "AT+FNR=1,1,1,0"};

std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    cases.push_back({"class2 one page", 2, 1, Class2Answers("\r\n+FPTS:1\r\n\r\n+FHNG:0\r\n" + OK),
                     Join({kClass2Init, {"ATDT5551234", "AT+FDT", "AT+FET=2"}}), TF_STEP_SENT, {kEtx}});
    {
        // A modem told to reverse phase C itself gets the bytes as filed.
        Case c{"class2 reversed bit order", 2, 1, Class2Answers("\r\n+FPTS:1\r\n\r\n+FHNG:0\r\n" + OK),
               Join({{"AT+FCLASS=2", "AT+FLID=\"+420 111 222\"", "AT+FBOR=1;+FDIS=0"}, {"ATDT5551234", "AT+FDT", "AT+FET=2"}}),
               TF_STEP_SENT, {kEtx}};
        // Has to agree with the AT+FBOR=1 expected above; it also makes the stream check compare
        // against unreversed bytes.
        c.bitOrder = 1;
        cases.push_back(c);
    }
    {
        // The gateway dialled; the job starts on the connected call.
        Case c{"class2 started on a dialled call", 2, 1, Class2Answers("\r\n+FPTS:1\r\n\r\n+FHNG:0\r\n" + OK),
               {"ATDT5551234", "AT+FDT", "AT+FET=2"}, TF_STEP_SENT, {kEtx}};
        // No setup commands are expected, since the job enters at the connect state; the ATDT in
        // the list is the one the test sends itself.
        c.startConnected = true;
        cases.push_back(c);
    }
    cases.push_back({"class2 two pages", 2, 2, Class2Answers("\r\n+FPTS:1\r\n\r\n+FHNG:0\r\n" + OK),
                     Join({kClass2Init, {"ATDT5551234", "AT+FDT", "AT+FET=0", "AT+FDT", "AT+FET=2"}}), TF_STEP_SENT,
                     {kEtx, kEtx}});
    {
        Answers a = Class2Answers("\r\n+FPTS:1\r\n\r\n+FHNG:0\r\n" + OK);
        // The first dial takes BUSY and the second the connect reply behind it. Between dials only
        // AT+FCLASS=2 is repeated, not the whole setup.
        a["ATDT5551234"].insert(a["ATDT5551234"].begin(), "\r\nBUSY\r\n");
        cases.push_back({"class2 busy then redial", 2, 1, a,
                         Join({kClass2Init, {"ATDT5551234", "AT+FCLASS=2", "ATDT5551234", "AT+FDT", "AT+FET=2"}}),
                         TF_STEP_SENT, {kEtx}});
    }
    {
        Answers a = Class2Answers("");
        // The sole reply is BUSY, so every dial meets it; the job gives up after the third and no
        // page stream is expected.
        a["ATDT5551234"] = {"\r\nBUSY\r\n"};
        cases.push_back({"class2 busy three times", 2, 1, a,
                         Join({kClass2Init, {"ATDT5551234", "AT+FCLASS=2", "ATDT5551234", "AT+FCLASS=2", "ATDT5551234"}}),
                         TF_STEP_FAILED, {}});
    }
    // The page goes out complete with its end mark, yet status 2 fails the job.
    cases.push_back({"class2 page refused (RTN)", 2, 1, Class2Answers("\r\n+FPTS:2\r\n" + OK),
                     Join({kClass2Init, {"ATDT5551234", "AT+FDT", "AT+FET=2"}}), TF_STEP_FAILED, {kEtx}});
    cases.push_back({"class2.0 one page, +FHS:0", 3, 1, Class20Answers({"\r\n+FPS:1\r\n\r\n+FHS:00\r\n" + OK}),
                     Join({kClass20Init, {"ATDT5551234", "AT+FDT"}}), TF_STEP_SENT, {kDle + "."}});
    // The page status is good, but a hang-up code other than 0 still fails the job; "00" in the
    // case above counts as 0.
    cases.push_back({"class2.0 one page, +FHS:51", 3, 1, Class20Answers({"\r\n+FPS:1\r\n\r\n+FHS:51\r\n" + OK}),
                     Join({kClass20Init, {"ATDT5551234", "AT+FDT"}}), TF_STEP_FAILED, {kDle + "."}});
    // DLE "," closes a page with another to follow, DLE "." the last one.
    cases.push_back({"class2.0 two pages", 3, 2,
                     Class20Answers({"\r\n+FPS:1\r\n" + OK, "\r\n+FPS:1\r\n\r\n+FHS:0\r\n" + OK}),
                     Join({kClass20Init, {"ATDT5551234", "AT+FDT", "AT+FDT"}}), TF_STEP_SENT, {kDle + ",", kDle + "."}});
    // ERROR after the data does not settle the result: the sender asks AT+FPS? and goes by the
    // status, 1 for sent here and 4 for failed in the next case.
    cases.push_back({"class2.0 ERROR then +FPS 1", 3, 1, Class20Answers({"\r\nERROR\r\n"}),
                     Join({kClass20Init, {"ATDT5551234", "AT+FDT", "AT+FPS?"}}), TF_STEP_SENT, {kDle + "."}});
    {
        Answers a = Class20Answers({"\r\nERROR\r\n"});
        a["AT+FPS?"] = {"\r\n+FPS: 4\r\n" + OK};
        cases.push_back({"class2.0 ERROR then +FPS 4", 3, 1, a,
                         Join({kClass20Init, {"ATDT5551234", "AT+FDT", "AT+FPS?"}}), TF_STEP_FAILED, {kDle + "."}});
    }
    {
        Case c{"class2.0 abort in the page", 3, 1, Class20Answers({OK}),
               Join({kClass20Init, {"ATDT5551234", "AT+FDT", "AT+FKS"}}), TF_STEP_FAILED, {kEtx}};
        // The abort is raised once the sender is in its page state, and AT+FKS must be the last
        // command.
        c.abortInPage = true;
        cases.push_back(c);
    }
    return cases;
}

class FaxSendClassTwo : public ::testing::TestWithParam<Case> {};

TEST_P(FaxSendClassTwo, CommandsAndPageStream) {
    const Case& c = GetParam();
    zeqtest::TempDir dir("faxc2");
    std::vector<FaxPage> pages;
    for (int i = 0; i < c.pages; i++) pages.push_back({PageData(i), 0});
    ASSERT_EQ(FAXFILE_OK, WriteFaxFile(dir.file("f.fax"), pages, "", 0));

    modemsim::Class2FaxModem modem(c.answers, c.faxClass == 2);
    ASSERT_FALSE(modem.slave().empty());
    faxline::FaxGlobScope fax(kFaxGlobDefaults);
    std::snprintf(fax.glob.FaxID, sizeof fax.glob.FaxID, "%s", "+420 111 222");
    fax.glob.ReDialWait = 1;
    // Joined with the number 5551234 this gives "ATDT5551234", the key the answer tables use.
    std::snprintf(fax.glob.DialCommand, sizeof fax.glob.DialCommand, "%s", "ATDT");
    fax.glob.DialWait = 20;
    PortRecord* port = faxline::OpenFaxLine(modem.slave());
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(port->status, 0);
    // Stays -1 if the loop runs out its 60 seconds without a final step.
    int result = -1;
    std::string remote;
    {
        FileListFaxSender sender(port, static_cast<uint16_t>(c.faxClass), "5551234", {dir.file("f.fax")});
        sender.phaseCBitOrder = c.bitOrder;
        if (c.startConnected) {
            // Dialled before the first Run, so the connect reports are left for the sender to read
            // in TF2_CONNECT.
            SendStringSlowly(port, "ATDT5551234\r");
            sender.SetState(TF2_CONNECT);
        } else {
            sender.SetState(TF_START);
        }
        uint32_t start = plat::TickMs();
        bool aborted = false;
        while (plat::TickMs() - start < 60000) {
            // True for a single Run, the first one entered in the page state; aborted keeps it
            // from being raised again.
            bool abort = c.abortInPage && !aborted && sender.state == TF_SEND_PAGE;
            aborted = aborted || abort;
            int r = sender.Run(abort);
            if (r == TF_STEP_SENT || r == TF_STEP_FAILED) {
                result = r;
                break;
            }
            // Sleeps only when the sender has nothing to do, so page data is not slowed down.
            if (r == TF_STEP_WAITING) plat::SleepMs(2);
        }
        // Copied out because the sender is gone at the end of this block, before the checks.
        remote = sender.stationId;
        sender.port = nullptr;   // nothing to hang up on the scripted line
    }
    EXPECT_EQ(result, c.result) << c.name;
    // The last command may still be on its way to the script.
    zeqtest::Eventually([&] { return modem.commands().size() >= c.commands.size(); }, 2000);
    EXPECT_EQ(modem.commands(), c.commands) << c.name;
    std::vector<std::vector<uint8_t>> streams = modem.pages();
    // Fatal, because the loop below indexes endMarks and pages by stream.
    ASSERT_EQ(streams.size(), c.endMarks.size()) << c.name;
    for (size_t i = 0; i < streams.size(); i++) {
        if (c.abortInPage) {
            // Broken off: the start of the page, then DLE ETX; DLE "." follows.
            std::vector<uint8_t> full = Wire(pages[i].data, "");
            // Guards the end() - 2 arithmetic below.
            ASSERT_GE(streams[i].size(), 2u);
            // How far the page got depends on timing, so only the part before the mark is
            // compared, as a prefix of the full stream.
            std::vector<uint8_t> head(streams[i].begin(), streams[i].end() - 2);
            EXPECT_TRUE(std::equal(head.begin(), head.end(), full.begin())) << c.name;
            EXPECT_EQ(std::string(streams[i].end() - 2, streams[i].end()), kEtx);
            // The closing DLE "." comes after the stream has ended, so it is looked for in noise()
            // and not in pages().
            EXPECT_NE(modem.noise().find(kDle + "."), std::string::npos);
        } else {
            EXPECT_EQ(streams[i], Wire(pages[i].data, c.endMarks[i], c.bitOrder == 0)) << c.name << " page " << i + 1;
        }
    }
    if (c.result == TF_STEP_SENT) {
        // Identifiers are padded to 20 characters, and leading blanks inside the quotes are kept.
        EXPECT_STREQ(remote.c_str(), c.faxClass == 2 ? "  REMOTE 42         " : "REMOTE 20           ");
    }
    faxline::CloseFaxLine(port);
}

INSTANTIATE_TEST_SUITE_P(Transcripts, FaxSendClassTwo, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string n;
                             // Test names may hold only letters, digits and underscores: "class2.0
                             // one page, +FHS:0" becomes "class2_0_one_page___FHS_0". Case names
                             // must still differ after this mapping.
                             for (const char* p = info.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

}  // namespace
