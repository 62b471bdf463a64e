// The private-profile functions: reading rules, lists, and writes that keep
// the rest of the file as it was.
#include "platform/profile/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/testfix.h"

namespace {

// Takes the bytes up to each NUL as one item and drops what follows the last NUL, so n has to
// count the NUL of the last item: Modem\0Fax\0 with n = 10 gives two items.
std::vector<std::string> SplitList(const char* buf, uint32_t n) {
    std::vector<std::string> out;
    std::string cur;
    for (uint32_t i = 0; i < n; ++i) {
        if (buf[i] == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += buf[i];
        }
    }
    return out;
}

const char* kText =
    "first=before any section\r\n"
    "[Modem]\r\n"
    "  Speed = 19200  \r\n"
    "; Speed=1\r\n"
    "Init='AT&F'\r\n"
    "Half=\"x'\r\n"
    "NoValue\r\n"
    "Empty=\r\n"
    "\r\n"
    "[  Fax  ]\r\n"
    "Class=2.0\r\n"
    "[modem]\r\n"
    "Later=1\r\n";

class Profile : public ::testing::Test {
protected:
    void SetUp() override {
        // Written in capitals but opened in small letters, so these tests depend on the file name
        // being found without regard to case.
        zeqtest::WriteText(dir.file("SETUP.INI"), kText);
        file = dir.file("setup.ini");
    }
    std::string Get(const char* s, const char* k, const char* def = "<def>") {
        char buf[128];
        plat::ProfileGetString(s, k, def, buf, sizeof buf, file);
        return buf;
    }
    zeqtest::TempDir dir{"profile"};
    std::string file;
};

TEST_F(Profile, ReadingRules) {
    struct {
        const char* section;
        const char* key;
        std::string expected;
    } cases[] = {
        {"modem", "speed", "19200"},        // blanks trimmed, case ignored
        {" MODEM ", " Speed ", "19200"},    // names trimmed too
        {"Modem", "Init", "AT&F"},          // a pair of quotes removed
        {"Modem", "Half", "\"x'"},          // unequal quotes kept
        {"Modem", "NoValue", "<def>"},      // a key without '=' has no value
        {"Modem", "Empty", ""},
        {"Modem", "Later", "<def>"},        // only the first section of a name
        {"Fax", "Class", "2.0"},
        {"Modem", "first", "<def>"},        // lines before any section belong to none
        {"Nothing", "Speed", "<def>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(Get(c.section, c.key), c.expected);
    }
    EXPECT_EQ(Get("Nothing", "x", "dflt   "), "dflt");   // trailing blanks of the default go
    // A null default counts as an empty one.
    EXPECT_EQ(Get("Nothing", "x", nullptr), "");
}

TEST_F(Profile, ValueCutAndCount) {
    char buf[4];
    // The count leaves out the closing NUL: 4 bytes hold three characters of 19200 and the NUL.
    EXPECT_EQ(plat::ProfileGetString("Modem", "Speed", "", buf, sizeof buf, file), 3u);
    EXPECT_STREQ(buf, "192");
    char big[32];
    EXPECT_EQ(plat::ProfileGetString("Modem", "Speed", "", big, sizeof big, file), 5u);
}

TEST_F(Profile, Lists) {
    char buf[256];
    uint32_t n = plat::ProfileGetSectionNames(buf, sizeof buf, file);
    EXPECT_EQ(SplitList(buf, n), (std::vector<std::string>{"Modem", "Fax", "modem"}));
    // n covers the NUL of the last name; one more NUL after it ends the list.
    EXPECT_EQ(buf[n], '\0');
    // A null key asks for the key names, including one without '=', and leaves comment lines out.
    n = plat::ProfileGetString("MODEM", nullptr, "", buf, sizeof buf, file);
    EXPECT_EQ(SplitList(buf, n), (std::vector<std::string>{"Speed", "Init", "Half", "NoValue", "Empty"}));
    n = plat::ProfileGetSection("modem", buf, sizeof buf, file);
    EXPECT_EQ(SplitList(buf, n), (std::vector<std::string>{"Speed=19200", "Init=AT&F", "Half=\"x'", "NoValue", "Empty="}));

    // Cut short: size - 2, ending in two NULs.
    char small[8];
    // Of 8 bytes two are kept for the closing NULs, so 6 remain: Modem with its own NUL fills them
    // and nothing of Fax fits.
    n = plat::ProfileGetSectionNames(small, sizeof small, file);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::string(small, 8), std::string("Modem\0F\0", 8).substr(0, 6) + std::string("\0\0", 2));
}

TEST_F(Profile, Integers) {
    // This creates a second file with the exact small-letter name beside SETUP.INI, and the reads
    // below take it, as only it has section n.
    zeqtest::WriteText(file, "[n]\r\na= 12x\r\nb=-3\r\nc=word\r\nd=\r\n");
    // Digits count up to the first other character, so 12x is 12. A value without digits gives 0,
    // while an empty or missing one gives the default 9.
    EXPECT_EQ(plat::ProfileGetInt("n", "a", 9, file), 12);
    EXPECT_EQ(plat::ProfileGetInt("n", "b", 9, file), -3);
    EXPECT_EQ(plat::ProfileGetInt("n", "c", 9, file), 0);
    EXPECT_EQ(plat::ProfileGetInt("n", "d", 9, file), 9);
    EXPECT_EQ(plat::ProfileGetInt("n", "e", 9, file), 9);
}

TEST_F(Profile, WritesKeepTheRest) {
    // A changed line keeps the key as spelled in the file but loses its indent. A new key goes
    // after the section's last filled line, ahead of the blank one, a null value removes the line,
    // and an unknown section is added at the end.
    ASSERT_TRUE(plat::ProfileWriteString("MODEM", "speed", "38400", file));
    ASSERT_TRUE(plat::ProfileWriteString("Modem", "New", "v", file));
    ASSERT_TRUE(plat::ProfileWriteString("Fax", "Class", nullptr, file));
    ASSERT_TRUE(plat::ProfileWriteString("Voice", "Mode", "ZyXEL", file));
    const std::string expected =
        "first=before any section\r\n"
        "[Modem]\r\n"
        "Speed=38400\r\n"
        "; Speed=1\r\n"
        "Init='AT&F'\r\n"
        "Half=\"x'\r\n"
        "NoValue\r\n"
        "Empty=\r\n"
        "New=v\r\n"
        "\r\n"
        "[  Fax  ]\r\n"
        "[modem]\r\n"
        "Later=1\r\n"
        "[Voice]\r\n"
        "Mode=ZyXEL\r\n";
    EXPECT_EQ(zeqtest::ReadText(dir.file("SETUP.INI")), expected);   // written in place, name kept
    EXPECT_FALSE(zeqtest::Exists(dir.file("setup.ini")));

    // Deleting a section removes its first occurrence; the next one of the
    // name then counts.
    ASSERT_TRUE(plat::ProfileWriteString("modem", nullptr, nullptr, file));
    EXPECT_EQ(Get("modem", "Speed"), "<def>");
    EXPECT_EQ(Get("modem", "Later"), "1");
    // The literal's own closing NUL follows the written one, which makes the double NUL that ends
    // the list.
    ASSERT_TRUE(plat::ProfileWriteSection("Fax", "Class=1\0Speed=9600\0", file));
    char buf[128];
    uint32_t n = plat::ProfileGetSection("fax", buf, sizeof buf, file);
    EXPECT_EQ(SplitList(buf, n), (std::vector<std::string>{"Class=1", "Speed=9600"}));
    EXPECT_FALSE(plat::ProfileWriteString(nullptr, "k", "v", file));
}

TEST(ProfileFile, CreatedWhenMissingAndFolderForBareNames) {
    zeqtest::TempDir dir("profile");
    std::string file = dir.file("new.ini");
    ASSERT_TRUE(plat::ProfileWriteString("S", "k", "v", file));
    EXPECT_EQ(zeqtest::ReadText(file), "[S]\r\nk=v\r\n");

    plat::SetProfileFolder(dir.path());
    char buf[16];
    // A name without a folder is looked up in the folder set above, again without regard to case.
    plat::ProfileGetString("s", "K", "", buf, sizeof buf, "NEW.INI");
    EXPECT_STREQ(buf, "v");
    // The folder holds for the whole process, so it is cleared for the tests that follow.
    plat::SetProfileFolder("");
}

}  // namespace
