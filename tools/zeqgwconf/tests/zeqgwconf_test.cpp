// zeqgwconf over a table of fixture mszeq.ini files: the parsed options and
// every FaxGlob field against the expected table.  The case without a file
// is given whole; every other case lists where it differs from it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/strcipher/str_cipher.h"
#include "tests/fixtures/testfix.h"

namespace {

using Listing = std::map<std::string, std::string>;

// The listing for a mail folder without mszeq.ini and without options; the
// folder lines are checked apart.
const char* kDefaults =
    "LineNumberOption=1\nLinkPacketSize=1024\nRestoreCovers=0\nSingleRun=0\nTelnetSocket=0\n"
    "DebugMask=00000000\nTimeZoneHours=0\nNoMsTimes=0\nHousekeepingDue=1\nCoverRepairDue=1\n"
    "CestaKMater=\nNoClassSwitch=0\nPhoneNumberOption=0\nFaxGlobSection=gzeqpc1\nComPath=/dev/ttyd0p1\n"
    "Speed=9600\nParity=0\nDataBits=8\nStopBits=1\nSwFlowOn=0\nHwFlowOn=1\nReset=ATZ\nActivation=60\n"
    "ReadQueue=2\nPostpone=10\nRings=2\nPutOff=30\nCleanup=10\nPrackomCleanup=30\nEncrypt=0\nLineType=0\n"
    "LineNumber=1\nMyPhoneNumOffset=0\nKonfig=ATQ0V1E1\nDialCommand=ATDP\nFaxID=_GZEQ\nLogTime=10\n"
    "SubMode=0002\nPortIndex=0\nLineSpeed=9600\nLineFlags=0012\nCompress=1\nInternet=0\nNoticeCodePage=0\n"
    "Resolution=0\nCommandBaud=-1\nCommandBaudFollowsSpeed=1\nMaxSpeed=0\nSignalLevel=\nCommandDelay=100\n"
    "ResetWait=3\nIBDelay=0\nFaxFlow=0007\nFaxClass=0\nDialWait=110\nReDialWait=5\nSlowFax=255\n"
    "VoiceCompression=2\nVoiceMode=2b\nVoiceDuration=60\nVcRecGain=0\nVcVolumeLevel=128\nVcInactTimer=70\n"
    "VcTelcoSpeaker=2\nVcSilenceTreshold=15\nVcSilenceInterval=70\nVcDTMFTreshold=5\nVcDTMFInterval=8\n"
    "VcResyncTimer=0\nSMSMessageLength=160\nSMSEncoding=0\nSMSSCSA=?\nSMSValidityPeriod=0\nSMSMode=255\n"
    "SMSPin=\nSMSMemory=SM\nSMSCNMI=1\nSMSGet=4\n";

// Turns name=value lines into a map. The cut is at the first '=', so a value may hold further '='
// signs, and "CestaKMater=" still makes an entry with an empty value. A name printed twice keeps
// its last value. The same routine reads kDefaults and the program's output, so the two sides are
// compared in the same form and the order of the lines does not matter.
Listing Parse(const std::string& text) {
    Listing l;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        // A line with no '=' is dropped without an error, so stray text on standard output does
        // not fail a case by itself.
        if (eq != std::string::npos) l[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return l;
}

// With fax on, the fax keys are read (through the profile functions) even
// when the section holds none: the command speed then follows the line speed.
const Listing kFaxRead = {{"CommandBaud", "9600"}};

// One row of the table. The rows are written as brace lists in member order, so a new member
// belongs at the end with a default value; anywhere else it would shift the meaning of the
// existing rows.
struct Case {
    const char* what;
    std::string ini;                  // "" = no file
    std::vector<std::string> options;
    Listing expected;                 // differences from kDefaults
    // The name the file is written under. Only the row that tests another spelling, "MsZeq.Ini",
    // gives it; the others take this default.
    std::string fileName = "MSZEQ.INI";
};

// Lays b over a: a name in both takes the value from b, and a name only in b is added. The first
// argument is a copy, so kFaxRead and the defaults stay as they are. With(kFaxRead, {{"SubMode",
// "0001"}}) gives CommandBaud=9600 and SubMode=0001. It cannot take a name out, so a row can only
// change or add lines.
Listing With(Listing a, const Listing& b) {
    for (const auto& [k, v] : b) a[k] = v;
    return a;
}

// Gives the enciphered hexadecimal form of the PIN "9753", which is how SMSPin stands in the ini
// text. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
// value. It runs while the table is being built, so a failure here is reported without the name of
// a row.
std::string Pin() {
    char hex[kStrCipherHexSize];
    EXPECT_EQ(EncryptStr2Str(hex, "9753"), 1);
    return hex;
}

// Each row gets its own folder and its own run of the program, so settings held in the program's
// global variables cannot pass from one row to the next. Since the full listing is compared, a row
// also fails when a setting it does not mention changes.
TEST(Zeqgwconf, FixtureTable) {
    const std::string s = "[gzeqpc1]\r\n";
    // Several rows fix limits. PutOff=300 is held at 255, Postpone=70000 at 65535 and Rings=-3 at
    // 0. MyPhoneNumOffset counts from 1 in the file and from 0 in the record: 3 gives 2, 9 is held
    // at 7, and 0 stays 0. FaxID is cut to 20 characters and Reset to 10. A row with gafax needs
    // CommandBaud=9600 from kFaxRead, unless it sets CommandBaud itself as "fax keys" does. An
    // expected list left empty means the key must have no effect, or gives the default value.
    const std::vector<Case> cases = {
        {"no file", "", {}, {}},
        {"empty section", s, {}, {}},
        {"file name in any case", s + "Rings=5\r\n", {}, {{"Rings", "5"}}, "MsZeq.Ini"},
        {"sub-mode list", s + "SubMode=gaMailZeq, gaFAX,GAZMODEM\r\n", {},
         With(kFaxRead, {{"SubMode", "0007"}})},
        {"gainternet is the voice bit", s + "SubMode=gainternet\r\n", {}, {{"SubMode", "0080"}}},
        {"server and receive only", s + "SubMode=gaServer gaOnlyInput\r\n", {}, {{"SubMode", "0030"}}},
        {"SMS", s + "SubMode=gasms\r\n", {}, {{"SubMode", "0100"}}},
        {"nothing known", s + "SubMode=none\r\n", {}, {{"SubMode", "0000"}}},
        {"tone", s + "DialMode=Tone\r\n", {}, {{"DialCommand", "ATDT"}}},
        {"tone in lower case", s + "DialMode=tone dialling\r\n", {}, {{"DialCommand", "ATDT"}}},
        {"pulse", s + "DialMode=Pulse\r\n", {}, {}},
        {"anything else dials pulse", s + "DialMode=DTMF\r\n", {}, {}},
        {"TCP/IP", s + "MainMode=gaTCPIP\r\n", {}, {{"LineType", "6"}}},
        {"last one found wins", s + "MainMode=gaISDN gaX25\r\n", {}, {{"LineType", "2"}}},
        {"LAN", s + "MainMode=GALAN\r\n", {}, {{"LineType", "3"}}},
        {"telnet whatever the key says", s + "MainMode=gaTCPIP\r\n", {"/telnet:5"},
         {{"LineType", "256"}, {"TelnetSocket", "5"}}},
        {"Encrypt capped", s + "Encrypt=5\r\nCompress=3\r\n", {}, {{"Encrypt", "2"}, {"Compress", "1"}}},
        {"Encrypt DES", s + "Encrypt=1\r\nCompress=0\r\n", {}, {{"Encrypt", "1"}, {"Compress", "0"}}},
        {"Encrypt negative", s + "Encrypt=-1\r\n", {}, {}},
        {"HRXFlow 0 leaves the flow", s + "SubMode=gafax\r\nHRXFlow=0\r\n", {},
         With(kFaxRead, {{"SubMode", "0001"}})},
        {"HRXFlow and SRXFlow", s + "SubMode=gafax\r\nHRXFlow=1\r\nSRXFlow=1\r\n", {},
         With(kFaxRead, {{"SubMode", "0001"}, {"FaxFlow", "000f"}})},
        {"HRXFlow alone", s + "SubMode=gafax\r\nHRXFlow=1\r\nHTXFlow=0\r\nSTXFlow=0\r\n", {},
         With(kFaxRead, {{"SubMode", "0001"}, {"FaxFlow", "0002"}})},
        {"no class switch", s + "SubMode=gafax\r\n", {"/c0"},
         With(kFaxRead, {{"SubMode", "0001"}, {"FaxFlow", "1007"}, {"NoClassSwitch", "1"}})},
        {"fax keys", s + "SubMode=gafax\r\nFaxClass=Class 2.0\r\nMaxSpeed=9600\r\nResolution=Fine\r\n"
                         "FaxID = +420 123 456 789 012 345\r\nCommandBaud=19200\r\nSlowFax=51\r\nIBDelay=7\r\n",
         {}, {{"SubMode", "0001"}, {"FaxClass", "3"}, {"MaxSpeed", "3"}, {"Resolution", "1"},
              {"FaxID", "+420 123 456 789 012"}, {"CommandBaud", "19200"}, {"CommandBaudFollowsSpeed", "0"},
              {"SlowFax", "51"}, {"IBDelay", "7"}}},
        {"fax class II, speed 14400", s + "SubMode=gafax\r\nFaxClass=II\r\nMaxSpeed=14400\r\n", {},
         With(kFaxRead, {{"SubMode", "0001"}, {"FaxClass", "2"}})},
        {"fax class detect", s + "SubMode=gafax\r\nFaxClass=AutoDetect\r\nMaxSpeed=12000\r\n", {},
         With(kFaxRead, {{"SubMode", "0001"}, {"MaxSpeed", "4"}})},
        {"fax keys only with fax on", s + "FaxClass=2\r\n", {}, {}},
        {"PutOff 256 is held, not wrapped", s + "PutOff=256\r\n", {}, {{"PutOff", "255"}}},
        {"PutOff 300", s + "PutOff=300\r\nCleanup=999\r\nRings=-3\r\n", {},
         {{"PutOff", "255"}, {"Cleanup", "255"}, {"Rings", "0"}}},
        {"PutOff 0", s + "PutOff=0\r\n", {}, {{"PutOff", "0"}}},
        {"own number 0 stays on the first entry", s + "MyPhoneNumOffset=0\r\n", {}, {}},
        {"own number 3", s + "MyPhoneNumOffset=3\r\n", {}, {{"MyPhoneNumOffset", "2"}}},
        {"own number past the table", s + "MyPhoneNumOffset=9\r\n", {}, {{"MyPhoneNumOffset", "7"}}},
        {"own number from option cs", s + "MyPhoneNumOffset=2\r\n", {"/cs5"},
         {{"MyPhoneNumOffset", "4"}, {"PhoneNumberOption", "5"}}},
        {"speeds and times", s + "Speed=19200\r\nReadQueue=5\r\nActivation=30\r\nPostpone=70000\r\n", {},
         {{"Speed", "19200"}, {"LineSpeed", "19200"}, {"ReadQueue", "5"}, {"Activation", "30"}, {"Postpone", "65535"}}},
        {"line flags", s + "HwFlow=0\r\nSwFlow=1\r\nUseDTR=0\r\nUseDCD=0\r\nUseRI=1\r\n", {},
         {{"LineFlags", "002c"}, {"SwFlowOn", "1"}}},
        {"modem strings cut to their room", s + "Reset=ATZ0123456789\r\nKonfig=" + std::string(50, 'K') + "\r\n", {},
         {{"Reset", "ATZ0123456"}, {"Konfig", std::string(40, 'K')}}},
        {"Debug key", s + "Debug=ff\r\n", {}, {{"DebugMask", "000000ff"}}},
        {"option dbg wins over the key", s + "Debug=ff\r\n", {"/dbg5"}, {{"DebugMask", "00000005"}}},
        {"line 2 has its own port", "[gzeqpc2]\r\nRings=4\r\n", {"/cg:2"},
         {{"LineNumberOption", "2"}, {"FaxGlobSection", "gzeqpc2"}, {"ComPath", "/dev/ttyd0p2"}, {"PortIndex", "1"},
          {"LineNumber", "2"}, {"Rings", "4"}}},
        {"line 14 is not line 4", "", {"/cg:14"},
         {{"LineNumberOption", "14"}, {"FaxGlobSection", "gzeqpc14"}, {"ComPath", "/dev/ttyd0p14"},
          {"PortIndex", "13"}, {"LineNumber", "14"}}},
        {"port path from the key", s + "ComPath=COM3\r\n", {}, {{"ComPath", "COM3"}}},
        {"voice keys", s + "SubMode=gavoice\r\nVoiceMode=Rockwell\r\nVcVolumeLevel=300\r\nVoiceDuration=90\r\n", {},
         {{"SubMode", "0080"}, {"VoiceMode", "23"}, {"VcVolumeLevel", "255"}, {"VoiceDuration", "90"}}},
        {"voice mode unknown", s + "SubMode=gavoice\r\nVoiceMode=other\r\n", {}, {{"SubMode", "0080"}, {"VoiceMode", "ff"}}},
        {"voice keys only with voice on", s + "VoiceMode=Rockwell\r\n", {}, {}},
        {"SMS keys", s + "SubMode=gasms\r\nSMSMemory=SME\r\nSMSSCSA=+4206010000000000000000\r\nSMSCNMI=-200\r\n"
                         "SMSGet=2\r\nSMSMode=1\r\nSMSPin=" + Pin() + "\r\n",
         {}, {{"SubMode", "0100"}, {"SMSSCSA", "+4206010000000000000"}, {"SMSCNMI", "-128"}, {"SMSGet", "2"},
              {"SMSMode", "1"}, {"SMSPin", "<set>"}}},
        {"PIN stays out of the log", s + "SubMode=gasms\r\nSMSPin=" + Pin() + "\r\n", {"/dbg3fff"},
         {{"SubMode", "0100"}, {"SMSPin", "<set>"}, {"DebugMask", "00003fff"}}},
        {"SMS memory of two characters", s + "SubMode=gasms\r\nSMSMemory=ME\r\n", {},
         {{"SubMode", "0100"}, {"SMSMemory", "ME"}}},
        {"blank before '=' is no key", s + "Rings =7\r\n", {}, {}},
    };
    // Parsed once outside the loop; With copies it for each row, so no row sees the differences of
    // another.
    const Listing defaults = Parse(kDefaults);
    for (const auto& c : cases) {
        // The checks below sit on the same source lines for each row, so this text is what tells
        // which row failed.
        SCOPED_TRACE(c.what);
        // A new folder per row keeps an ini file written for one row from being found by the next,
        // which matters for the rows that expect no file.
        zeqtest::TempDir dir("gwconf");
        // An empty text writes nothing, so a row cannot ask for a file of zero length; "empty
        // section" therefore holds at least the section header.
        if (!c.ini.empty()) zeqtest::WriteText(dir.file(c.fileName), c.ini);
        // The folder goes in as dir.path() but is expected back as dir.dos(), so the run also
        // covers the change of the path into DOS form. The options follow the folder in the order
        // of the row.
        std::vector<std::string> argv = {ZEQGWCONF_PATH, "config", dir.path()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        auto r = zeqtest::Run(argv);
        // A failed run has no listing worth comparing. ASSERT leaves the test function, so the
        // rows after this one are not run; the program's error text is added to the message.
        ASSERT_EQ(r.status, 0) << r.err;
        Listing got = Parse(r.out);
        // The folder names differ from run to run, so they cannot stand in kDefaults. A missing
        // line reads as an empty string through operator[] and fails here as a plain mismatch.
        EXPECT_EQ(got["HomeFolder"], dir.dos());
        EXPECT_EQ(got["StartFolder"], dir.dos());
        EXPECT_EQ(got["LogFolder"], dir.dos());
        // These three must go before the comparison below, because the expected listing has no
        // such names and map equality would fail on them.
        got.erase("HomeFolder");
        got.erase("StartFolder");
        got.erase("LogFolder");
        // Map equality works both ways: a name that is missing from the output fails the row, and
        // so does a new one that kDefaults lacks. A setting added to the program's listing
        // therefore needs a line in kDefaults too.
        EXPECT_EQ(got, With(defaults, c.expected));
        EXPECT_EQ(r.out.find("9753"), std::string::npos);   // the PIN never shows
        // Log lines go to standard error, so it is searched as well; the row with /dbg3fff does
        // this with a wide debug mask set.
        EXPECT_EQ(r.err.find("9753"), std::string::npos);
    }
}

}  // namespace
