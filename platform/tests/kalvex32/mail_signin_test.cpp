// The sign-in of the mail system on this computer, kept in files: kinds of
// mail directories, LAN sign-in with password checks that fail closed,
// the known user's sign-in, sign-out, the remote-mail configuration and
// error texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kalvex32/kalvex32.h"
#include "tests/fixtures/testfix.h"

namespace {

// The first byte is the length and the characters follow it, so no terminator is needed and a
// length of 0 gives an empty string.
std::string Text(const uint8_t* s) { return std::string(reinterpret_cast<const char*>(s + 1), s[0]); }

// The user line written by Python's hashlib, independently of the library.
std::string UserLine(const std::string& name, const std::string& id, const std::string& salt, const std::string& pw) {
    // The hash covers the salt directly followed by the password: "s1" and "tajne" are hashed as
    // "s1tajne". Both go in as arguments, so they need no quoting inside the script.
    auto r = zeqtest::Run({zeqtest::kPython, "-c",
                           "import hashlib,sys\nprint(hashlib.sha256((sys.argv[1]+sys.argv[2]).encode()).hexdigest())",
                           salt, pw});
    // A SHA-256 digest is 64 hex digits; the cut removes the newline that print adds.
    std::string hash = r.out.substr(0, 64);
    return "User=" + name + "," + id + "," + salt + "," + hash + "\r\n";
}

// Gives each test its own state directory and call log, and begins and ends it signed out.
class MailSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZEQ_KALVEX32_STATE", dir_.file("state").c_str(), 1);
        setenv("ZEQ_KALVEX32_CALLS", dir_.file("calls").c_str(), 1);
        // This has to go before the sign-out below, because while it is set DoneMailZeq leaves the
        // user signed in.
        unsetenv("ZEQ_KALVEX32_KEEP_SIGNIN");
        DoneMailZeq();
    }
    void TearDown() override {
        // The sign-out comes before the variables are removed, since they tell the library which
        // state it works on.
        DoneMailZeq();
        unsetenv("ZEQ_KALVEX32_STATE");
        unsetenv("ZEQ_KALVEX32_CALLS");
    }
    // Returns the directory, not the file in it, because that is what the library calls take.
    std::string MailDir(const std::string& name, const std::string& emi) {
        std::string d = dir_.file(name);
        zeqtest::Run({"mkdir", "-p", d});
        zeqtest::WriteText(d + "/mzeq.emi", emi);
        return d;
    }
    zeqtest::TempDir dir_{"zeq-k32"};
};

TEST_F(MailSignIn, DirectoryKinds) {
    struct Case {
        const char* type;
        // The type is compared without regard to case, as "lan" shows, and an unknown type gives
        // 0.
        int kind;
    } cases[] = {{"NET", 3}, {"lan", 4}, {"LANV", 5}, {"RM", 6}, {"RMV", 7}, {"ANY", 8}, {"XYZ", 0}};
    for (const Case& c : cases) {
        std::string d = MailDir(std::string("k") + c.type, std::string("Type=") + c.type + "\r\n");
        EXPECT_EQ(JeEMI100(zeqtest::ShortString(d).data()), c.kind) << c.type;
    }
    // A missing directory and an empty path also give 0, so a caller cannot tell them from an
    // unknown type.
    EXPECT_EQ(JeEMI100(zeqtest::ShortString(dir_.file("missing")).data()), 0);
    EXPECT_EQ(JeEMI100(zeqtest::ShortString("").data()), 0);
}

TEST_F(MailSignIn, LanSignInChecksThePasswordAndFailsClosed) {
    // NOVAK has a proper hash, BROKEN has text that is not hex, and EMPTY has nothing in the hash
    // field.
    std::string d = MailDir("lan", "Type=LAN\r\nOffice=PRAHA\r\n" + UserLine("NOVAK", "1A2B3C4D", "s1", "tajne") +
                                       "User=BROKEN,00000001,s2,nothex\r\nUser=EMPTY,00000002,s3,\r\n");
    struct Case {
        const char* user;
        const char* password;
        int status;
    } cases[] = {{"NOVAK", "spatne", KALVEX32_BAD_PASSWORD},
                 {"NOVAK", "", KALVEX32_BAD_PASSWORD},
                 {"NOVAK", "TAJNE", KALVEX32_BAD_PASSWORD},
                 {"NEMA", "tajne", KALVEX32_NO_SUCH_USER},
                 {"BROKEN", "x", KALVEX32_BAD_PASSWORD},
                 {"EMPTY", "", KALVEX32_BAD_PASSWORD},
                 {"", "", KALVEX32_NO_SUCH_USER}};
    // EMPTY with an empty password must be refused: a missing hash does not mean an account
    // without a password. "TAJNE" shows that the case of a password counts.
    for (const Case& c : cases) {
        EXPECT_EQ(InitMailZeq(zeqtest::ShortString(d).data(), zeqtest::ShortString(c.user).data(), zeqtest::ShortString(c.password).data()), c.status) << c.user;
        // A refused attempt must leave nobody signed in, or the next case would start from a wrong
        // state.
        EXPECT_EQ(MailZeqIsReady(), 0) << c.user;
    }
    // User names, unlike passwords, match in either case.
    EXPECT_EQ(InitMailZeq(zeqtest::ShortString(d).data(), zeqtest::ShortString("novak").data(), zeqtest::ShortString("tajne").data()), 0);
    EXPECT_EQ(MailZeqIsReady(), 1);
    // This is a different numbering from JeEMI100: a LAN directory is 1 here and 4 there, a remote
    // one 2 here and 6 there.
    EXPECT_EQ(GetMailZeqType(), 1);
    uint8_t dirOut[80];
    GetMailZeqDir(dirOut);
    EXPECT_EQ(Text(dirOut), d);
    uint8_t name[31], full[256], office[9], note[256];
    uint32_t id = 0;
    EXPECT_EQ(GetMyUserInfo(name, full, &id, office, note), 0);
    // The name comes back as the User line spells it, not as "novak" was typed at sign-in.
    EXPECT_EQ(Text(name), "NOVAK");
    // The id field of the User line is read as hex.
    EXPECT_EQ(id, 0x1A2B3C4Du);
    EXPECT_EQ(Text(office), "PRAHA");
    // One sign-in per computer.
    EXPECT_EQ(InitMailZeq(zeqtest::ShortString(d).data(), zeqtest::ShortString("NOVAK").data(), zeqtest::ShortString("tajne").data()), KALVEX32_SIGNED_IN);
    // This call takes no user or password: it succeeds while somebody is signed in and fails after
    // the sign-out below.
    EXPECT_EQ(InitMailZeqX(), 0);
    DoneMailZeq();
    EXPECT_EQ(MailZeqIsReady(), 0);
    EXPECT_EQ(InitMailZeqX(), KALVEX32_NOT_SIGNED_IN);
    EXPECT_EQ(GetMyUserInfo(name, full, &id, office, note), KALVEX32_NOT_SIGNED_IN);
    // The failed call clears its outputs, so the values of the earlier user do not linger in id
    // and name.
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(name[0], 0);
    // The password is nowhere in the state.
    EXPECT_EQ(InitMailZeq(zeqtest::ShortString(d).data(), zeqtest::ShortString("NOVAK").data(), zeqtest::ShortString("tajne").data()), 0);
    EXPECT_EQ(zeqtest::ReadText(dir_.file("state/signin")).find("tajne"), std::string::npos);
}

TEST_F(MailSignIn, KnownUserSignInAndAClientThatNeverSignsOut) {
    // The LoggedUser line names the user, so this sign-in asks for no password.
    std::string d = MailDir("rm", "Type=RM\r\nOffice=BRNO\r\nLoggedUser=DVORAK,0000BEEF\r\n");
    std::string none = MailDir("nouser", "Type=NET\r\n");
    // A mail directory without a LoggedUser line and a path that is no mail directory give
    // different errors.
    EXPECT_EQ(InitMailZeqLoggedUser(zeqtest::ShortString(none).data()), KALVEX32_NO_SUCH_USER);
    EXPECT_EQ(InitMailZeqLoggedUser(zeqtest::ShortString(dir_.file("nothing")).data()), KALVEX32_NOT_MAIL_DIR);
    EXPECT_EQ(InitMailZeqLoggedUser(zeqtest::ShortString(d).data()), 0);
    EXPECT_EQ(GetMailZeqType(), 2);
    setenv("ZEQ_KALVEX32_KEEP_SIGNIN", "1", 1);
    // While the variable is set, these calls are written to the call log but the sign-in stays.
    for (int i = 0; i < 3; ++i) DoneMailZeq();
    EXPECT_EQ(MailZeqIsReady(), 1);
    unsetenv("ZEQ_KALVEX32_KEEP_SIGNIN");
    DoneMailZeq();
    EXPECT_EQ(MailZeqIsReady(), 0);
    std::string calls = zeqtest::ReadText(dir_.file("calls"));
    size_t n = 0;
    // Each search starts one byte after the last match, so every entry is counted once; the
    // sign-out in TearDown comes later and is not included.
    for (size_t p = calls.find("DoneMailZeq\n"); p != std::string::npos; p = calls.find("DoneMailZeq\n", p + 1)) ++n;
    EXPECT_EQ(n, 5u);  // SetUp's, three kept, the last
}

TEST_F(MailSignIn, RemoteConfigurationOnlyOfItsExactSize) {
    std::string d = MailDir("cfg", "Type=RM\r\n");
    // A pointer that is not null shows that a failed read resets it; it must not be dereferenced.
    uint8_t* cfg = reinterpret_cast<uint8_t*>(1);
    EXPECT_EQ(ReadRMConfiguration(zeqtest::ShortString(d).data(), &cfg), KALVEX32_NO_CONFIG);
    EXPECT_EQ(cfg, nullptr);
    std::vector<uint8_t> bytes(KALVEX32_RM_CONFIG_SIZE, 0);
    // Byte 185 is the length, and the eight characters fill bytes 186 to 193.
    bytes[185] = 8;
    std::memcpy(&bytes[186], "POP3POP3", 8);
    zeqtest::WriteBytes(d + "/MZEQRM.CFG", bytes);
    ASSERT_EQ(ReadRMConfiguration(zeqtest::ShortString(d).data(), &cfg), 0);
    EXPECT_EQ(std::memcmp(cfg + 186, "POP3POP3", 8), 0);
    // The caller owns the block after a successful read and gives it back together with its size.
    FreeMemX(cfg, KALVEX32_RM_CONFIG_SIZE);
    // One byte too many is enough for the file to be refused.
    bytes.push_back(0);
    zeqtest::WriteBytes(d + "/MZEQRM.CFG", bytes);
    EXPECT_EQ(ReadRMConfiguration(zeqtest::ShortString(d).data(), &cfg), KALVEX32_NO_CONFIG);
}

TEST_F(MailSignIn, ErrorTextsAreInTheMailCodePage) {
    uint8_t text[256];
    Err2StringProc(KALVEX32_BAD_PASSWORD, text, sizeof text);
    std::string t = Text(text);
    // Python decodes the bytes, so the code page is checked without the library's own tables. They
    // travel as hex because raw bytes might not survive as a command argument.
    auto r = zeqtest::Run({zeqtest::kPython, "-c", "import sys\nprint(bytes.fromhex(sys.argv[1]).decode('cp852'))",
                           zeqtest::Hex({t.begin(), t.end()})});
    EXPECT_EQ(r.out, "Chybné heslo\n");
    // A code without a text of its own gives a text with its number.
    Err2StringProc(999, text, sizeof text);
    EXPECT_EQ(Text(text), "Chyba 999");
    // The size includes the length byte, so six bytes leave room for five characters.
    Err2StringProc(KALVEX32_NOT_MAIL_DIR, text, 6);
    EXPECT_EQ(text[0], 5);
    uint16_t w = 1;
    uint32_t m = 1;
    SetWinMessageHandle(0x1234, 0x65A);
    GetWinMessageHandle(&w, &m);
    EXPECT_EQ(w, 0x1234);
    EXPECT_EQ(m, 0x65Au);
    // The setting outlasts this test, so it is put back to no window.
    SetWinMessageHandle(0, 0);
}

}  // namespace

namespace {

TEST_F(MailSignIn, ConfigurationIsValidatedSavedAndReadBack) {
    std::string d = MailDir("newrm", "Office=OSTRAVA\r\nType=NET\r\n");
    uint8_t* cfg = nullptr;
    ASSERT_EQ(DefaultRMConfiguration(&cfg), 0);
    // The defaults are only a starting point and do not pass validation until the fields below are
    // filled in.
    EXPECT_EQ(ValidateRMConfiguration(cfg), KALVEX32_BAD_CONFIG);  // no home office
    // The literal is split because C and E are hex digits and would otherwise be read as part of
    // the \x08 escape. Nine bytes are the length and eight characters, up to the next field at
    // 194.
    std::memcpy(cfg + 185, "\x08" "CENTRALA", 9);
    std::memcpy(cfg + 194, "\x05" "heslo", 6);
    cfg[1732] = 9;  // longer than its field
    // The check comes before any writing, so a refused configuration leaves no file behind.
    EXPECT_EQ(SaveRMConfiguration(zeqtest::ShortString(d).data(), cfg), KALVEX32_BAD_CONFIG);
    EXPECT_FALSE(zeqtest::Exists(d + "/MZEQRM.CFG"));
    cfg[1732] = 0;
    EXPECT_EQ(ValidateRMConfiguration(cfg), 0);
    // The two save calls take the same record and differ in the type they give the directory: 7
    // after this one, 6 after the next.
    ASSERT_EQ(SaveRMVConfiguration(zeqtest::ShortString(d).data(), cfg), 0);
    EXPECT_EQ(JeEMI100(zeqtest::ShortString(d).data()), 7);
    ASSERT_EQ(SaveRMConfiguration(zeqtest::ShortString(d).data(), cfg), 0);
    EXPECT_EQ(JeEMI100(zeqtest::ShortString(d).data()), 6);
    // Saving replaces the old Type line, puts it first and keeps the Office line, which stood
    // before it in the original text.
    EXPECT_EQ(zeqtest::ReadText(d + "/mzeq.emi"), "Type=RM\r\nOffice=OSTRAVA\r\n");
    uint8_t* back = nullptr;
    ASSERT_EQ(ReadRMConfiguration(zeqtest::ShortString(d).data(), &back), 0);
    EXPECT_EQ(std::memcmp(back, cfg, KALVEX32_RM_CONFIG_SIZE), 0);
    FreeMemX(back, KALVEX32_RM_CONFIG_SIZE);
    // The default record and the one read back are separate blocks, so each is freed.
    FreeMemX(cfg, KALVEX32_RM_CONFIG_SIZE);
}

}  // namespace
