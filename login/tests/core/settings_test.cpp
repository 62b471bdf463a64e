// Settings files and their texts: the number rules, profile file names, what
// Python's configparser reads back, code-page round trips of every Czech and
// Slovak letter, and secrets that never lie in plain text in a file.
#include "login/core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "login/core/text_codes.h"
#include "login/tests/core/qt_app.h"
#include "tests/fixtures/testfix.h"

namespace {

using namespace zeqlogin;

// Each letter here must exist in both cp1250 and cp852: the round-trip test has Python encode the
// whole string in both, and a letter missing from either would raise there and end the script with
// an error status.
const QString kLetters = QString::fromUtf8("áäčďéěíĺľňóôŕřšťúůýžÁÄČĎÉĚÍĹĽŇÓÔŔŘŠŤÚŮÝŽ");

// gtest builds a new fixture object for each test, so dir_ is a fresh temporary folder each time
// and no INI file or key carries over from one test to the next.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This has to come before the first use of an IniFile or a secret, so that they land under
        // dir_. The last argument 1 replaces a value already set in the environment.
        setenv("ZEQ_WINDOWS_DIR", dir_.file("win").c_str(), 1);
        // Called for its side effect: it creates the folder, and the tests then write files
        // straight into "win/" without making it themselves.
        WindowsFolder();
    }
    void TearDown() override { unsetenv("ZEQ_WINDOWS_DIR"); }
    zeqtest::TempDir dir_{"zeq-settings"};
};

TEST_F(SettingsTest, WindowsFolderIsPrivate) {
    ASSERT_EQ(WindowsFolder(), dir_.file("win"));
    struct stat st {};
    ASSERT_EQ(stat(dir_.file("win").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode, leaving the permissions: everything for the
    // owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The default 7 differs from every stored number, so a 7 in the result can only mean that the
// value was refused or absent. Hexadecimal takes either case (0XfF is 255) and blanks around a
// number are dropped, but "3x" gives the default and not 3.
TEST_F(SettingsTest, NumbersAndBooleansFollowTheFilesRules) {
    zeqtest::WriteText(dir_.file("win/MAILZEQ.INI"),
                       "[Settings]\r\nhex=0x10\r\nHEX2=0XfF\r\ndec= 42 \r\nword=ano\r\nneg=-3\r\nempty=\r\n"
                       "mixed=3x\r\nzero=0\r\n");
    IniFile ini("mailzeq.ini");  // the name too without regard to case
    struct Case {
        const char* key;
        int32_t def;
        int32_t want;
    } cases[] = {{"HEX", 7, 16},  {"hex2", 7, 255}, {"dec", 7, 42}, {"word", 7, 7},   {"neg", 7, -3},
                 {"empty", 7, 7}, {"mixed", 7, 7},  {"zero", 7, 0}, {"missing", 7, 7}};
    for (const Case& c : cases) EXPECT_EQ(ini.ReadInteger("SETTINGS", c.key, c.def), c.want) << c.key;
    EXPECT_TRUE(ini.ReadBool("SETTINGS", "hex", false));
    // A word that is no number yields whichever default is passed, hence the pair of calls. A
    // stored zero is a real value and overrides the default true.
    EXPECT_TRUE(ini.ReadBool("SETTINGS", "word", true));
    EXPECT_FALSE(ini.ReadBool("SETTINGS", "word", false));
    EXPECT_FALSE(ini.ReadBool("SETTINGS", "zero", true));
    // Keys are counted whether or not their value is usable: "empty" and "mixed" are among the
    // eight.
    EXPECT_EQ(ini.ReadSectionKeys("settings").size(), 8);
}

// ReadSection must agree with ReadString on awkward input: a repeated key, a key without "=", a
// comment, an empty value, an overlong value and a section header that appears twice.
TEST_F(SettingsTest, ASectionReadAtOnceGivesWhatEachKeyReadAloneGives) {
    const std::string longValue(5000, 'x');
    zeqtest::WriteText(dir_.file("win/MAILZEQ.INI"),
                       "[Other]\r\nA=no\r\n[Temp]\r\n Line1 = \"quoted \" \r\nline1=second\r\nbare\r\nbare=late\r\n"
                       "; note\r\nempty=\r\nlong=" + longValue + "\r\nLine2=\x9a\xe8\r\n[temp]\r\nline3=later\r\n");
    IniFile ini("MAILZEQ.INI");
    const QHash<QString, QString> temp = ini.ReadSection("TEMP");
    // Six different names stand under the two [temp] headers, but five come back. The size has to
    // be checked separately, because the loop below sees an absent key and an empty value as equal
    // strings.
    EXPECT_EQ(temp.size(), 5);
    // The hash is keyed by upper-case names, so the key is raised before the lookup, while
    // ReadString takes it in any case. "a" belongs to [Other] and must not leak in.
    for (const char* key : {"line1", "LINE1", "bare", "empty", "long", "line2", "line3", "a", "missing"})
        EXPECT_EQ(temp.value(QString(key).toUpper()), ini.ReadString("temp", key)) << key;
    // The first of two equal keys wins. The quotes are removed but the blank inside them stays,
    // and the blanks outside them are dropped.
    EXPECT_EQ(temp.value("LINE1"), "quoted ");
    // The file holds the bytes 9A E8, which are š and č in cp1250.
    EXPECT_EQ(temp.value("LINE2"), QString::fromUtf8("šč"));
    // A value is cut at 4095 characters; 5000 were written.
    EXPECT_EQ(temp.value("LONG").size(), 4095);
    EXPECT_TRUE(IniFile("NONE.INI").ReadSection("TEMP").isEmpty());
}

TEST_F(SettingsTest, ProfileFileNames) {
    IniFile mail("MAILZEQ.INI");
    mail.WriteString("PROFILES", "Doma", "MAILZEQ7.INI");
    // A listed profile keeps its file even when the file is missing.
    EXPECT_EQ(ProfileIniName(mail, "doma"), "MAILZEQ7.INI");
    // Number 0 is free, as the one listed file is number 7 and no MAILZEQn.INI exists yet.
    EXPECT_EQ(ProfileIniName(mail, "Nový"), "MAILZEQ0.INI");
    zeqtest::WriteText(dir_.file("win/mailzeq0.ini"), "");
    zeqtest::WriteText(dir_.file("win/MAILZEQ1.INI"), "");
    // A file on the disk takes its number whatever the case of its name: mailzeq0.ini blocks 0,
    // MAILZEQ1.INI blocks 1, so 2 is next.
    EXPECT_EQ(ProfileIniName(mail, "Nový"), "MAILZEQ2.INI");
    // A file listed for another profile is never handed out again, even when missing.
    mail.WriteString("PROFILES", "Jiny", "mailzeq2.ini");
    EXPECT_EQ(ProfileIniName(mail, "Nový"), "MAILZEQ3.INI");
    for (int n = 0; n < 10; ++n) zeqtest::WriteText(dir_.file("win/MAILZEQ" + std::to_string(n) + ".INI"), "");
    // With 0 to 9 all present the search does not go on to 10 or fail; it settles on the last
    // name, 9.
    EXPECT_EQ(ProfileIniName(mail, "Nový"), "MAILZEQ9.INI");
}

// Python's parser is strict by default and raises on a repeated section or key, so a writer that
// added a second [PROFILES] instead of extending the first would fail here.
TEST_F(SettingsTest, PythonsConfigparserReadsWhatWeWrite) {
    zeqlogintest::App();
    IniFile mail("MAILZEQ.INI");
    mail.WriteString("SETTINGS", "PROFILE", QString::fromUtf8("Kancelář ") + kLetters);
    mail.WriteString("PROFILES", QString::fromUtf8("Kancelář ") + kLetters, "MAILZEQ0.INI");
    mail.WriteBool("TEMP", "CHANGEPROFILE", true);
    mail.WriteInteger("MAILSERVER", "WIDTH", 640);
    mail.WriteString("POP3", "Server", QString(300, 'p'));
    // Without interpolation a "%" is plain text, and optionxform=str keeps the case of keys, which
    // configparser would otherwise lower.
    auto r = zeqtest::Run({zeqtest::kPython, "-c",
                           "import configparser,sys\n"
                           "c=configparser.ConfigParser(interpolation=None)\n"
                           "c.optionxform=str\n"
                           "c.read(sys.argv[1],encoding='cp1250')\n"
                           "for s in c.sections():\n"
                           "  for k,v in c.items(s): print(s,k,v,sep='|')\n",
                           mail.Path()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string name = "Kancelář " + kLetters.toStdString();
    // Sections are expected in the order of their first write, and a true boolean is stored as 1.
    EXPECT_EQ(r.out, "SETTINGS|PROFILE|" + name + "\nPROFILES|" + name +
                         "|MAILZEQ0.INI\nTEMP|CHANGEPROFILE|1\n"
                         "MAILSERVER|WIDTH|640\nPOP3|Server|" +
                         std::string(300, 'p') + "\n");
    EXPECT_EQ(mail.ReadString("settings", "profile"), QString::fromUtf8("Kancelář ") + kLetters);
    EXPECT_TRUE(mail.EraseSection("temp"));
    EXPECT_FALSE(mail.ReadBool("TEMP", "CHANGEPROFILE", false));
    // The file keeps all 300 characters, as Python's output shows; the shortening to 259 is done
    // by CutTo after reading.
    EXPECT_EQ(CutTo(mail.ReadString("POP3", "Server"), 259).size(), 259);
}

TEST_F(SettingsTest, EveryCzechAndSlovakLetterRoundTripsThroughTheCodePages) {
    // Python's codecs are the oracle for the byte values.
    auto r = zeqtest::Run({zeqtest::kPython, "-c",
                           "import sys\nt=sys.argv[1]\n"
                           "print(t.encode('cp1250').hex()); print(t.encode('cp852').hex())",
                           kLetters.toStdString()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string win = QStringToWin(kLetters);
    std::string mail = WinToMailStr(win);
    // Both byte strings are compared as lower-case hex, one per line, the form in which Python
    // prints them.
    EXPECT_EQ(r.out, zeqtest::Hex({win.begin(), win.end()}) + "\n" + zeqtest::Hex({mail.begin(), mail.end()}) + "\n");
    EXPECT_EQ(MailToWinStr(mail), win);
    EXPECT_EQ(MailToQString(mail), kLetters);
    EXPECT_EQ(QStringToMail(kLetters), mail);
    EXPECT_EQ(MailToWinStr("\x9f"), "\xe8");  // č
    EXPECT_EQ(MailToWinStr("plain ASCII"), "plain ASCII");
    // A Cyrillic letter has no place in cp1250 and becomes a question mark instead of vanishing,
    // so the text keeps its length.
    EXPECT_EQ(QStringToWin(QString::fromUtf8("ж")), "?");
}

// Covers the whole path of a secret: WriteSecret puts a protected text into the INI file, and
// ReadSecret turns it back with the key kept in a separate file of the same folder.
TEST_F(SettingsTest, SecretsAreStoredProtectedAndReadBack) {
    IniFile profile("MAILZEQ0.INI");
    const QString secret = QString::fromUtf8("Heslo-žluťoučký-42");
    ASSERT_TRUE(profile.WriteSecret("SETTINGS", "PASSWORD", secret));
    ASSERT_TRUE(profile.WriteSecret("POP3", "Password", "pop-secret"));
    std::string file = zeqtest::ReadText(profile.Path());
    // "Heslo" is the ASCII start of the secret, so its bytes would be the same in cp1250 and UTF-8
    // and the search finds it in either.
    EXPECT_EQ(file.find("Heslo"), std::string::npos) << file;
    EXPECT_EQ(file.find("pop-secret"), std::string::npos) << file;
    EXPECT_NE(file.find("PASSWORD=ZQP1:"), std::string::npos);
    for (const char* name : {"win/.zeqlogin.key"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir_.file(name).c_str(), &st), 0);
        // The key opens every secret in the folder, so the owner alone may read or write it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string key = zeqtest::ReadText(dir_.file(name));
        EXPECT_EQ(key.find("Heslo"), std::string::npos);
    }
    EXPECT_EQ(profile.ReadSecret("SETTINGS", "PASSWORD"), secret);
    EXPECT_EQ(profile.ReadSecret("POP3", "Password"), "pop-secret");
    // Each write is fresh (a new nonce): equal secrets do not show as equal.
    QString a = ProtectSecret("x"), b = ProtectSecret("x");
    EXPECT_NE(a, b);
    // A value stored plain is taken unchanged.
    profile.WriteString("POP3", "Password", "plain-old");
    EXPECT_EQ(profile.ReadSecret("POP3", "Password"), "plain-old");
    // Tampered, or under another user's key: nothing comes out.
    QString stored = ProtectSecret("tajne");
    QString tampered = stored;
    // Swaps the last character for one that surely differs: an A becomes B, anything else becomes
    // A.
    tampered[tampered.size() - 1] = tampered.back() == 'A' ? 'B' : 'A';
    // Starts as true so that the false below must come from UnprotectSecret.
    bool ok = true;
    EXPECT_EQ(UnprotectSecret(tampered, &ok), "");
    EXPECT_FALSE(ok);
    // Another folder means another key file. The variable is looked up again on the next call, so
    // the switch works within one process.
    setenv("ZEQ_WINDOWS_DIR", dir_.file("other").c_str(), 1);
    EXPECT_EQ(UnprotectSecret(stored, &ok), "");
    EXPECT_FALSE(ok);
}

}  // namespace
