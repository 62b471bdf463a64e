/*
 * Exercises the consignment code by building records in memory, writing them through the
 * cipher-file layer into a temporary folder and comparing what comes back byte for byte. The pure
 * helpers, such as attachment codes, name checks and part names, are driven from tables of inputs
 * and expected results. Tests that touch files share global state: the configuration pointer, the
 * read and write cipher modes and the cipher key sets. The fixture installs the configuration and
 * puts pointer and modes back afterwards. A test must set key and mode before it opens an address
 * file, because those calls take neither as an argument.
 */
#include "store/consign/consignment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/util/date_time.h"
#include "store/util/log.h"
#include "tests/fixtures/testfix.h"

namespace {

// Stores text as a length byte followed by the characters, with no terminator. Nothing is checked,
// so the text must fit the field less its first byte. Bytes beyond the new text keep their old
// value.
void SetLp(uint8_t* field, const std::string& text) {
    field[0] = static_cast<uint8_t>(text.size());
    std::memcpy(field + 1, text.data(), text.size());
}
std::string Lp(const uint8_t* field) { return std::string(reinterpret_cast<const char*>(field + 1), field[0]); }

// The record starts zeroed, so the unused tail of each field is the same in any two records built
// from equal texts. The whole-record comparisons below rely on that. Texts must stay within 30, 8,
// 8 and 20 characters for name, office, id and phone.
ParticipantRecord Participant(const char* name, const char* office, char kind, const char* id, const char* phone) {
    ParticipantRecord p{};
    SetLp(p.JmenoUcastnika, name);
    SetLp(p.JmenoPosty, office);
    p.Kind = static_cast<uint8_t>(kind);
    SetLp(p.IDUcastnika, id);
    SetLp(p.TelefonniCislo, phone);
    return p;
}

// Compares raw storage, including bytes behind the end of a length-prefixed text, so both sides
// must have been zeroed before they were filled.
bool SameBytes(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

class ConsignmentTest : public ::testing::Test {
protected:
    // The modes are saved here because tests overwrite the globals, and PostOfficeCfg has to point
    // at the filled configuration before code that uses it runs.
    void SetUp() override {
        std::memset(&cfg, 0, sizeof cfg);
        std::strcpy(cfg.PostovniAdresar, dir.dos().c_str());
        SetKey("KLIC0001");
        PostOfficeCfg = &cfg;
        savedRead = CipherReadMode;
        savedWrite = CipherWriteMode;
    }
    // cfg dies with the fixture, so the global pointer must not outlive it. Restoring the modes
    // keeps one test's choice from leaking into the next.
    void TearDown() override {
        PostOfficeCfg = nullptr;
        CipherReadMode = savedRead;
        CipherWriteMode = savedWrite;
    }
    // The field is a length byte plus up to 16 characters. All 17 bytes are cleared first so that
    // a shorter key leaves nothing of a longer one behind it.
    void SetKey(const char* key) {
        size_t n = std::strlen(key);
        std::memset(cfg.Record.PostOfficeKey, 0, 17);
        cfg.Record.PostOfficeKey[0] = static_cast<uint8_t>(n);
        std::memcpy(cfg.Record.PostOfficeKey + 1, key, n);
    }
    // No separator is added, so dir.dos() must already end in one.
    std::string Dos(const std::string& name) { return dir.dos() + name; }
    zeqtest::TempDir dir{"zeq-consign"};
    PostOfficeConfig cfg;
    uint8_t savedRead = 1, savedWrite = 1;
};

// A code is a three-place number with '!' as zero. The last two places count in 53s, or in 52s
// when base52 is nonzero: 53 is 1*53+0, "!#!", but with base52 that code means 52. The first place
// has just 27 values, so the highest code is 26*2809+52*53+52 = 75842, or 26*2704+51*52+51 = 73007
// with base52.
TEST(AttachmentCodes, NumberToCodeAndBack) {
    const struct {
        int32_t n;
        int base52;
        const char* code;
    } rows[] = {
        {0, 0, "!!!"},         {53, 0, "!#!"},      {52, 1, "!#!"},       {1, 0, "!!#"},
        {52, 0, "!!\x7f"},     {51, 1, "!!~"},      {2809, 0, "#!!"},     {2704, 1, "#!!"},
        {75842, 0, "\x7f\x7f\x7f"}, {73007, 1, "\x7f~~"}, {20 * 53 + 20, 0, "!a" "a"},
    };
    for (const auto& r : rows) {
        char out[4] = "";
        EXPECT_STREQ(NumberToCode(out, r.n, r.base52), r.code) << r.n;
        EXPECT_EQ(CodeToNumber(r.code, r.base52), r.n) << r.n;
    }
    // Beyond the last code, and -1: out untouched.
    const struct {
        int32_t n;
        int base52;
    } none[] = {{-1, 0}, {75843, 0}, {73008, 1}, {-5, 1}};
    // The first numbers out of range are 27*53*53 = 75843 and 27*52*52 = 73008. Since the buffer
    // is returned either way, the "xyz" put in beforehand is what shows that no code was written.
    for (const auto& r : none) {
        char out[4] = "xyz";
        EXPECT_STREQ(NumberToCode(out, r.n, r.base52), "xyz") << r.n;
    }
    // Letters are read without regard to case, but a letter that is valid in the middle place is
    // refused in the first, and an empty code also gives -1.
    EXPECT_EQ(CodeToNumber("!a!", 0), CodeToNumber("!A!", 0));
    EXPECT_EQ(CodeToNumber("a!!", 0), -1);
    EXPECT_EQ(CodeToNumber("", 0), -1);
    // Steps of 97 share no factor with 52 or 53, so the samples run through varied digits in the
    // last two places.
    for (int32_t n = 0; n < 75843; n += 97) {
        char out[4];
        EXPECT_EQ(CodeToNumber(NumberToCode(out, n, 0), 0), n);
        if (n < 73008) {
            EXPECT_EQ(CodeToNumber(NumberToCode(out, n, 1), 1), n);
        }
    }
}

TEST_F(ConsignmentTest, InitCoverAndSmallHelpers) {
    // With the clock held still, the stamp taken after InitCoverRecord equals the one stored
    // inside it.
    plat::ManualClock clock(1700000000);
    plat::ScopedClock use(clock);
    CoverRecord c;
    // Filling with 0xAA first makes a field that InitCoverRecord skips show up, where zeroed
    // memory would hide it.
    std::memset(&c, 0xAA, sizeof c);
    InitCoverRecord(&c);
    uint32_t now = NowStamp();
    // The unary plus hands the macro a plain value instead of a reference to the record's field,
    // and makes a byte-sized field print as a number.
    EXPECT_EQ(+c.Created, now);
    EXPECT_EQ(+c.Changed, now);
    EXPECT_EQ(+c.NotBefore, now);
    EXPECT_EQ(+c.FirstTime, now);
    EXPECT_EQ(+c.Number, now);   // a new counter starts at the time
    EXPECT_EQ(+c.FirstNumber, now);
    EXPECT_EQ(+c.End, 0xEF9FBF7Du);
    EXPECT_EQ(+c.Flags, 0);
    EXPECT_EQ(c.Subject[0], 0);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%08lx", static_cast<unsigned long>(now));
    EXPECT_STREQ(ConsignmentNumberText(&c), expected);
    // With Number zero the text is taken from Created instead.
    c.Number = 0;
    c.Created = 0x1234ABCD;
    EXPECT_STREQ(ConsignmentNumberText(&c), "1234abcd");

    // Priority lives in the top two bits of Flags2. Setting 1 stores 0x4000 and reads back as 0,
    // setting 2 stores 0x8000 and reads back as 2, and the other values tried clear both bits and
    // read back as 1.
    const struct {
        int set, get;
        uint16_t bits;
    } prio[] = {{1, 0, 0x4000}, {2, 2, 0x8000}, {0, 1, 0}, {7, 1, 0}};
    for (const auto& p : prio) {
        // Starts with both priority bits and one unrelated bit set: setting 2 must give 0x8001,
        // with the old 0x4000 gone and bit 0 kept.
        c.Flags2 = 0xC001;
        SetCoverPriority(p.set, &c);
        EXPECT_EQ(GetCoverPriority(&c), p.get);
        EXPECT_EQ(+c.Flags2, 0x0001 | p.bits);
    }
    c.Flags2 = 0;
    c.Adresat.Kind = 'P';
    EXPECT_EQ(IsDeliveryReport(&c), 1);
    c.Adresat.Kind = 'G';
    EXPECT_EQ(IsDeliveryReport(&c), 0);
    // Kind is still 'G' here, so the flag alone is enough to make the cover a delivery report.
    c.Flags2 = 0x0002;
    EXPECT_EQ(IsDeliveryReport(&c), 1);
}

TEST(CoverChecks, OverLongFieldsAreCut) {
    const struct {
        int field;   // 0 name, 1 office, 2 id, 3 phone
        uint8_t length, cut;
    } rows[] = {{0, 35, 30}, {1, 9, 8}, {2, 12, 8}, {3, 21, 20}, {0, 30, 30}, {3, 20, 20}};
    for (const auto& r : rows) {
        ParticipantRecord p = Participant("Jan", "PRAHA", 'G', "0000001a", "123");
        uint8_t* f[] = {p.JmenoUcastnika, p.JmenoPosty, p.IDUcastnika, p.TelefonniCislo};
        // Raises only the length byte. A check returns 0 when it had to shorten something and 1
        // when all fitted, so a name length of 35 becomes 30 with result 0, while 30 passes
        // unchanged.
        f[r.field][0] = r.length;
        EXPECT_EQ(CheckUcastnik(&p), r.length == r.cut ? 1 : 0) << r.field;
        EXPECT_EQ(f[r.field][0], r.cut);
    }
    CoverRecord c{};
    EXPECT_EQ(CheckZAS(&c), 1);
    c.Subject[0] = 61;
    EXPECT_EQ(CheckZAS(&c), 0);
    EXPECT_EQ(c.Subject[0], 60);
    // The subject was already cut to 60 above, so this 0 comes from the participant inside the
    // cover. The repair is made in place, which is why the same cover then passes.
    c.Prenasec.JmenoUcastnika[0] = 200;
    EXPECT_EQ(CheckZAS(&c), 0);
    EXPECT_EQ(c.Prenasec.JmenoUcastnika[0], 30);
    EXPECT_EQ(CheckZAS(&c), 1);

    // Id and office become parts of a path, so separators, a colon, ".." and control characters
    // are refused in the cases below, while empty names are accepted. The literal "00\x01" "1" is
    // split so that the hex escape does not swallow the digit after it.
    const struct {
        const char* id;
        const char* office;
        int safe;
    } names[] = {
        {"0000001a", "PRAHA", 1}, {"S0000001", "", 1},   {"", "", 1},        {"..", "PRAHA", 0},
        {"a\\b", "PRAHA", 0},     {"0001", "..", 0},     {"0001", "C:X", 0}, {"00/1", "P", 0},
        {"00\x01" "1", "P", 0},
    };
    for (const auto& n : names) {
        ParticipantRecord p = Participant("Jan", n.office, 'G', n.id, "");
        EXPECT_EQ(ParticipantNamesSafe(&p), n.safe) << n.id << " " << n.office;
    }
}

TEST_F(ConsignmentTest, CoverFileRoundTripAndRefusals) {
    const uint8_t* key = PostOfficeKeyField(&cfg);
    CoverRecord c{};
    c.Odesilatel = Participant("Jan Novak", "PRAHA", 'G', "0000001a", "");
    c.Prenasec = Participant("Brana", "PRAHA", 'G', "00000002", "");
    c.Adresat = Participant("Petr", "BRNO", 'F', "0000003b", "+420541111111");
    c.Fourth = Participant("Ctvrty", "OSTRAVA", 'V', "00000004", "");
    c.Number = c.FirstNumber = 0x5B921234;
    c.Flags = COVER_LETTER | COVER_BASE52;
    c.Flags2 = COVER2_HIGH_PRIORITY;
    c.AttachmentCount = 2;
    // This mode is merely carried in the record. The cover file itself is written in mode 0, as
    // its size below shows.
    c.CipherMode = 3;
    SetLp(c.Subject, "Zkouska");
    std::string path = Dos("5b921234.zas");
    ASSERT_EQ(WriteCoverFile(&c, path.c_str(), key), 1);
    EXPECT_EQ(zeqtest::ReadBytes(dir.file("5b921234.zas")).size(), 430u);   // mode 0: no padding
    CoverRecord back;
    ASSERT_EQ(DejPruvodku(&back, path.c_str(), 0, key), 1);
    EXPECT_TRUE(SameBytes(&back, &c, sizeof c));

    // Read under another key it is not the same record.
    uint8_t other[17] = {8, 'J', 'I', 'N', 'Y', 'K', 'L', 'I', 'C'};
    // The result is left unasserted: what matters is that the content differs under another key.
    DejPruvodku(&back, path.c_str(), 0, other);
    EXPECT_FALSE(SameBytes(&back, &c, sizeof c));

    // Missing, empty, a folder.
    EXPECT_EQ(DejPruvodku(&back, Dos("none.zas").c_str(), 0, key), 0);
    zeqtest::WriteBytes(dir.file("empty.zas"), {});
    EXPECT_EQ(DejPruvodku(&back, Dos("empty.zas").c_str(), 0, key), 0);
    ASSERT_EQ(plat::MakeFolder(dir.file("folder.zas")), 0);
    EXPECT_EQ(DejPruvodku(&back, Dos("folder.zas").c_str(), 0, key), 0);

    // 429 bytes: failure, but the record is still read and repaired.
    CoverRecord longer = c;
    // An overlong subject makes the repair visible: it must come back as 60 even though the call
    // reports failure.
    longer.Subject[0] = 61;
    // Covers use number 0 with the key, whereas the address files and attachment lists below use a
    // consignment number.
    SetCipherKeySet1(key, 0);
    int32_t h = OpenCipherFile(1, 0, Dos("short.zas").c_str(), kCipherOpenCreateTruncWrite);
    ASSERT_GE(h, 0);
    ASSERT_EQ(WriteCipherFile(h, &longer, 429), 429);
    CloseCipherFile(h);
    EXPECT_EQ(DejPruvodku(&back, Dos("short.zas").c_str(), 0, key), 0);
    EXPECT_EQ(back.Subject[0], 60);
    EXPECT_EQ(Lp(back.Adresat.JmenoPosty), "BRNO");

    // Names that would leave the mailbox folders.
    const struct {
        int who;
        const char* id;
        const char* office;
    } unsafe[] = {{0, "..", "PRAHA"}, {1, "a/b", "PRAHA"}, {2, "0003", "..\\X"}, {3, "00\\04", "OSTRAVA"}};
    for (const auto& u : unsafe) {
        CoverRecord bad = c;
        // Each row spoils one of the four participants in an otherwise good cover, so the reader
        // has to check every one of them.
        ParticipantRecord* p[] = {&bad.Odesilatel, &bad.Prenasec, &bad.Adresat, &bad.Fourth};
        SetLp(p[u.who]->IDUcastnika, u.id);
        SetLp(p[u.who]->JmenoPosty, u.office);
        // Writing succeeds with such names; the refusal belongs to DejPruvodku.
        ASSERT_EQ(WriteCoverFile(&bad, Dos("bad.zas").c_str(), key), 1);
        EXPECT_EQ(DejPruvodku(&back, Dos("bad.zas").c_str(), 0, key), 0) << u.id << " " << u.office;
    }

    // The refusal is logged in the gateway's Windows code page.
    static std::string seen;
    seen.clear();
    DisplayHook = [](const char* line) { seen += line; };
    EXPECT_EQ(DejPruvodku(&back, Dos("bad.zas").c_str(), 0, key), 0);
    DisplayHook = nullptr;
    // "Čtení průvodky" ... "- nepřípustné jméno účastníka." in Windows-1250.
    EXPECT_NE(seen.find("\xC8ten\xED pr\xF9vodky "), std::string::npos) << seen;
    // The literal is broken after \xE8 because the 'a' that follows would be read as another hex
    // digit.
    EXPECT_NE(seen.find("- nep\xF8\xEDpustn\xE9 jm\xE9no \xFA\xE8" "astn\xEDka.\n"), std::string::npos) << seen;
}

// A consignment (cover, address file, attachment list) written and read back
// in each cipher mode of its files, under a short and a 16-character key.
TEST_F(ConsignmentTest, ConsignmentRoundTripInEachCipherMode) {
    const uint8_t modes[] = {0, 1, 2, 3, 255};
    const char* keys[] = {"KLIC0001", "ABCDEFGHIJKLMNOP"};
    for (const char* k : keys) {
        for (uint8_t mode : modes) {
            SCOPED_TRACE(std::string(k) + " mode " + std::to_string(mode));
            SetKey(k);
            const uint8_t* key = PostOfficeKeyField(&cfg);
            // Each mode gets its own number and thus its own file names, for example 5b920003 for
            // mode 3. The second key overwrites the files of the first.
            const uint32_t number = 0x5B920000u + mode;
            char base[32];
            std::snprintf(base, sizeof base, "%08lx", static_cast<unsigned long>(number));
            CoverRecord c{};
            c.Odesilatel = Participant("Jan", "PRAHA", 'G', "0000001a", "");
            c.Adresat = Participant("Petr", "BRNO", 'G', "0000003b", "");
            c.Number = c.FirstNumber = number;
            c.CipherMode = mode;
            c.AttachmentCount = 3;
            // Odd modes use the 52-digit codes and even ones the 53-digit codes, so both kinds go
            // through the list.
            c.Flags = (mode & 1) ? COVER_BASE52 : 0;
            ASSERT_EQ(WriteCoverFile(&c, Dos(std::string(base) + ".zas").c_str(), key), 1);

            // Address file.
            CipherWriteMode = mode;
            CipherReadMode = mode;
            // Both key sets get the same key and number, so that writing and reading back agree.
            SetCipherKeySet1(key, static_cast<int32_t>(number));
            SetCipherKeySet0(key, static_cast<int32_t>(number));
            int h = -1;
            std::string adr = Dos(std::string(base) + ".adr");
            ASSERT_EQ(CreateAdrFile(adr.c_str(), &h), 0);
            ParticipantRecord to = Participant("Adresat", "BRNO", 'G', "0000003b", "");
            ParticipantRecord cc = Participant("Kopie", "OLOMOUC", 'F', "0000004c", "+420585000000");
            uint8_t text[256] = {};
            SetLp(text, "jan.novak@example.cz");
            // The length column is an expectation and is never passed to WriteAdrRecord, which
            // gets the type alone: 71 bytes for type 0, 256 for types 2 and 3, none for type 1.
            const struct {
                uint16_t type, extra;
                const void* body;
                uint16_t length;
            } records[] = {
                {0, 0, &to, 71}, {3, 1, text, 256}, {1, 9, nullptr, 0}, {0, 4, &cc, 71}, {2, 2, text, 256},
            };
            for (const auto& r : records) ASSERT_EQ(WriteAdrRecord(h, r.body, r.type, r.extra), 0);
            ASSERT_EQ(CloseCipherFile(h), 0);

            int current = -1;
            ASSERT_EQ(OpenAdrFile(adr.c_str(), &h, &current), 0);
            EXPECT_EQ(current, 1);
            for (const auto& r : records) {
                // Preset to 99, a value no record has, so an output left unset fails the
                // comparison.
                uint16_t type = 99, extra = 99, length = 99;
                ASSERT_EQ(ReadAdrRecordHead(h, current, &type, &extra, &length), 0);
                EXPECT_EQ(type, r.type);
                EXPECT_EQ(extra, r.extra);
                EXPECT_EQ(length, r.length);
                AdrRecordBody body;
                // Skipping must move exactly past the body. This is the last record, so stopping
                // short would make the next head read find leftover bytes instead of the end.
                if (r.type == 2) {
                    SkipAdrRecord(h, length);
                    continue;
                }
                ASSERT_EQ(ReadAdrRecordBody(h, current, type, &body), 0);
                if (r.length) {
                    EXPECT_TRUE(SameBytes(&body, r.body, r.length));
                }
            }
            uint16_t type, extra, length;
            EXPECT_EQ(ReadAdrRecordHead(h, current, &type, &extra, &length), 1);   // end
            CloseCipherFile(h);

            // Attachment list.
            AttachmentRecord att[3] = {};
            const std::string longName(80, 'n');   // the longest name a record holds
            const char* names[] = {"dopis.txt", "obrazek.pcx", longName.c_str()};
            for (int i = 0; i < 3; ++i) {
                SetLp(att[i].Name, names[i]);
                att[i].Time = 0x5B920000u + i;
                // Sizes 1000, 2000 and 3000 add up to the 6000 that AttachmentsSize must report
                // below.
                att[i].Size = 1000u * (i + 1);
            }
            std::string listBase = Dos(base);
            ASSERT_EQ(WriteAttachmentList(listBase.c_str(), &c, static_cast<int32_t>(number), att, 3), 1);
            CoverRecord readCover;
            // The cover is read back from disk because its flags choose the code for each
            // attachment and ReadAttachmentRecord takes it as an argument.
            ASSERT_EQ(DejPruvodku(&readCover, Dos(std::string(base) + ".zas").c_str(), 0, key), 1);
            for (int i = 0; i < 3; ++i) {
                char code[4];
                NumberToCode(code, i, readCover.Flags & COVER_BASE52);
                AttachmentRecord r;
                std::string file = listBase + "." + code;
                // The record is found by the code in the file name's extension. The attachment
                // files themselves are not created by this test; only the list is.
                ASSERT_EQ(ReadAttachmentRecord(&r, &readCover, file.c_str(), static_cast<int32_t>(number)), 0) << i;
                EXPECT_TRUE(SameBytes(&r, &att[i], sizeof r)) << i;
            }
            AttachmentRecord r;
            EXPECT_EQ(ReadAttachmentRecord(&r, &readCover, (listBase + ".!!%").c_str(), static_cast<int32_t>(number)), 2);
            // Result 1 is for an extension that is no code: 'a' cannot stand in the first place.
            EXPECT_EQ(ReadAttachmentRecord(&r, &readCover, (listBase + ".abc").c_str(), static_cast<int32_t>(number)), 1);
            EXPECT_EQ(AttachmentsSize(mode, static_cast<int32_t>(number), listBase.c_str()), 6000u);
        }
    }
}

// An old address file has no signature: a run of 72-byte records.
TEST_F(ConsignmentTest, OldAddressFileReadsAsParticipants) {
    const uint8_t modes[] = {0, 2, 3};
    for (uint8_t mode : modes) {
        SCOPED_TRACE(mode);
        const uint8_t* key = PostOfficeKeyField(&cfg);
        CipherWriteMode = CipherReadMode = mode;
        SetCipherKeySet1(key, 77);
        SetCipherKeySet0(key, 77);
        OldAdrRecord old[2] = {};
        old[0].Participant = Participant("Prvni", "PRAHA", 'G', "00000011", "");
        old[1].Participant = Participant("Druhy", "BRNO", 'F', "00000022", "123");
        // A nonzero pad shows that the 72nd byte, behind the 71 of the participant, is read back
        // as well.
        old[1].Pad = 0x5A;
        std::string adr = Dos("old.adr");
        int32_t h = OpenCipherFile(1, mode, adr.c_str(), kCipherOpenCreateTruncWrite);
        ASSERT_GE(h, 0);
        ASSERT_EQ(WriteCipherFile(h, old, sizeof old), 144);
        ASSERT_EQ(CloseCipherFile(h), 0);

        int handle = -1, current = -1;
        ASSERT_EQ(OpenAdrFile(adr.c_str(), &handle, &current), 0);
        EXPECT_EQ(current, 0);
        for (int i = 0; i < 2; ++i) {
            uint16_t type = 9, extra = 9, length = 0;
            // Nothing in the file holds a head: its 144 bytes are just the two records. Type 0,
            // extra 0 and length 72 are supplied by the reader, so callers can use one loop for
            // both formats.
            ASSERT_EQ(ReadAdrRecordHead(handle, current, &type, &extra, &length), 0);
            EXPECT_EQ(type, 0);
            EXPECT_EQ(extra, 0);
            EXPECT_EQ(length, 72);
            AdrRecordBody body;
            ASSERT_EQ(ReadAdrRecordBody(handle, current, type, &body), 0);
            EXPECT_TRUE(SameBytes(&body.Old, &old[i], 72));
        }
        uint16_t type, extra, length;
        EXPECT_EQ(ReadAdrRecordHead(handle, current, &type, &extra, &length), 1);
        CloseCipherFile(handle);
    }
}

TEST_F(ConsignmentTest, AddressFileErrors) {
    int h = 5, current = 5;
    EXPECT_EQ(OpenAdrFile(Dos("none.adr").c_str(), &h, &current), 1);
    CipherReadMode = 255;
    zeqtest::WriteBytes(dir.file("tiny.adr"), {'A', 'D'});
    // A file that opens but is too short gives 255, apart from the 1 for one that cannot be
    // opened.
    EXPECT_EQ(OpenAdrFile(Dos("tiny.adr").c_str(), &h, &current), 255);
    EXPECT_EQ(CreateAdrFile(Dos("no/such/x.adr").c_str(), &h), 1);
}

TEST_F(ConsignmentTest, PartNamesAndSizes) {
    // Extensions match without regard to case. A cover counts only when withZas is set, and
    // neither a letter (.dop) nor an attachment code counts.
    const struct {
        const char* name;
        int withZas, result;
    } rows[] = {
        {"00ab12cd.SOU", 0, 1}, {"00ab12cd.zas", 0, 0}, {"00ab12cd.zas", 1, 1}, {"00ab12cd.dop", 1, 0},
        {"00ab12cd.so3", 0, 1}, {"00ab12cd.Spl", 0, 1}, {"00ab12cd.adr", 0, 1}, {"00ab12cd.ad3", 0, 1},
        {"00ab12cd.ret", 0, 1}, {"00ab12cd.dis", 0, 1}, {"00ab12cd.!!#", 0, 0},
    };
    for (const auto& r : rows) EXPECT_EQ(IsPackagePartName(r.name, r.withZas), r.result) << r.name;

    const uint8_t* key = PostOfficeKeyField(&cfg);
    const uint8_t mode = 2;
    SetCipherKeySet1(key, 0x42);
    std::vector<uint8_t> letter(1234, 'x');
    int32_t h = OpenCipherFile(1, mode, Dos("00000042.dop").c_str(), kCipherOpenCreateTruncWrite);
    ASSERT_GE(h, 0);
    ASSERT_EQ(WriteCipherFile(h, letter.data(), uint32_t(letter.size())), 1234);
    CloseCipherFile(h);
    h = OpenCipherFile(1, mode, Dos("00000042.!!!").c_str(), kCipherOpenCreateTruncWrite);
    ASSERT_EQ(WriteCipherFile(h, letter.data(), 100), 100);
    CloseCipherFile(h);
    EXPECT_EQ(LetterSize(mode, 0x42, Dos("00000042").c_str()), 1234u);
    // LetterSize leaves the global read mode at the mode it was given, so later reads are
    // affected; the fixture puts it back.
    EXPECT_EQ(CipherReadMode, mode);
    // The letter's 1234 bytes plus the attachment's 100.
    EXPECT_EQ(PackageSize(mode, 0x42, dir.dos().c_str(), "00000042"), 1334u);
    // Attachment sizes come from the list, so the .!!! file present here adds nothing.
    EXPECT_EQ(AttachmentsSize(mode, 0x42, Dos("00000042").c_str()), 0u);   // no list
}

}  // namespace

TEST(Participants, SameParticipantComparesIdAndOfficeWithoutCase) {
    ParticipantRecord a{}, b{};
    auto set = [](uint8_t* f, const char* t) {
        f[0] = static_cast<uint8_t>(std::strlen(t));
        std::memcpy(f + 1, t, f[0]);
    };
    set(a.IDUcastnika, "0000001a");
    set(a.JmenoPosty, "praha");
    set(b.IDUcastnika, "0000001A");
    set(b.JmenoPosty, "PRAHA");
    set(b.JmenoUcastnika, "jiny");
    // The names differ, one being empty, yet the participants are the same: the name takes no part
    // in the comparison.
    EXPECT_EQ(SameParticipant(&a, &b), 1);
    set(b.JmenoPosty, "BRNO");
    EXPECT_EQ(SameParticipant(&a, &b), 0);
}

// The number 0xABCD stands for the base name 0000abcd, compared without case, and a file of that
// package gives 0 whatever its extension. Other names give 1 when the extension contains a package
// one, so even .xzasx matches through "zas", while .txt or no extension gives 0.
TEST(PackageFiles, IsOtherPackageFile) {
    const struct {
        const char* path;
        int result;
    } rows[] = {
        {"C:\\OUT\\0000abcd.zas", 0}, {"C:\\OUT\\0000ABCD.sou", 0}, {"0000abcd.!#!", 0},
        {"C:\\OUT\\0000abce.zas", 1}, {"0000ab00.dop", 1},          {"C:\\OUT\\soubor.ZaS", 1},
        {"C:\\OUT\\soubor.xzasx", 1}, {"C:\\OUT\\soubor.txt", 0},   {"soubor", 0},
    };
    for (const auto& r : rows) EXPECT_EQ(IsOtherPackageFile(0xABCD, r.path), r.result) << r.path;
}
