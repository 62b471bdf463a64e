// The store's INI reader on one fixture, and the same fixture read through
// the private-profile functions: where the two readers agree and where their
// rules differ.
#include "store/ini/ini_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/profile/profile.h"
#include "tests/fixtures/testfix.h"

namespace {

// Builds one INI file whose lines sit on the edges of the parsing rules, then asks the store
// reader and the private-profile functions for the same keys and pins both answers. The fixture
// writes the file and names it through IniSetFile, because IniGetString and IniGetInt take no path
// and depend on that shared name; IniReadValue and the profile calls are handed the path. Further
// tests cover cutting to the caller's room, number parsing, a missing file and the prefix
// comparison.
std::string LongLineWithTail(const std::string& head, const std::string& tail) {
    std::string line = head;
    line.resize(kIniLineBuffer - 1, 'x');   // the tail starts at the 128th character
    return line + tail;
}

// Written in upper case, read as "mszeq.ini": the name is found whatever its case.
std::string FixtureText() {
    std::string t;
    t += "; comment line\r\n";
    t += "[Other]\r\n";
    t += "Konfig=other\r\n";
    t += "[GZEQPC1] trailing text\r\n";
    t += "Konfig=ATZ&F\r\n";
    t += "Reset=first\r\n";
    t += "Reset=second\r\n";
    t += "Blank Key =x\r\n";
    t += " Speed=19200\r\n";
    t += "Value= lead  \r\n";
    t += "Quoted=\"q\"\r\n";
    // A comment, not a key: if this line or the tail of the next one were read, Rings in gzeqpc1
    // would come back as 7 or 9 instead of not found.
    t += ";Rings=7\r\n";
    t += LongLineWithTail("Long=", "Rings=9") + "\r\n";
    // A reader that took the tail for a header would leave gzeqpc1 here and miss After on the next
    // line.
    t += LongLineWithTail("Filler=", "[leave]") + "\r\n";
    t += "After=1\r\n";
    // Fills the 127 usable characters exactly: 6 for the key with its '=' and 121 for the value.
    // The Cut line has 4 and 150, so the store reader keeps 127 - 4 = 123 characters of its value.
    t += "Exact=" + std::string(kIniLineBuffer - 1 - 6, 'e') + "\r\n";
    t += "Cut=" + std::string(150, 'c') + "\r\n";
    t += "Number= 42abc\r\n";
    t += "Negative=-5\r\n";
    t += "Huge=99999999999\r\n";
    t += "Word=abc\r\n";
    t += "[gzeqpc2]\n";                 // a bare LF ends a line too
    t += "Rings=3\n";
    // The section opens a second time. The store reader finds PutOff here; the profile functions
    // do not see it and give the default.
    t += "[gzeqpc1]\r\n";
    t += "PutOff=45\r\n";
    return t;
}

class IniFixture : public ::testing::Test {
protected:
    void SetUp() override {
        zeqtest::WriteText(dir.file("MSZEQ.INI"), FixtureText());
        file = dir.file("mszeq.ini");
        IniSetFile(file.c_str());
    }
    zeqtest::TempDir dir{"ini"};
    std::string file;
};

struct ReadCase {
    const char* what;
    const char* section;
    const char* key;
    int result;                 // IniReadValue
    std::string value;          // store reader ("" when not found)
    std::string profileValue;   // private-profile functions ("<none>" when missing)
};

TEST_F(IniFixture, EdgeCasesAndBothReaders) {
    const std::string none = "<none>";
    const ReadCase cases[] = {
        {"section without regard to case, text after ']'", "gzeqpc1", "Konfig", INI_FOUND, "ATZ&F", "ATZ&F"},
        {"key asked in lower case", "gzeqpc1", "konfig", INI_FOUND, "ATZ&F", "ATZ&F"},
        {"section given with its bracket", "[gzeqpc2]", "Rings", INI_FOUND, "3", "3"},
        {"first of two equal keys wins", "gzeqpc1", "Reset", INI_FOUND, "first", "first"},
        {"second occurrence of the section is entered again", "gzeqpc1", "PutOff", INI_FOUND, "45", none},
        {"blank before '=': no key for the store reader", "gzeqpc1", "Blank Key", INI_KEY_NOT_FOUND, "", "x"},
        {"leading blank before the key", "gzeqpc1", "Speed", INI_KEY_NOT_FOUND, "", "19200"},
        {"blanks of the value kept", "gzeqpc1", "Value", INI_FOUND, " lead  ", "lead"},
        {"quotes kept", "gzeqpc1", "Quoted", INI_FOUND, "\"q\"", "q"},
        {"tail of a long line is no key", "gzeqpc1", "Rings", INI_KEY_NOT_FOUND, "", none},
        {"tail of a long line is no header", "gzeqpc1", "After", INI_FOUND, "1", "1"},
        {"value filling the buffer", "gzeqpc1", "Exact", INI_FOUND, std::string(121, 'e'), std::string(121, 'e')},
        {"value beyond the buffer is cut", "gzeqpc1", "Cut", INI_FOUND, std::string(123, 'c'), std::string(150, 'c')},
        {"other section", "Other", "Konfig", INI_FOUND, "other", "other"},
        {"missing section", "gzeqpc9", "Konfig", INI_KEY_NOT_FOUND, "", none},
        {"missing key", "gzeqpc2", "Konfig", INI_KEY_NOT_FOUND, "", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled beforehand, so that the cases expecting an empty value prove the buffer is
        // cleared when the key is not found.
        char out[256] = "unchanged";
        EXPECT_EQ(IniReadValue(file.c_str(), c.section, c.key, out, sizeof out), c.result);
        EXPECT_EQ(std::string(out), c.value);

        char prof[256];
        plat::ProfileGetString(c.section[0] == '[' ? "gzeqpc2" : c.section, c.key, "<none>", prof, sizeof prof, file);
        EXPECT_EQ(std::string(prof), c.profileValue);
    }
}

TEST_F(IniFixture, ValueCutToTheCallersRoom) {
    char out[4];
    // Cutting does not change the result: ATZ&F in four bytes becomes ATZ and the terminator,
    // still INI_FOUND.
    EXPECT_EQ(IniReadValue(file.c_str(), "gzeqpc1", "Konfig", out, sizeof out), INI_FOUND);
    EXPECT_STREQ(out, "ATZ");
    char small[4] = "zzz";
    // The result tells where the text came from: 0 for the default, 1 for a value from the file.
    EXPECT_EQ(IniGetString("gzeqpc1", "Nothing", "default", small, sizeof small), 0);
    EXPECT_STREQ(small, "def");   // the default is terminated inside the room
    char big[32];
    EXPECT_EQ(IniGetString("GZEQPC1", "RESET", "default", big, sizeof big), 1);
    EXPECT_STREQ(big, "first");
}

// The default 7 stands in for a missing key, not for a bad number: Word=abc gives 0. Parsing skips
// the blank before 42abc and stops at the a, and 99999999999 is held at INT32_MAX.
TEST_F(IniFixture, Integers) {
    struct {
        const char* key;
        int32_t def;
        int32_t expected;
        int32_t profile;
    } cases[] = {
        {"Number", 7, 42, 42},
        {"Negative", 7, -5, -5},
        {"Huge", 7, INT32_MAX, INT32_MAX},
        {"Word", 7, 0, 0},
        {"Missing", 7, 7, 7},
        {"PutOff", 7, 45, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(IniGetInt("gzeqpc1", c.key, c.def), c.expected);
        EXPECT_EQ(plat::ProfileGetInt("gzeqpc1", c.key, c.def, file), c.profile);
    }
}

TEST(IniReader, MissingFileAndFileName) {
    zeqtest::TempDir dir("ini");
    std::string missing = dir.file("none.ini");
    char out[16] = "x";
    EXPECT_EQ(IniReadValue(missing.c_str(), "gzeqpc1", "Konfig", out, sizeof out), INI_NOT_OPENED);
    EXPECT_STREQ(out, "");
    IniSetFile(missing.c_str());
    EXPECT_EQ(IniGetInt("gzeqpc1", "Rings", 2), 2);
    EXPECT_EQ(IniGetString("gzeqpc1", "Konfig", "ATQ0V1E1", out, sizeof out), 0);
    EXPECT_STREQ(out, "ATQ0V1E1");

    std::string longName(200, 'n');
    IniSetFile(longName.c_str());
    EXPECT_EQ(std::string(IniFileName), std::string(127, 'n'));
}

// The first argument is the prefix, and case is ignored. A text that ends before the prefix does
// is no match, nor is one with a blank before '=', which agrees with the Blank Key case above.
TEST(IniReader, PrefixMatch) {
    EXPECT_EQ(IniPrefixMatch("", "anything"), 1);
    EXPECT_EQ(IniPrefixMatch("[GZEQPC1]", "[gzeqpc1] x"), 1);
    EXPECT_EQ(IniPrefixMatch("[gzeqpc1]", "[gzeqpc"), 0);
    EXPECT_EQ(IniPrefixMatch("konfig=", "Konfig=ATZ"), 1);
    EXPECT_EQ(IniPrefixMatch("konfig=", "Konfig =ATZ"), 0);
}

}  // namespace
