/*
 * Checks how the post-office configuration is read from "mzeq.emi", its second copy "mzeq.emy" and
 * the service rights file "mzeq.psc". Each test has the independent writer put files into a
 * temporary home folder, damaged on purpose where needed, and reads them back through the loader,
 * the single-file readers or the rights lookup. The loader falls back to the second copy, while
 * the rights lookup must not. Refusals are checked for their outputs as well as their codes: a
 * failed read leaves a cleared record, a null pointer or zero rights.
 */
#include "store/config/post_office.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "store/cipher/cipher_file.h"
#include "store/tests/config/emi_fixture.h"
#include "tests/fixtures/testfix.h"

namespace {

using emifix::Emi;
using emifix::Field;

// Reads a length-prefixed field; the length byte decides where the text ends, not a terminator.
std::string Lp(const uint8_t* field) { return std::string(reinterpret_cast<const char*>(field + 1), field[0]); }

class ConfigTest : public ::testing::Test {
protected:
    // An empty folder argument makes the readers look in the home folder, so this is what points
    // them at the test's files.
    void SetUp() override { SetHomeDir(dir.dos().c_str()); }
    void TearDown() override { SetHomeDir(""); }
    // A valid description that tests then change. The name chooses the copy: "mzeq.emi" is read
    // first, "mzeq.emy" second.
    Emi Base(const char* name = "mzeq.emi") {
        Emi e;
        e.path = dir.file(name);
        return e;
    }
    zeqtest::TempDir dir{"zeq-config"};
};

TEST_F(ConfigTest, LoadsFieldsAndFixesThemAtLoad) {
    Emi e = Base();
    e.type = "LAN";
    // The numbers are byte offsets in the record. Service blocks start at 1398 and take 956 bytes
    // each, so block 7 begins at 8090 and the eight blocks end at 9046, where the own numbers
    // start.
    e.fields = {
        {0, "lp", "C:\\POSTA"},         {256, "lp", "C:\\POSTA\\SCHR"}, {512, "lp", "C:\\POSTA\\ARCH"},
        {768, "lp", "C:\\POSTA\\GATE"}, {1024, "lp", "PRAHA1"},         {1042, "u16", "1"},
        {1048, "u16", "51"},            {1054, "u16", "7"},             {1064, "lp", "420"},
        {1073, "lp", "2"},              {1172, "lp", "00000005"},       {1181, "lp", "MATKA"},
        {1221, "u16", "1"},             {1398 + 700, "u16", "3"},       {1398 + 7 * 956 + 704, "lp", "SEZNAM"},
        {9046, "lp", "+420212345678"},  {10214, "u16", "7"},            {10225, "u16", "1"},
        {13761, "u8", "0"},             {13774, "u16", "5"},            {13776, "u16", "2"},
        {13757, "u16", "6"},
    };
    emifix::WriteEmi(e);

    PostOfficeConfig* cfg = nullptr;
    ASSERT_EQ(LoadPostOfficeConfig(&cfg, 0, ""), 0);
    ASSERT_NE(cfg, nullptr);
    const ConfigRecord& r = cfg->Record;
    EXPECT_EQ(Lp(r.PostOfficePath), "C:\\POSTA");
    EXPECT_EQ(Lp(r.GatewayPath), "C:\\POSTA\\GATE");
    EXPECT_EQ(Lp(r.PostOfficeName), "PRAHA1");
    EXPECT_EQ(Lp(r.CountryCode), "420");
    EXPECT_EQ(Lp(r.AreaCode), "2");
    EXPECT_EQ(Lp(r.GatewayUserId), "00000005");
    EXPECT_EQ(Lp(r.HomeOffice), "MATKA");
    // Words of the record can lie at odd offsets, this one at 1221. The unary plus hands gtest a
    // copied value, where a plain member would be bound to a reference.
    EXPECT_EQ(+r.InvertRights, 1);
    EXPECT_EQ(+r.ServiceBlocks[0].MinPocet, 3);
    EXPECT_EQ(Lp(r.ServiceBlocks[7].ListName), "SEZNAM");
    EXPECT_EQ(Lp(r.OwnNumbers[0]), "+420212345678");
    EXPECT_EQ(+r.ArchiveOptions, 6);
    EXPECT_EQ(+r.InstallType, 1);
    EXPECT_EQ(InstallationType, 1);
    // Fixed at load.
    EXPECT_EQ(+r.FileCipherMode, 2);       // stored 1: DES
    EXPECT_EQ(+r.ForwardCipherMode, 1);    // 0 becomes 1
    EXPECT_EQ(+r.InvertServiceRights, 0);  // neither 0 nor 1
    EXPECT_EQ(+r.Word13776, 0);
    EXPECT_EQ(+r.Word10214, 0);            // above 3
    // Flag words as stored.
    EXPECT_EQ(UsesBase52Codes(cfg), 1);
    // Flag word i is stored at 1042 + 2 * i: 51 was written at 1048, word 3, and 7 at 1054, word
    // 6.
    EXPECT_EQ(ConfigFlagWord(cfg, kFlagWordForwardContent), 51);
    EXPECT_EQ(ConfigFlagWord(cfg, kFlagWordDeliveredContent), 7);
    // Valid indexes are 0 to 10. Word 11 would be at 1064, inside the country code, so it reads as
    // 0.
    EXPECT_EQ(ConfigFlagWord(cfg, 11), 0);
    FreePostOfficeConfig(cfg);
}

TEST_F(ConfigTest, InstallationTypes) {
    const struct {
        const char* text;
        // The type text is three characters wide; SM and RM are padded with a blank.
        int code;
    } rows[] = {{"NET", 0}, {"LAN", 1}, {"SM ", 2}, {"RM ", 3}, {"RMV", 4}};
    for (const auto& row : rows) {
        Emi e = Base();
        e.type = row.text;
        emifix::WriteEmi(e);
        ConfigRecord rec;
        UserRightsEntry* entries = nullptr;
        int count = -1;
        ASSERT_EQ(ReadEmiFile(&rec, &entries, &count, 0, ""), 0) << row.text;
        EXPECT_EQ(rec.InstallType, row.code);
        EXPECT_EQ(count, 0);
        // An empty rights table gives no allocation, so there is nothing to free here.
        EXPECT_EQ(entries, nullptr);
    }
}

// The key and the flag words at 1042 share eight bytes of the record: key B
// is derived from those bytes as loaded, while the flags are read from the
// stored copy beside the record, so neither corrupts the other.
TEST_F(ConfigTest, ShortAndFullLengthKeysLeaveTheFlagsAlone) {
    // Both key lengths are crossed with and without an archive path, because each of the two
    // changes the bytes that key B is made of.
    const struct {
        const char* key;
        bool archive;
    } rows[] = {{"KLIC0001", true}, {"ABCDEFGHIJKLMNOP", true}, {"KLIC0001", false}, {"ABCDEFGHIJKLMNOP", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key) + (row.archive ? " with archive" : " without archive"));
        Emi e = Base();
        e.key = row.key;
        // Words 0 to 3 lie in the shared bytes 1042 to 1049. Words 4 and 10 lie behind them, and
        // the country code at 1064 shows whether the clearing runs too far.
        e.fields = {{1042, "u16", "1"},   {1044, "u16", "2"},   {1046, "u16", "3"},
                    {1048, "u16", "4"},   {1050, "u16", "5"},   {1062, "u16", "11"},
                    {1064, "lp", "420"}};
        if (row.archive) e.fields.push_back({512, "lp", "C:\\ARCHIV"});
        emifix::WriteEmi(e);
        PostOfficeConfig* cfg = nullptr;
        ASSERT_EQ(LoadPostOfficeConfig(&cfg, 0, dir.dos().c_str()), 0);
        const uint8_t* key = PostOfficeKeyField(cfg);
        size_t n = std::strlen(row.key);
        ASSERT_EQ(key[0], n);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(key + 1), 8), std::string(row.key, 8));
        // Characters 9-16 as every installation derives them: the key's
        // second half, or with a short key the flag words as loaded; without
        // an archive the bytes from 1044 on are cleared.
        uint8_t tail[8];
        if (n == 16) std::memcpy(tail, row.key + 8, 8);
        else {
            // Flag words 1, 2, 3 and 4 as they lie in the record, low byte first.
            const uint8_t words[8] = {1, 0, 2, 0, 3, 0, 4, 0};
            std::memcpy(tail, words, 8);
        }
        // The first two bytes survive the clearing: a short key keeps 01 00, the long one keeps
        // "IJ", and six zeros follow.
        if (!row.archive) std::memset(tail + 2, 0, 6);
        EXPECT_EQ(std::memcmp(key + 9, tail, 8), 0);
        // Flags as stored (words two to eleven only without an archive).
        EXPECT_EQ(ConfigFlagWord(cfg, 0), 1);
        EXPECT_EQ(ConfigFlagWord(cfg, 1), row.archive ? 2 : 0);
        EXPECT_EQ(ConfigFlagWord(cfg, 3), row.archive ? 4 : 0);
        EXPECT_EQ(ConfigFlagWord(cfg, 4), row.archive ? 5 : 0);
        EXPECT_EQ(ConfigFlagWord(cfg, 10), row.archive ? 11 : 0);
        EXPECT_EQ(+cfg->Record.RawFlagWords[10], row.archive ? 11 : 0);
        // The field after the flags is untouched.
        EXPECT_EQ(Lp(cfg->Record.CountryCode), "420");

        // The file layer takes key B from characters 9-16 of the field.
        uint8_t plain[17] = {};
        plain[0] = static_cast<uint8_t>(n);
        std::memcpy(plain + 1, row.key, 8);
        std::memcpy(plain + 9, tail, 8);
        SetCipherKeySet0(plain, 7);
        // A copy is needed, since the next call overwrites the same key set.
        CipherKeySet expected = CipherKeySets[0];
        SetCipherKeySet0(key, 7);
        EXPECT_EQ(std::memcmp(expected.desKeyA, CipherKeySets[0].desKeyA, 8), 0);
        EXPECT_EQ(std::memcmp(expected.desKeyB, CipherKeySets[0].desKeyB, 8), 0);
        FreePostOfficeConfig(cfg);
    }
}

TEST_F(ConfigTest, BadFilesAreRefused) {
    // 13957 is the offset where the rights table starts, so the cut at 13957 + 8 leaves a whole
    // record and a broken table. That must refuse the file, not just shorten the table.
    const struct {
        const char* what;
        const char* type;
        int lengthDelta;
        const char* append;
        int truncate;
        int rights;
    } rows[] = {
        {"unknown type", "XYZ", 0, "", -1, 0},
        {"one byte longer than its length", "NET", 0, "00", -1, 0},
        {"length field too small", "NET", -1, "", -1, 0},
        {"cut inside the record", "NET", 0, "", 5000, 0},
        {"cut inside the header", "NET", 0, "", 10, 0},
        {"cut inside the rights table", "NET", 0, "", 13957 + 8, 2},
        {"empty", "NET", 0, "", 0, 0},
    };
    for (const auto& row : rows) {
        Emi e = Base();
        e.type = row.type;
        e.lengthDelta = row.lengthDelta;
        e.append = row.append;
        e.truncate = row.truncate;
        for (int i = 0; i < row.rights; ++i) e.rights.push_back({uint32_t(i + 1), uint16_t(i)});
        e.fields = {{1024, "lp", "PRAHA"}};
        emifix::WriteEmi(e);
        ConfigRecord rec;
        UserRightsEntry* entries = nullptr;
        // Starts at -1 so that the zero expected below must have been written by the reader.
        int count = -1;
        EXPECT_EQ(ReadEmiFile(&rec, &entries, &count, 0, ""), -3) << row.what;
        EXPECT_EQ(entries, nullptr) << row.what;
        EXPECT_EQ(count, 0) << row.what;
        EXPECT_EQ(rec.PostOfficeName[0], 0) << row.what;   // record cleared
    }
    // A damaged file cipher mode (stored 0..2) is refused, never taken as a
    // mode that writes nothing or writes in the clear.
    for (int mode : {3, 100, 253, 254, 0xFFFF}) {
        Emi e = Base();
        e.fields = {{1024, "lp", "PRAHA"}, {10225, "u16", std::to_string(mode)}};
        emifix::WriteEmi(e);
        ConfigRecord rec;
        UserRightsEntry* entries = nullptr;
        int count = -1;
        EXPECT_EQ(ReadEmiFile(&rec, &entries, &count, 0, ""), -3) << mode;
        EXPECT_EQ(entries, nullptr) << mode;
    }
    for (int mode : {0, 1, 2}) {
        Emi e = Base();
        e.fields = {{1024, "lp", "PRAHA"}, {10225, "u16", std::to_string(mode)}};
        emifix::WriteEmi(e);
        ConfigRecord rec;
        UserRightsEntry* entries = nullptr;
        int count = -1;
        ASSERT_EQ(ReadEmiFile(&rec, &entries, &count, 0, ""), 0) << mode;
        // Stored 0, 1 and 2 load as 1, 2 and 3.
        EXPECT_EQ(static_cast<int>(rec.FileCipherMode), mode + 1);
        FreeRightsEntries(entries);
    }

    ConfigRecord rec;
    UserRightsEntry* entries = nullptr;
    int count = 0;
    // The fourth argument picks the second copy. A missing file gives -2, a damaged one -3.
    EXPECT_EQ(ReadEmiFile(&rec, &entries, &count, 1, ""), -2);   // no "mzeq.emy"
}

TEST_F(ConfigTest, SecondCopyServesWhenTheFirstCannotBeRead) {
    Emi good = Base("mzeq.emy");
    good.fields = {{1024, "lp", "ZALOHA"}};
    emifix::WriteEmi(good);

    // First copy missing, then damaged.
    PostOfficeConfig* cfg = nullptr;
    ASSERT_EQ(LoadPostOfficeConfig(&cfg, 0, ""), 0);
    EXPECT_EQ(Lp(cfg->Record.PostOfficeName), "ZALOHA");
    FreePostOfficeConfig(cfg);

    Emi bad = Base();
    bad.type = "XYZ";
    bad.fields = {{1024, "lp", "HLAVNI"}};
    emifix::WriteEmi(bad);
    ASSERT_EQ(LoadPostOfficeConfig(&cfg, 0, ""), 0);
    EXPECT_EQ(Lp(cfg->Record.PostOfficeName), "ZALOHA");
    FreePostOfficeConfig(cfg);

    // Both unusable: the error of the second read, no configuration.
    Emi badSecond = Base("mzeq.emy");
    badSecond.truncate = 100;
    emifix::WriteEmi(badSecond);
    // Any non-null value will do, and it is not dereferenced: the test shows that a failed load
    // resets the caller's pointer.
    cfg = reinterpret_cast<PostOfficeConfig*>(&bad);
    EXPECT_EQ(LoadPostOfficeConfig(&cfg, 0, ""), -3);
    EXPECT_EQ(cfg, nullptr);
    zeqtest::TempDir empty("zeq-config-empty");
    // The home folder still holds two damaged files, which would give -3; -2 shows that the folder
    // argument replaces the home folder.
    EXPECT_EQ(LoadPostOfficeConfig(&cfg, 0, empty.dos().c_str()), -2);
    EXPECT_EQ(cfg, nullptr);
}

TEST_F(ConfigTest, RightsPerUser) {
    // 0x1A appears twice, and the first entry counts: the lookup must give 0x0105, not 0x0001 or
    // both combined.
    const std::vector<std::pair<uint32_t, uint16_t>> emiRights = {{0x1A, 0x0105}, {0x2B, 0x3FFF}, {0x1A, 0x0001}};
    const std::vector<std::pair<uint32_t, uint16_t>> pscRights = {{0x1A, 0x0042}, {0x7, 0x1000}};
    const struct {
        // The two switches are separate: invert applies to plain ids, invertService to ids that
        // begin with S.
        int invert, invertService;
        bool psc;
        const char* id;
        int result;
        uint16_t rights;
    } rows[] = {
        {0, 0, true, "0000001A", 0, 0x0105},   // first entry of the number
        {0, 0, true, "0000002b", 0, 0x3FFF},
        {0, 0, true, "00000099", 0, 0},        // no entry
        {0, 0, true, "S0000001A", 0, 0x0042},  // from "mzeq.psc"
        {0, 0, true, "s00000007", 0, 0x1000},
        {0, 0, true, "S00000099", 0, 0},
        {1, 0, true, "0000001A", 0, 0x0105 ^ 0x307C},
        {1, 0, true, "00000099", 0, 0x307C},   // no entry, inverted
        {1, 0, true, "S0000001A", 0, 0x0042},  // service ids keep theirs
        {0, 1, true, "S0000001A", 0, 0x0042 ^ 0x307C},
        {0, 1, true, "0000001A", 0, 0x0105},
        {0, 0, false, "S0000001A", 0, 0},      // no "mzeq.psc"
        {0, 1, false, "S0000001A", 0, 0x307C},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        Emi e = Base();
        e.rights = emiRights;
        e.fields = {{1221, "u16", std::to_string(row.invert)}, {13774, "u16", std::to_string(row.invertService)}};
        emifix::WriteEmi(e);
        // Removes the file of the previous row; with -f it is no failure when there is none.
        zeqtest::Run({"rm", "-f", dir.file("mzeq.psc")});
        if (row.psc) emifix::WritePsc(dir.file("mzeq.psc"), pscRights);
        // A value that no row expects, so rights left unwritten would show.
        uint16_t rights = 0xFFFF;
        EXPECT_EQ(GetUserRights(row.id, &rights), row.result);
        EXPECT_EQ(rights, row.rights);
    }
}

TEST_F(ConfigTest, RightsFileErrors) {
    Emi e = Base();
    emifix::WriteEmi(e);
    // A count that does not match the length: unreadable.
    emifix::WritePsc(dir.file("mzeq.psc"), {{0x1A, 5}}, 1);
    uint16_t rights = 0xFFFF;
    // A damaged rights file is an error with no rights, unlike a missing one, which gives result 0
    // and an empty set of rights.
    EXPECT_EQ(GetUserRights("S0000001A", &rights), 2);
    EXPECT_EQ(rights, 0);
    int count = -1;
    UserRightsEntry* entries = nullptr;
    EXPECT_EQ(ReadPscFile(&count, &entries), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(GetRightsFromPsc("S0000001A", &rights), 0);

    // Readable table.
    emifix::WritePsc(dir.file("mzeq.psc"), {{0x1A, 5}, {0x1B, 6}});
    ASSERT_EQ(ReadPscFile(&count, &entries), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(+entries[1].UserNumber, 0x1Bu);
    EXPECT_EQ(+entries[1].Rights, 6);
    // A successful read hands the table to the caller, who releases it.
    FreeRightsEntries(entries);

    // No configuration at all.
    zeqtest::Run({"rm", "-f", dir.file("mzeq.emi")});
    rights = 0xFFFF;
    EXPECT_EQ(GetUserRights("0000001A", &rights), 2);
    EXPECT_EQ(rights, 0);

    // Rights are read from "mzeq.emi" only: the second copy, which may serve
    // the configuration, grants nothing, inverted or not.
    Emi second = Base("mzeq.emy");
    // With inversion on, this file would give 0x0F ^ 0x307C = 0x3073 for user 1A and 0x307C for an
    // unknown plain id, so a lookup that fell back to it would show up as rights other than zero.
    second.rights = {{0x1A, 0x0F}};
    second.fields = {{1221, "u16", "1"}};
    emifix::WriteEmi(second);
    PostOfficeConfig* cfg = nullptr;
    ASSERT_EQ(LoadPostOfficeConfig(&cfg, 0, ""), 0);   // the configuration loads from it
    FreePostOfficeConfig(cfg);
    for (const char* id : {"0000001A", "00000099", "S0000001A"}) {
        rights = 0xFFFF;
        EXPECT_EQ(GetUserRights(id, &rights), 2) << id;
        EXPECT_EQ(rights, 0) << id;
    }
    // A damaged first copy (a short file, a bad header) is no better than a
    // missing one.
    for (int bad = 0; bad < 2; ++bad) {
        Emi damaged = Base();
        damaged.rights = {{0x1A, 0x0F}};
        // Three bytes into the rights table: the record is complete, but its single entry is not.
        if (bad == 0) damaged.truncate = 13957 + 3;
        else damaged.type = "XYZ";
        emifix::WriteEmi(damaged);
        rights = 0xFFFF;
        EXPECT_EQ(GetUserRights("0000001A", &rights), 2) << bad;
        EXPECT_EQ(rights, 0) << bad;
    }
}

TEST(ConfigHelpers, UserIdNumberAndFolders) {
    // The number is hexadecimal in either case, and a leading S or x is not part of it.
    EXPECT_EQ(UserIdNumber("S0000001A"), 0x1Au);
    EXPECT_EQ(UserIdNumber("x00ff"), 0xFFu);
    EXPECT_EQ(UserIdNumber(""), 0u);

    SetHomeDir("C:\\POSTA\\");
    EXPECT_STREQ(GetHomeDir(), "C:\\POSTA\\");
    SetHomeDir("");
    // With no home folder set, the log folder is the current one.
    EXPECT_STREQ(GetLogDir(), "./");
    SetStartDir("C:\\GATE\\");
    EXPECT_STREQ(GetLogDir2(), "C:\\GATE\\");
    // The start folder is global, so it is put back for the tests that follow.
    SetStartDir("./");

    char out[128];
    // Dot segments are resolved and a missing final backslash is added; one that is already there
    // is not doubled.
    EXPECT_STREQ(CopyDirPath(out, "C:\\A\\.\\B\\..\\C"), "C:\\A\\C\\");
    EXPECT_STREQ(CopyDirPath(out, "C:\\A\\"), "C:\\A\\");
    // A folder that cannot take its backslash in 127 characters is refused,
    // not cut into the name of another folder.
    const struct {
        std::string path, result;
    } lengths[] = {
        {"C:\\" + std::string(123, 'A'), "C:\\" + std::string(123, 'A') + "\\"},   // 126 + "\\"
        {"C:\\" + std::string(123, 'A') + "\\", "C:\\" + std::string(123, 'A') + "\\"},
        {"C:\\" + std::string(124, 'A'), ""},          // 127, no room for it
        {"C:\\" + std::string(124, 'A') + "\\", ""},   // 128
        {"C:\\" + std::string(200, 'A'), ""},
    };
    for (const auto& l : lengths) {
        // Without a terminator anywhere in the buffer, an empty result can only come from the
        // function itself.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(std::string(CopyDirPath(out, l.path.c_str())), l.result) << l.path.size();
    }
}

}  // namespace
