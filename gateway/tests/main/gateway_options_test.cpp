// The gateway's argument vector: both passes over a table of vectors.
#include "gateway/main/gateway_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "store/config/post_office.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "tests/fixtures/testfix.h"

namespace {

// Capture appends every line here exactly as it is passed, newline included, so one string
// comparison checks the text, the order and the number of log lines.
std::string logged;
void Capture(const char* line) { logged += line; }

// The start-up's state before the first pass.
void StartState() {
    // The options are process-wide globals, so each vector must start from here. Without it the
    // "/start:x" row of Table, which expects 0, could still see the single-run flag set by the
    // "/send" row before it.
    ResetGatewayOptions();
    const char* dot = NormalizePath(".\\");
    SetStartDir(dot);
    SetHomeDir(dot);
    std::snprintf(LogFolder, sizeof LogFolder, "%s", dot);
    DebugMask = 0;
    TimeZoneHours = 0;
    // Cleared after the folder setters: on a repeat call within a test Capture is already
    // installed, and anything logged up to here must not count as output of the next vector.
    logged.clear();
    LogSink = Capture;
}

// Element 0 stands in the program name's place, hence the leading "" in each vector. The pointers
// in v point into args, which is taken by value and lives until both passes have returned. With
// late false only the first pass runs.
void Parse(std::vector<std::string> args, bool late) {
    std::vector<const char*> v;
    for (auto& a : args) v.push_back(a.c_str());
    ParseGatewayArgs(static_cast<int>(v.size()), v.data());
    if (late) ParseGatewayArgsLate(static_cast<int>(v.size()), v.data());
}

// Log texts of the options are in the gateway's Windows code page.
std::string Cp1250(const std::string& utf8) {
    // The text goes in on stdin and comes back as raw bytes, so neither a shell nor a console
    // encoding touches it. Lengths change: "á" is two bytes in UTF-8 and one (0xE1) in cp1250.
    auto r = zeqtest::Run({zeqtest::kPython, "-c",
                           "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8').encode('cp1250'))"},
                          utf8);
    return r.out;
}

// The parser writes to globals and can move the process to another folder, so the fixture brackets
// each test: the current folder is remembered before the first parse and put back afterwards.
class Options : public ::testing::Test {
protected:
    void SetUp() override {
        cwd = plat::CurrentDosFolder();
        StartState();
    }
    // Runs before the members are destroyed, so after a "/start:" test the process has left the
    // temporary folder by the time dir goes away. Dropping the sink keeps later tests from logging
    // into this file's string.
    void TearDown() override {
        plat::SetCurrentFolder(cwd);
        LogSink = nullptr;
    }
    std::string cwd;
    zeqtest::TempDir dir{"opts"};
};

TEST_F(Options, NoOptionsLeaveTheFolders) {
    std::string dot = NormalizePath(".\\");
    Parse({"", "emi:x", "nu"}, true);   // arguments without '-' or '/' count for nothing
    EXPECT_EQ(std::string(StartFolder), dot);
    EXPECT_EQ(std::string(HomeFolder), dot);
    EXPECT_EQ(std::string(LogFolder), dot);
    // "nu" with a slash would turn this to 0, so the 1 shows that the bare word was passed over.
    EXPECT_EQ(HousekeepingDue, 1);
    EXPECT_EQ(logged, "");
}

TEST_F(Options, Table) {
    struct Case {
        std::vector<std::string> args;
        std::string field;
        long expected;
    };
    // Each row checks one field, which is why the "/nu", "/ni" pair stands twice. Options sharing
    // a beginning must not be taken for each other: "/sx" and "/send" count as "/s", but
    // "/start:x" does not. Numbers out of range are held at the limit, so 70000 becomes 65535;
    // "/telnet:0" still gives 1.
    const Case cases[] = {
        {{"", "/cg:3"}, "line", 3},
        {{"", "-CG:2"}, "line", 2},
        {{"", "/cg:0"}, "line", 1},          // held at the first line
        {{"", "/cg:300"}, "line", 255},      // held at the last line the record can name
        {{"", "/cg:x"}, "line", 1},
        {{"", "/ps:512"}, "packet", 512},
        {{"", "/ps:70000"}, "packet", 65535},
        {{"", "/m"}, "restore", 1},
        {{"", "/Mxyz"}, "restore", 1},
        {{"", "/s"}, "single", 1},
        {{"", "/sx"}, "single", 1},
        {{"", "/send"}, "single", 1},
        {{"", "/start:x"}, "single", 0},
        {{"", "/telnet:0"}, "telnet", 1},
        {{"", "/telnet:7"}, "telnet", 7},
        {{"", "/dbg1F"}, "mask", 0x1F},
        {{"", "/DBG ff "}, "mask", 0xFF},
        {{"", "/tmz:-2"}, "tmz", -2},
        {{"", "/noms:3"}, "noms", 3},
        {{"", "/nu"}, "housekeeping", 0},
        {{"", "/ni"}, "repair", 0},
        {{"", "/nu", "/ni"}, "housekeeping", 0},
        {{"", "/nu", "/ni"}, "repair", 0},
        {{"", "/c0"}, "noclass", 1},
        {{"", "/cs3"}, "phone", 3},
        {{"", "/cg:2", "/c0", "/s"}, "line", 2},
    };
    for (const auto& c : cases) {
        StartState();
        Parse(c.args, true);
        std::string what;
        for (auto& a : c.args) what += a + " ";
        SCOPED_TRACE(what + "-> " + c.field);
        // A field name missing from this chain gives -999, which no row expects, so a mistyped row
        // fails instead of passing unseen.
        long got = c.field == "line" ? GatewayLineNumber
                 : c.field == "packet" ? LinkPacketSize
                 : c.field == "restore" ? RestoreCoversFlag
                 : c.field == "single" ? SingleRunFlag
                 : c.field == "telnet" ? TelnetSocket
                 : c.field == "mask" ? static_cast<long>(DebugMask)
                 : c.field == "tmz" ? TimeZoneHours
                 : c.field == "noms" ? NoMsTimesValue
                 : c.field == "housekeeping" ? HousekeepingDue
                 : c.field == "repair" ? CoverRepairDue
                 : c.field == "noclass" ? NoClassSwitchFlag
                 : c.field == "phone" ? PhoneNumberOption : -999;
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(Options, FoldersAndTheirLogLines) {
    std::string folder = dir.path() + "/Mail";
    zeqtest::Run({"mkdir", "-p", folder});
    Parse({"", "/EMI:" + folder}, true);
    // dir.dos() already ends in a backslash, and the folder settings are kept with one too, so the
    // expected text needs it at the end.
    std::string dos = dir.dos() + "Mail\\";
    EXPECT_EQ(std::string(HomeFolder), dos);
    EXPECT_EQ(std::string(StartFolder), dos);
    EXPECT_EQ(std::string(LogFolder), dos);
    EXPECT_EQ(plat::CurrentDosFolder(), cwd);   // emi: does not change the current folder

    // Needed because "/EMI:" has just moved all three folders; the second half has to show which
    // of them "/start:" moves by itself.
    StartState();
    std::string dot = NormalizePath(".\\");
    // "/start:" moves the start folder, the log folder and the current folder, and leaves the home
    // folder alone. "/l:" sets only the mother-office folder, not the log folder.
    Parse({"", "/start:" + folder, "/l:" + dir.path()}, true);
    EXPECT_EQ(std::string(StartFolder), dos);
    EXPECT_EQ(std::string(LogFolder), dos);
    EXPECT_EQ(std::string(HomeFolder), dot);
    // CurrentDosFolder returns the path without a closing backslash, so one is added before
    // comparing.
    EXPECT_EQ(plat::CurrentDosFolder() + "\\", dos);
    EXPECT_EQ(std::string(CestaKMater), dir.dos());
    // The mother-office folder is logged in both passes.
    EXPECT_EQ(logged, "CestaKMater=" + dir.dos() + "\n" + "CestaKMater=" + dir.dos() + "\n");
}

TEST_F(Options, LogLines) {
    // Ten options give ten lines in the same order, each once although both passes run. The packet
    // size is held at 65535 but logged as -1, which is the same 16 bits read as a signed number.
    Parse({"", "/ps:70000", "/m", "/s", "/telnet:0", "/tmz:1", "/noms:2", "/nu", "/ni", "/dbg1F", "/cs4"}, true);
    std::string expected = Cp1250(
        "Velikost paketu : -1\n"
        "Bude provedena obnova zásilek.\n"
        "Po odeslání zásilek bude program ukončen.\n"
        "Použito handle: 1\n"
        "Č1sová zóna: 1\n"
        "Nepoužívat ms časy: 2\n"
        "Nevolat uklízečku.\n"
        "Nevolat inicializaci.\n"
        "Oblasti výpisu: 0000001f\n"   // "%08lx": lower-case digits
        "Číslo telefonu : 4\n");
    // LogMasked-free lines carry no prefix; the writer's sink sees them as written.
    EXPECT_EQ(logged, expected);
}

TEST_F(Options, LongValues) {
    char value[kOptionValueSize];
    // The value is 200 characters long; 127 are kept and the match still returns 1, so the result
    // alone does not tell a caller that the value was cut.
    std::string text = "emi:" + std::string(200, 'a');
    EXPECT_EQ(MatchOption(value, "EMI:", text.c_str()), 1);
    EXPECT_EQ(std::string(value), std::string(127, 'a'));
    // A text shorter than the option name does not match, and the value is emptied, so the 127
    // letters of the previous call do not remain.
    EXPECT_EQ(MatchOption(value, "emi:", "em"), 0);
    EXPECT_STREQ(value, "");
    // Blanks and tabs are dropped on both sides of the value; the "/DBG ff " row of Table relies
    // on this.
    EXPECT_EQ(MatchOption(value, "dbg", "dbg \t 1F\t "), 1);
    EXPECT_STREQ(value, "1F");

    // A folder that would not fit 127 characters leaves the setting as it was.
    std::string before = HomeFolder;
    // The value is exactly 127 characters (a backslash and 126 letters), so it is not cut. It
    // becomes too long only when made into a full path, which adds at least the drive.
    Parse({"", "/emi:\\" + std::string(126, 'b')}, false);
    EXPECT_EQ(std::string(HomeFolder), before);
    EXPECT_NE(logged.find(std::string(126, 'b')), std::string::npos);
}

// A folder value over 127 characters is refused whole, with its log line:
// cut to 127 characters it would name another folder (here, with its dot
// components resolved, the parent "C:\mail\").
TEST_F(Options, OverlongFolderValuesAreRefused) {
    // The lengths add up as 8 for "C:\mail\", 14 times 8 for "real\..\" and 7 for the last
    // "real\..", which makes 127. The tail adds 35 more, giving 162.
    std::string value = "C:\\mail\\";
    for (int i = 0; i < 14; ++i) value += "real\\..\\";
    value += "real\\..";
    ASSERT_EQ(value.size(), 127u);
    value += "\\real" + std::string(30, 'x');
    ASSERT_EQ(value.size(), 162u);
    for (const char* name : {"emi:", "start:", "l:"}) {
        SCOPED_TRACE(name);
        StartState();
        // Copied into strings because the parser changes these buffers in place; the copies must
        // be taken after StartState and before Parse.
        std::string home = HomeFolder, start = StartFolder, log = LogFolder, mother = CestaKMater;
        Parse({"", std::string("/") + name + value}, true);
        EXPECT_EQ(std::string(HomeFolder), home);
        EXPECT_EQ(std::string(StartFolder), start);
        EXPECT_EQ(std::string(LogFolder), log);
        EXPECT_EQ(std::string(CestaKMater), mother);
        std::string line = Cp1250("Příliš dlouhá cesta v parametru: ") + value + "\n";
        // Refused in each pass that reads the option.
        EXPECT_EQ(logged, std::string(name) == "l:" ? line + line : line);
    }
    // At 127 characters the same value is taken (it names C:\mail\).
    StartState();
    Parse({"", "/emi:" + value.substr(0, 127)}, false);
    EXPECT_EQ(std::string(HomeFolder), "C:\\mail\\");
    EXPECT_EQ(logged, "");
}

}  // namespace
