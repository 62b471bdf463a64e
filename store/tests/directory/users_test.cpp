// Users, accounts and the reverse look-ups, on files written by the
// independent writer (tests/python/directory_writer.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file.h"
#include "store/directory/address_cache.h"
#include "store/directory/users.h"
#include "store/util/log.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/office_config_builder.h"
#include "tests/officebuilder/office_directory_builder.h"

namespace {

using zeqtest::AccountFileSpec;
using zeqtest::CacheEntrySpec;
using zeqtest::DirectoryAccount;

std::vector<uint8_t> Short(const std::string& s) {
    std::vector<uint8_t> b(256, 0);
    b[0] = static_cast<uint8_t>(s.size());
    std::memcpy(b.data() + 1, s.data(), s.size());
    return b;
}

std::string Text(const uint8_t* s) { return std::string(reinterpret_cast<const char*>(s + 1), s[0]); }

// An Internet mail-name key: the name as NUL-terminated text at offset 9.
std::vector<char> MailKey(const std::string& name) {
    std::vector<char> k(9 + name.size() + 1, 0);
    std::memset(k.data(), 'x', 9);
    std::memcpy(k.data() + 9, name.c_str(), name.size() + 1);
    return k;
}

zeqtest::OfficeConfigOptions OfType(const char* type) {
    zeqtest::OfficeConfigOptions o;
    o.installType = type;
    return o;
}

AccountFileSpec Services() {
    AccountFileSpec s;
    s.records = {{"Fax sluzba", "S0000005"}, {"Vzdaleny klient", "S0000012"}};
    return s;
}

// A NET post office: users in "mzeq.usr".
class NetUsersTest : public ::testing::Test {
protected:
    void SetUp() override {
        zeqtest::OfficeDirectory d;
        d.users = std::vector<DirectoryAccount>{{"Jan Novák", "0000001A"},
                                                {"Petr Dvořák s velmi dlouhým jménem až sem!", "0000002b"},
                                                {"Eva", "000000C3"}};
        d.services = Services();
        d.internet = std::vector<CacheEntrySpec>{
            {"00000077", "jan"},                  // a user who does not exist
            {"0000001A", "JAN"},                  // compared without regard to case
            {"0000002B", "\"gate!petr\""},        // quoted: compared whole
            {"000000C3", "eva"},
            {"S0000012", "klient"},
        };
        d.mhs = std::vector<CacheEntrySpec>{{"00000099", "NOVAK@FIRMA"}, {"0000001A", "novak@firma"},
                                            {"0000002B", "DVORAK@FIRMA"}};
        d.x400 = std::vector<CacheEntrySpec>{{"00000088", "C=CZ;S=NOVAK", 1},   // user unknown
                                             {"0000001A", "C=CZ;S=NOVAK", 1},   // the same address
                                             {"0000002B", "C=CZ;S=DVORAK", 2}};
        zeqtest::WriteOfficeDirectory(office.tree(), d);
    }
    zeqtest::TempDir dir{"zeq-users"};
    zeqtest::ConfiguredOffice office{dir, OfType("NET")};
};

TEST_F(NetUsersTest, UserRecordsComeBackUnscrambled) {
    int handle = -1;
    ASSERT_EQ(OpenUserFile(&handle), 0);
    std::vector<std::string> names, ids;
    UserRecord r;
    int got;
    while ((got = ReadUserRecord(&r, handle)) == 0) {
        names.push_back(Text(r.Name));
        ids.push_back(std::string(r.Id, 8));
        EXPECT_EQ(r.IdLength, 8);
    }
    EXPECT_EQ(got, -1);
    TraceClose(handle);
    // The writer stores names in the mail code page.
    EXPECT_EQ(names, (std::vector<std::string>{"Jan Nov\xA0k", "Petr Dvo\xFD\xA0k s velmi dlouh\xECm jm\x82nem a\xA7 sem!",
                                               "Eva"}));
    EXPECT_EQ(ids, (std::vector<std::string>{"0000001A", "0000002b", "000000C3"}));
}

// A read that fails is a file error (-2), never the end of the list (-1),
// which would make every user after it unknown rather than the file damaged.
TEST_F(NetUsersTest, UnreadableHandleIsAFileError) {
    std::string usr = office.tree().postOffice + "mzeq.usr";
    int writeOnly = TraceOpen(usr.c_str(), O_WRONLY | plat::kOpenBinary);
    ASSERT_GE(writeOnly, 0);
    const struct {
        const char* what;
        int handle;
    } rows[] = {{"opened for writing only", writeOnly}, {"no handle", -1}};
    for (const auto& r : rows) {
        UserRecord record;
        EXPECT_EQ(ReadUserRecord(&record, r.handle), -2) << r.what;
    }
    TraceClose(writeOnly);
}

TEST_F(NetUsersTest, FindUserById) {
    const struct {
        const char* id;
        int expected;
        const char* after;   // the id as the call leaves it
    } rows[] = {
        {"00000001", 0, "00000001"},   // the owner, without looking
        {"0000001a", 0, "0000001A"},
        {"0000002B", 0, "0000002B"},   // stored in lower case
        {"000000c3", 0, "000000C3"},
        {"0000004D", -1, "0000004D"},
        {"s0000012", 0, "S0000012"},   // service accounts in "mzeq.ses"
        {"S0000013", -1, "S0000013"},
        {"10000001A", -1, "10000001A"},   // nine characters: no user, though 0x1A exists modulo 2^32
    };
    for (const auto& r : rows) {
        auto id = Short(r.id);
        EXPECT_EQ(FindUserById(id.data()), r.expected) << r.id;
        EXPECT_EQ(Text(id.data()), r.after);
    }
    EXPECT_EQ(FindUserRecord(1), 0);
    EXPECT_EQ(FindUserRecord(0x2B), 0);
    EXPECT_EQ(FindUserRecord(0x2C), 1);
}

TEST_F(NetUsersTest, UserFileStates) {
    std::string usr = zeqtest::OfficeTree::Linux(office.tree().postOffice + "mzeq.usr");
    // Empty: nobody but the owner.
    zeqtest::WriteBytes(usr, {});
    EXPECT_EQ(FindUserRecord(0x1A), 1);
    auto id = Short("0000001A");
    EXPECT_EQ(FindUserById(id.data()), -1);
    // A partial last record is a file error, not "not found".
    zeqtest::OfficeDirectory d;
    d.users = std::vector<DirectoryAccount>{{"Jan", "0000001A"}};
    d.usersAppendHex = "0102";
    zeqtest::WriteOfficeDirectory(office.tree(), d);
    EXPECT_EQ(FindUserRecord(0x1A), 0);
    EXPECT_EQ(FindUserRecord(0x2B), -2);
    id = Short("0000002B");
    EXPECT_EQ(FindUserById(id.data()), -2);
    // No file: unknown, the owner still known.
    plat::RemoveFile(usr);
    EXPECT_EQ(FindUserRecord(0x1A), -1);
    id = Short("0000001A");
    EXPECT_EQ(FindUserById(id.data()), -1);
    id = Short("00000001");
    EXPECT_EQ(FindUserById(id.data()), 0);
}

TEST_F(NetUsersTest, FindUserByMailName) {
    const struct {
        const char* name;
        int expected;
        const char* user;
    } rows[] = {
        {"gate!jan", 0, "0000001A"},      // host!user: only user compared; unknown 00000077 skipped
        {"a!b!Jan", 0, "0000001A"},
        {"jan", 0, "0000001A"},
        {"\"gate!petr\"", 0, "0000002B"},
        {"gate!petr", 2, ""},             // unquoted: "petr" is not in the cache
        {"EVA", 0, "000000C3"},
        {"klient", 0, "S0000012"},
        {"Postmaster", 0, "00000001"},    // not in the cache: the owner
        {"root", 0, "00000001"},
        {"nikdo", 2, ""},
        {"", 2, ""},
    };
    for (const auto& r : rows) {
        uint8_t userId[9] = {};
        auto key = MailKey(r.name);
        EXPECT_EQ(FindUserByMailName(userId, key.data()), r.expected) << r.name;
        if (r.expected == 0) {
            EXPECT_EQ(Text(userId), r.user) << r.name;
        }
    }
}

TEST_F(NetUsersTest, FindMhsUserSkipsUnknownUsers) {
    uint8_t userId[9] = {};
    EXPECT_EQ(FindCacheUser(userId, "NOVAK@firma", 0), 0);
    EXPECT_EQ(Text(userId), "0000001A");
    EXPECT_EQ(FindCacheUser(userId, "nobody@firma", 0), 2);
    plat::RemoveFile(office.tree().postOffice + "mzeq.xma");
    EXPECT_EQ(FindCacheUser(userId, "NOVAK@firma", 0), 1);
}

// An X.400 look-up takes only a record that is the wanted address: without
// an address nobody is found (the consignment then goes to unsorted mail).
TEST_F(NetUsersTest, X400UserMatchesOnlyTheWantedAddress) {
    uint8_t userId[9] = {};
    EXPECT_EQ(FindX400User(userId, nullptr), 2);
    EXPECT_EQ(userId[0], 0);

    uint8_t* novak = nullptr;
    uint8_t* dvorak = nullptr;
    ASSERT_EQ(LookupX400Cache("0000001A", &novak), 0);
    ASSERT_EQ(LookupX400Cache("0000002B", &dvorak), 0);
    EXPECT_EQ(FindX400User(userId, dvorak), 0);
    EXPECT_EQ(Text(userId), "0000002B");
    EXPECT_EQ(FindX400User(userId, novak), 0);   // 00000088 has the same address but is unknown
    EXPECT_EQ(Text(userId), "0000001A");
    novak[5] ^= 1;
    EXPECT_EQ(FindX400User(userId, novak), 2);
    std::free(novak);
    std::free(dvorak);

    plat::RemoveFile(office.tree().postOffice + "mzeq.x4a");
    EXPECT_EQ(FindX400User(userId, nullptr), 1);
}

TEST_F(NetUsersTest, GateFolderAccessors) {
    std::string saved = GateDirField();
    EXPECT_EQ(GateDirField(), office.config()->AdresarSGate);
    EXPECT_EQ(saved, office.tree().gate);
    EXPECT_EQ(SetGateDir("X:\\JINA\\GATE\\"), office.config()->AdresarSGate);
    EXPECT_STREQ(GateDirField(), "X:\\JINA\\GATE\\");
    std::string longest(127, 'g'), tooLong(128, 'g');
    EXPECT_STREQ(SetGateDir(longest.c_str()), longest.c_str());
    // Refused, never cut, and the folder stays what it was; the refusal is logged.
    static std::vector<std::string> lines;
    lines.clear();
    const ZobrazFunction savedSink = LogSink;
    const uint32_t savedMask = DebugMask;
    LogSink = [](const char* line) { lines.emplace_back(line); };
    DebugMask = 0xFFFF;
    EXPECT_STREQ(SetGateDir(tooLong.c_str()), longest.c_str());
    EXPECT_STREQ(SetGateDir(std::string(300, 'x').c_str()), longest.c_str());
    LogSink = savedSink;
    DebugMask = savedMask;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(kMaskedPrefix) + "SetGateDir: cesta " + tooLong + " je delsi nez 127 znaku\n");
    SetGateDir(saved.c_str());
    EXPECT_STREQ(GateDirField(), saved.c_str());
}

// A LAN post office: users in "mzeq.acc".
class LanAccountsTest : public ::testing::Test {
protected:
    void Write(const AccountFileSpec& accounts) {
        zeqtest::OfficeDirectory d;
        d.accounts = accounts;
        d.services = Services();
        zeqtest::WriteOfficeDirectory(office.tree(), d);
    }
    static AccountFileSpec Accounts() {
        AccountFileSpec a;
        a.records = {{"Novak Jan", "0000001A"}, {"Dvorak Petr", "0000002B"}, {"Svoboda Eva", "000000C3"}};
        return a;
    }
    zeqtest::TempDir dir{"zeq-acc"};
    zeqtest::ConfiguredOffice office{dir, OfType("LAN")};
};

TEST_F(LanAccountsTest, FindByIdAndByNumber) {
    Write(Accounts());
    const struct {
        const char* id;
        int expected;
    } rows[] = {{"0000001a", 0}, {"000000C3", 0}, {"0000004D", -1}, {"00000001", 0}, {"s0000005", 0}};
    for (const auto& r : rows) {
        auto id = Short(r.id);
        EXPECT_EQ(FindUserById(id.data()), r.expected) << r.id;
    }
    char name[31];
    EXPECT_EQ(ReadAccountFile(name, 0x2B), 0);
    EXPECT_STREQ(name, "Dvorak Petr");
    EXPECT_EQ(ReadAccountFile(name, 0x4D), 1);
    EXPECT_STREQ(name, "");
}

TEST_F(LanAccountsTest, DamagedAccountFiles) {
    auto id3 = Short("000000C3"), id1 = Short("0000001A");
    std::string acc = office.tree().postOffice + "mzeq.acc";
    char name[31];

    // count 2 with three records: the length check fails, the search still
    // looks at the first two.
    AccountFileSpec a = Accounts();
    a.count = 2;
    Write(a);
    EXPECT_EQ(ReadAccountFile(name, 0x1A), 4);
    EXPECT_EQ(FindAccountRecord(id1.data(), acc.c_str()), 0);
    EXPECT_EQ(FindAccountRecord(id3.data(), acc.c_str()), -1);

    // count 4 with three records: a short record.
    a.count = 4;
    Write(a);
    EXPECT_EQ(FindAccountRecord(id3.data(), acc.c_str()), 0);
    auto id4 = Short("0000004D");
    EXPECT_EQ(FindAccountRecord(id4.data(), acc.c_str()), -2);

    // Header fields: each rejects the file in both readers.
    const struct {
        const char* what;
        std::string signature, version;
        int first;
    } headers[] = {
        {"signature", "(c) Quorbitanez", "2.00", 1},
        {"version", "(c) Quorbitanex", "2.01", 1},
        {"first byte", "(c) Quorbitanex", "2.00", 2},
    };
    for (const auto& h : headers) {
        AccountFileSpec b = Accounts();
        b.signature = h.signature;
        b.version = h.version;
        b.first = h.first;
        Write(b);
        EXPECT_EQ(ReadAccountFile(name, 0x1A), 4) << h.what;
        EXPECT_EQ(FindAccountRecord(id1.data(), acc.c_str()), -2) << h.what;
        auto id = Short("0000001A");
        EXPECT_EQ(FindUserById(id.data()), -2) << h.what;
    }

    // Truncated header: short read.
    zeqtest::WriteBytes(zeqtest::OfficeTree::Linux(acc), std::vector<uint8_t>(100, 1));
    EXPECT_EQ(ReadAccountFile(name, 0x1A), 3);
    EXPECT_EQ(FindAccountRecord(id1.data(), acc.c_str()), -2);

    plat::RemoveFile(acc);
    EXPECT_EQ(ReadAccountFile(name, 0x1A), 2);
    EXPECT_EQ(FindAccountRecord(id1.data(), acc.c_str()), -1);
    EXPECT_EQ(FindUserById(id1.data()), -1);
}

}  // namespace
