// What "&Dokončit" writes: the remote-mail configuration, the profile and
// the gateway's line settings, read back by the gateway's own reader and by
// Python's configparser; and what it leaves alone.
#include <gtest/gtest.h>

#include <QComboBox>
#include <cstring>

#include "gateway/main/fax_glob.h"
#include "gateway/main/gateway_options.h"
#include "platform/serial/serial_line.h"
#include "login/core/signin.h"
#include "login/core/text_codes.h"
#include "login/core/utilities.h"
#include "login/core/wizard_flow.h"
#include "login/tests/wizard/wizard_fixture.h"
#include "store/config/post_office.h"

namespace {

using namespace zeqlogin;
using namespace wizardtest;

// Gives the tests a view of the raw bytes of MZEQRM.CFG by offset. A string field is one length
// byte followed by its characters and takes limit + 1 bytes: Text(185, 8) reads the length at 185
// and characters from 186 to 193 at most, and the next field starts at 194.
struct RmRecord {
    std::vector<uint8_t> bytes;
    std::string Text(size_t offset, size_t limit) const {
        // The length byte is capped at the field's size, so a wrong length cannot pull in
        // characters of the next field. The offset itself is not checked; callers rely on ReadRm
        // having brought the record to full size.
        size_t n = std::min<size_t>(bytes[offset], limit);
        return std::string(reinterpret_cast<const char*>(bytes.data() + offset + 1), n);
    }
    // Low byte first: the bytes 3, 0 give 3, and 0, 1 would give 256.
    uint16_t Word(size_t offset) const { return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8); }
};

RmRecord ReadRm(const std::string& dir) {
    RmRecord r;
    r.bytes = zeqtest::ReadBytes(dir + "/MZEQRM.CFG");
    // EXPECT and not ASSERT, because a fatal gtest assertion can only stand in a function
    // returning void.
    EXPECT_EQ(r.bytes.size(), static_cast<size_t>(KALVEX32_RM_CONFIG_SIZE));
    // A missing or short file is filled up with zeros, so the test goes on to failed comparisons
    // instead of reading past the end of the vector.
    r.bytes.resize(KALVEX32_RM_CONFIG_SIZE);
    return r;
}

// The keys of a section as Python's configparser reads them, "key=value" a line.
std::string ConfigParser(const std::string& file, const std::string& section) {
    // Interpolation is off so that a percent sign stays literal, and optionxform keeps the case of
    // the keys, which configparser would otherwise turn to lower case. A missing file is skipped
    // silently by read(), but the section lookup then raises. A key written twice raises as well,
    // since the parser is strict by default. Either way the exit status is not 0.
    auto r = zeqtest::Run({zeqtest::kPython, "-c",
                           "import configparser,sys\n"
                           "c=configparser.ConfigParser(interpolation=None)\n"
                           "c.optionxform=str\n"
                           "c.read(sys.argv[1],encoding='cp1250')\n"
                           "for k,v in c[sys.argv[2]].items(): print(k+'='+v)\n",
                           file, section});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Each test drives a real SetupWizard through its pages and then inspects the files it leaves in
// the test's own directory. MAILZEQ0.INI is there before the wizard starts and names another mail
// directory.
class WizardFinish : public WizardTest {
protected:
    void SetUp() override {
        WizardTest::SetUp();
        SomeProfile();
        zeqtest::WriteText(Dir("win/MAILZEQ0.INI"), "[SETTINGS]\r\nMAILZEQDIR=X:\\JINY\r\n");
    }
    // Fills and walks the pages, then finishes. False means either that the walk stopped before
    // the last page or that the wizard did not accept, so callers assert it before they read any
    // file.
    bool Run(SetupWizard& w, const PageFill& fill) {
        w.show();
        WalkForward(w, fill);
        if (w.Page() != PAGE_LAST) return false;
        Click(w, "finish");
        return w.result() == QDialog::Accepted;
    }
};

TEST_F(WizardFinish, RemoteWithFaxAndSmsIsWhatTheGatewayReads) {
    SetupWizard w;
    ASSERT_TRUE(Run(w, RemoteTelephone(QDir("praha"), true, true)));
    // The line settings through the gateway's own reader.
    std::string ini = Dir("praha/mszeq.ini");
    ASSERT_TRUE(zeqtest::Exists(ini));
    SetHomeDir(dir_.dos().append("praha\\").c_str());
    ResetGatewayOptions();
    // Zeroed first, so a field the reader does not fill shows as 0 and cannot match by leftover
    // memory.
    FaxGlob g{};
    ReadFaxGlob(&g);
    ReadFaxSettings(&g);
    // The unary plus passes a promoted copy of the field, so a byte-sized field is printed as a
    // number when the check fails. Equality, not a mask test, makes an additional service fail
    // too.
    EXPECT_EQ(+g.SubMode, SUB_MODE_MAILZEQ | SUB_MODE_FAX | SUB_MODE_SMS);
    EXPECT_EQ(+g.LineType, LINE_TYPE_TELEPHONE);
    EXPECT_STREQ(g.SMSPin, "4711");
    EXPECT_NE(+g.SMSEncoding, 0);  // 8-bit data reaches the gateway
    EXPECT_EQ(+g.SMSMessageLength, 140);
    EXPECT_STREQ(g.SMSSCSA, "+420603052000");
    EXPECT_EQ(+g.FaxClass, 2);
    EXPECT_EQ(+g.Resolution, 1);
    EXPECT_STREQ(g.FaxID, "PRAHA FAX");
    EXPECT_STREQ(g.Konfig, "ATQ0V1E1X3");
    EXPECT_EQ(+g.LineSpeed, 19200u);
    EXPECT_EQ(+g.Rings, 3);
    EXPECT_STREQ(g.DialCommand, "ATDP");
    EXPECT_STREQ(ComPath, "COM3");
    EXPECT_EQ(plat::ComNumberOfName(ComPath), 3);  // a port the gateway's line layer opens

    // The same keys through an independent reader.
    std::string keys = ConfigParser(ini, "gzeqpc1");
    // The line end is appended so that the whole value must match: "Rings=3" alone would also be
    // found in "Rings=30".
    for (const char* want :
         {"Konfig=ATQ0V1E1X3", "Reset=ATZ", "ReadQueue=5", "Activation=60", "Speed=19200", "LogTime=10",
          "HwFlow=1", "SwFlow=0", "Encrypt=0", "Compress=1", "Cleanup=10", "PrackomCleanup=30", "UseRI=0",
          "UseDCD=1", "UseDTR=1", "MainMode=gaTelefon", "SubMode=gamailzeq, gaFAX, gaSMS", "ComPath=COM3",
          "DialMode=Pulse", "Rings=3", "FaxClass=ClassII", "Resolution=1", "FaxID=PRAHA FAX",
          "SMSSCSA=+420603052000", "SMSEncoding=246", "SMSMessageLength=140"})
        EXPECT_NE(keys.find(std::string(want) + "\n"), std::string::npos) << want << "\n" << keys;
    size_t pin = keys.find("SMSPin=");
    ASSERT_NE(pin, std::string::npos);
    // Seven characters are skipped for "SMSPin=", then 65 are taken: 64 digits and the line end.
    // The first character that is no hex digit must therefore be at index 64; a shorter value
    // gives a smaller index, a longer one gives npos.
    EXPECT_EQ(keys.substr(pin + 7, 65).find_first_not_of("0123456789ABCDEFabcdef"), 64u);  // 64 digits, no PIN

    // The remote-mail configuration of a new directory.
    RmRecord rm = ReadRm(Dir("praha"));
    // The trailing backslash is removed and one added, so the expected paths have exactly one
    // whether or not QDir() ends in one.
    std::string emi = RemoveBackslash(QDir("praha")).toStdString() + "\\";
    EXPECT_EQ(rm.Text(185, 8), "PRAHA");
    EXPECT_EQ(rm.Text(145, 30), QStringToMail(QString::fromUtf8("Jan Novák")));
    EXPECT_EQ(rm.Text(176, 8), "NOVAK01");
    EXPECT_EQ(rm.Text(194, 30), "Heslo7");
    EXPECT_EQ(rm.Word(225), 0);
    EXPECT_EQ(rm.Text(229, 40), "0221234567");
    EXPECT_EQ(rm.Text(0, 67), emi + "POSTA");
    EXPECT_EQ(rm.Text(68, 67), emi + "GZEQRM");
    EXPECT_EQ(rm.Text(725, 67), emi + "ARCHIV");
    EXPECT_EQ(rm.Text(1515, 67), "");
    // Only the length is checked here. The test that runs the wizard again checks that this value
    // stays the same.
    EXPECT_EQ(rm.Text(136, 8).size(), 8u);
    // Seven consecutive words from offset 793 to 805; for example i = 2 reads offset 797 and
    // expects 3.
    const uint16_t words[] = {3, 0, 3, 0, 3, 0, 2};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(rm.Word(793 + 2 * i), words[i]) << i;
    EXPECT_EQ(rm.Text(1732, 8), "");       // fax served by this profile's gateway
    EXPECT_EQ(rm.Text(3739, 8), "PRAHA");  // ZModem by the home office
    EXPECT_EQ(rm.Text(1741, 8), "420");
    EXPECT_EQ(rm.Text(1768, 8), "00");
    EXPECT_EQ(rm.Text(1750, 8), "2");
    // Four blocks of 336 bytes in two adjoining pairs: 1827 + 336 = 2163 and 2783 + 336 = 3119.
    // The bytes from 2499 to 2782 between the pairs are not looked at. ASSERT stops at the first
    // wrong byte, which would otherwise give up to 1344 messages.
    for (size_t block : {1827u, 2163u, 2783u, 3119u})
        for (size_t i = 0; i < 336; ++i) ASSERT_EQ(rm.bytes[block + i], 1) << block << "+" << i;

    // The profile.
    EXPECT_EQ(Shared().mailIni->ReadString("SETTINGS", "PROFILE"), "Praha");
    QString file = Shared().mailIni->ReadString("PROFILES", "Praha");
    EXPECT_EQ(file, "MAILZEQ1.INI");
    IniFile profile(file);
    EXPECT_EQ(profile.ReadString("SETTINGS", "MAILZEQDIR"), QDir("praha"));
    // The default handed in is the opposite of the expected value, so a missing key fails as well
    // as a wrong one.
    EXPECT_FALSE(profile.ReadBool("POP3", "POP3", true));
    EXPECT_EQ(MailDirTypeText(QDir("praha")), "RM");
}

TEST_F(WizardFinish, ReadingTheWrittenSettingsBackShowsTheSameChoices) {
    {
        // The inner block destroys the first wizard before the second one starts, so the choices
        // seen below have to come from the files.
        SetupWizard w;
        ASSERT_TRUE(Run(w, RemoteTelephone(QDir("praha"), true, true)));
    }
    SetupWizard w;
    w.show();
    PageFill fill;
    fill[PAGE_PROFILE] = [](SetupWizard& s) { SetText(s, "newName", "Znovu"); };
    fill[PAGE_DIRECTORY] = [this](SetupWizard& s) { SetText(s, "directory", QDir("praha")); };
    // Nothing is clicked on this page: a click would change the very choices that the checks below
    // expect from the directory.
    fill[PAGE_SERVICES] = [](SetupWizard&) {};
    WalkForward(w, fill);
    // Read from the directory: remote client, fax and SMS, the office and the line.
    EXPECT_TRUE(w.Chosen().rmClient);
    EXPECT_TRUE(w.Chosen().fax);
    EXPECT_TRUE(w.Chosen().sms);
    EXPECT_EQ(Find<QLineEdit>(w, "office")->text(), "PRAHA");
    EXPECT_TRUE(Find<QRadioButton>(w, "com3")->isChecked());
    // Index 2 is the entry that the first test sees written as "FaxClass=ClassII".
    EXPECT_EQ(Find<QComboBox>(w, "faxClass")->currentIndex(), 2);
    EXPECT_EQ(Find<QComboBox>(w, "smsCoding")->currentText(), "8bit");
    EXPECT_EQ(Find<QLineEdit>(w, "smsPin")->text(), "4711");
    EXPECT_EQ(Find<QLineEdit>(w, "userName")->text(), QString::fromUtf8("Jan Novák"));
    // Why 8-bit is written as the decimal 246: the gateway reads the key as a
    // decimal number, and "F6" would reach it as 0, GSM 7-bit.
    IniFile line(QDir("praha/mszeq.ini"));
    EXPECT_EQ(line.ReadString("gzeqpc1", "SMSEncoding"), "246");
    line.WriteString("gzeqpc1", "SMSEncoding", "F6");
    SetHomeDir(dir_.dos().append("praha\\").c_str());
    ResetGatewayOptions();
    FaxGlob g{};
    ReadFaxGlob(&g);
    EXPECT_EQ(+g.SMSEncoding, 0);
    // The old hexadecimal form of 8-bit coding is still read as 8-bit.
    EXPECT_TRUE(SmsEncodingIsEightBit("F6"));
    // F6 in hexadecimal is 15 * 16 + 6 = 246, so both spellings mean the same coding.
    EXPECT_TRUE(SmsEncodingIsEightBit("246"));
    EXPECT_FALSE(SmsEncodingIsEightBit("0"));
    EXPECT_FALSE(SmsEncodingIsEightBit(""));
    // A port written by hand as a digit is read too.
    EXPECT_EQ(ComPathPort("2"), 1);
    // The result counts from zero, so "com4" gives 3, and lower case is accepted. COM5 and a
    // device path both give -1.
    EXPECT_EQ(ComPathPort("com4"), 3);
    EXPECT_EQ(ComPathPort("COM5"), -1);
    EXPECT_EQ(ComPathPort("/dev/ttyS0"), -1);
}

// A second run over the same directory may change only what was chosen in it. Between the runs the
// test alters a folder path, two modem keys and the program's cover forms, then checks that each
// survives or is left out.
TEST_F(WizardFinish, RunningAgainKeepsFolderPathsDefaultsAndTheGatewaysOtherKeys) {
    // The program's fax cover forms go into a directory that has none.
    for (const char* name : {"app/COVER.fmf", "app/Druhy.Fmf", "app/readme.txt"}) zeqtest::WriteText(Dir(name), "x");
    {
        SetupWizard w;
        ASSERT_TRUE(Run(w, RemoteTelephone(QDir("praha"), true, false)));
    }
    EXPECT_TRUE(zeqtest::Exists(Dir("praha/COVER.fmf")));
    EXPECT_TRUE(zeqtest::Exists(Dir("praha/Druhy.Fmf")));
    EXPECT_FALSE(zeqtest::Exists(Dir("praha/readme.txt")));
    // Added only after the first run, so its absence from the directory at the end shows that the
    // second run copied no forms.
    zeqtest::WriteText(Dir("app/NOVY.fmf"), "x");
    RmRecord before = ReadRm(Dir("praha"));
    // Someone tuned the modem and the folders meanwhile.
    IniFile line(QDir("praha/mszeq.ini"));
    line.WriteString("gzeqpc1", "Konfig", "AT&F&C1&D2");
    line.WriteString("gzeqpc1", "Speed", "57600");
    std::vector<uint8_t> tuned = before.bytes;
    const char posta[] = "\x0cX:\\JINDE\\POS";
    // The literal is a length byte of 12 and the 12 characters of the path. The terminating zero
    // is left out, so 13 bytes are overwritten; what remains of the old path behind them lies
    // beyond the length and is not read.
    std::memcpy(tuned.data(), posta, sizeof posta - 1);
    zeqtest::WriteBytes(Dir("praha/MZEQRM.CFG"), tuned);
    PageFill fill;
    fill[PAGE_PROFILE] = [](SetupWizard& s) { SetText(s, "newName", "Znovu"); };
    fill[PAGE_DIRECTORY] = [this](SetupWizard& s) { SetText(s, "directory", QDir("praha")); };
    fill[PAGE_SERVICES] = [](SetupWizard& s) { Click(s, "zmodem"); };
    fill[PAGE_MODEM] = [](SetupWizard& s) { Click(s, "com4"); };
    SetupWizard w;
    ASSERT_TRUE(Run(w, fill));
    RmRecord after = ReadRm(Dir("praha"));
    EXPECT_EQ(after.Text(0, 67), "X:\\JINDE\\POS");
    EXPECT_EQ(after.Text(68, 67), before.Text(68, 67));
    EXPECT_EQ(after.Text(136, 8), before.Text(136, 8));
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(after.Word(793 + 2 * i), before.Word(793 + 2 * i));
    EXPECT_EQ(after.Text(3739, 8), "");  // ZModem now served here
    std::string keys = ConfigParser(Dir("praha/mszeq.ini"), "gzeqpc1");
    // The hand-made Konfig and Speed stay, while SubMode and ComPath follow the second run's
    // choices: ZModem is added to the fax read from the directory, and the port becomes COM4.
    EXPECT_NE(keys.find("Konfig=AT&F&C1&D2\n"), std::string::npos) << keys;
    EXPECT_NE(keys.find("Speed=57600\n"), std::string::npos);
    EXPECT_NE(keys.find("SubMode=gamailzeq, gaFAX, gaZMODEM\n"), std::string::npos);
    EXPECT_NE(keys.find("ComPath=COM4\n"), std::string::npos);
    EXPECT_FALSE(zeqtest::Exists(Dir("praha/NOVY.fmf")));  // it has forms already
}

TEST_F(WizardFinish, NetworkClientWritesOnlyTheProfile) {
    zeqtest::Run({"mkdir", "-p", Dir("net")});
    zeqtest::WriteText(Dir("net/MZEQ.EMI"), "Type=NET\r\nLoggedUser=Novak,0000002A\r\n");
    // An existing gateway file with a fax service, so that the wizard has something it could
    // wrongly rewrite.
    const std::string gateway = "[gzeqpc1]\r\nMainMode=gaTelefon\r\nSubMode=gamailzeq, gaFAX\r\nRings=4\r\n";
    zeqtest::WriteText(Dir("net/mszeq.ini"), gateway);
    PageFill fill = NetworkClient(QDir("net"));
    fill[PAGE_SERVICES] = [](SetupWizard& s) { Click(s, "pop3"); };
    // Only the POP3 page's step is borrowed from the Pop3Only fill; the other pages keep those of
    // the network client.
    fill[PAGE_POP3] = Pop3Only(QDir("net"))[PAGE_POP3];
    SetupWizard w;
    ASSERT_TRUE(Run(w, fill));
    EXPECT_EQ(zeqtest::ReadText(Dir("net/mszeq.ini")), gateway);  // byte for byte
    EXPECT_FALSE(zeqtest::Exists(Dir("net/MZEQRM.CFG")));
    EXPECT_EQ(zeqtest::ReadText(Dir("net/MZEQ.EMI")), "Type=NET\r\nLoggedUser=Novak,0000002A\r\n");
    IniFile profile(Shared().mailIni->ReadString("PROFILES", QString::fromUtf8("Kancelář")));
    EXPECT_EQ(profile.ReadString("SETTINGS", "MAILZEQDIR"), QDir("net"));
    EXPECT_TRUE(profile.ReadBool("POP3", "POP3", false));
    EXPECT_EQ(profile.ReadString("POP3", "Server"), "pop.example.cz");
    EXPECT_EQ(profile.ReadSecret("POP3", "Password"), "tajne");
    EXPECT_NE(profile.ReadString("POP3", "Password"), "tajne");  // stored protected
    EXPECT_EQ(profile.ReadString("POP3", "InternetAddress"), "novak@pop.example.cz");
}

// Without an office or remote user the record carries fixed fill-in values and an empty password,
// but the three folder paths must still be set. The test makes neither "inet" nor "sub"
// beforehand.
TEST_F(WizardFinish, Pop3OnlyInANewDirectoryIsInternetOnlyWithoutLineSettings) {
    SetupWizard w;
    ASSERT_TRUE(Run(w, Pop3Only(QDir("inet/sub"))));
    RmRecord rm = ReadRm(Dir("inet/sub"));
    EXPECT_EQ(rm.Text(185, 8), "POP3POP3");
    EXPECT_EQ(rm.Text(145, 30), "POP3POP3");
    EXPECT_EQ(rm.Text(176, 8), "B0B3B0B3");
    EXPECT_EQ(rm.Text(194, 30), "");
    EXPECT_FALSE(rm.Text(0, 67).empty());
    EXPECT_FALSE(rm.Text(68, 67).empty());
    EXPECT_FALSE(rm.Text(725, 67).empty());
    // Both spellings are checked because file names differ by case on a case-sensitive file
    // system.
    EXPECT_FALSE(zeqtest::Exists(Dir("inet/sub/mszeq.ini")));
    EXPECT_FALSE(zeqtest::Exists(Dir("inet/sub/MSZEQ.INI")));
    EXPECT_EQ(MailDirTypeText(QDir("inet/sub")), "EXT");
}

TEST_F(WizardFinish, ADirectoryThatCannotBeMadeKeepsTheWizardOpenOnce) {
    // A plain file stands where the parent folder would have to be, so making "file/sub" fails
    // whatever rights the test runs with.
    zeqtest::WriteText(Dir("file"), "not a folder");
    SetupWizard w;
    w.show();
    // The steps are done singly instead of through Run, because the wizard is expected to stay
    // open after the click and is examined in that state.
    WalkForward(w, Pop3Only(QDir("file/sub")));
    ASSERT_EQ(w.Page(), PAGE_LAST);
    Click(w, "finish");
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(dialogs_->Shown().last().startsWith(
        QString::fromUtf8("box|Chyba|Adresář \"%1\" nelze založit!").arg(QDir("file/sub"))))
        << dialogs_->Shown().last().toStdString();
    EXPECT_TRUE(Shared().mailIni->ReadString("PROFILES", "Internet").isEmpty());  // nothing written
    Click(w, "cancel");
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.result(), QDialog::Rejected);
}

// A fresh sign-in without any profile starts the wizard; the profile it makes
// is the one signed in with.
TEST_F(WizardFinish, SignInWithoutAProfileRunsTheWizard) {
    Shared().mailIni->EraseSection("PROFILES");
    Shared().mailIni->EraseSection("SETTINGS");
    // One scripted line answers the whole wizard. It gives no profile name, so the name expected
    // below is the wizard's own default.
    dialogs_->Add("directoryEdit=" + QDir("first") +
                  ";pop3=1;pop3Server=pop.example.cz;pop3User=eva;pop3Password=x;"
                  "smtpServer=pop.example.cz;email=eva@pop.example.cz;accept");
    ASSERT_TRUE(ChooseProfile(false)) << dialogs_->Shown().join("\n").toStdString();
    EXPECT_EQ(Shared().profileName, QString::fromUtf8("Základní profil"));
    EXPECT_EQ(Shared().emiDir, QDir("first"));
    // An Internet-only directory signs in with the remote mail type too; the POP3 service shows in
    // its own flag.
    EXPECT_EQ(Shared().mailType, MAIL_RM);
    EXPECT_TRUE(Shared().pop3Enabled);
    // One dialog in all: the wizard ran and no profile dialog followed it.
    EXPECT_EQ(dialogs_->Shown().size(), 1);
    // Storno in the wizard ends the sign-in.
    Shared().mailIni->EraseSection("SETTINGS");
    dialogs_->Add("reject");
    EXPECT_FALSE(ChooseProfile(false));
}

}  // namespace
