/*
 * Shows that what ConfiguredOffice writes can be read by the store's own functions. The first test
 * covers the configuration, the rights of both kinds of user and the return of the global state;
 * the second reads one consignment back file by file in each cipher mode; the third makes office
 * and consignments together. The reads use key number 0, the default with which the consignments
 * were written.
 */
#include "tests/officebuilder/office_config_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "store/cipher/cipher_file.h"
#include "store/util/file_util.h"

namespace {

// Turns a field with a leading length byte into a string; bytes behind the length are ignored.
std::string Lp(const uint8_t* f) { return std::string(reinterpret_cast<const char*>(f + 1), f[0]); }

TEST(OfficeConfigBuilder, ConfiguredOfficeWithUsersAndRights) {
    zeqtest::TempDir dir("zeq-office");
    zeqtest::OfficeConfigOptions o;
    o.name = "OLOMOUC";
    // Sixteen characters, so both halves of the key are encoded; the check below expects the
    // loader to join them again in PostOfficeKey.
    o.key = "ABCDEFGHIJKLMNOP";
    o.installType = "RMV";
    o.fileCipherMode = 3;
    o.flagWords[0] = 1;
    o.flagWords[6] = 9;
    o.invertServiceRights = true;
    o.users = {{0x1A, 0x0105}, {0x2B, 0x0002}};
    o.serviceUsers = {{0x1A, 0x0040}};
    o.homeOffice = "MATKA";
    o.writeSecondCopy = true;
    // CountryCode has no option of its own, so it is set through edit, length byte first.
    o.edit = [](ConfigRecord& r) { r.CountryCode[0] = 3, std::memcpy(r.CountryCode + 1, "420", 3); };
    {
        // The office lives in an inner block so that its destructor has run before the last check.
        zeqtest::ConfiguredOffice office(dir, o);
        ASSERT_EQ(PostOfficeCfg, office.config());
        const ConfigRecord& r = office.config()->Record;
        EXPECT_EQ(Lp(r.PostOfficeName), "OLOMOUC");
        EXPECT_EQ(Lp(r.PostOfficeKey), "ABCDEFGHIJKLMNOP");
        EXPECT_EQ(Lp(r.HomeOffice), "MATKA");
        EXPECT_EQ(Lp(r.CountryCode), "420");
        EXPECT_EQ(+r.FileCipherMode, 3);
        EXPECT_EQ(r.InstallType, 4);
        EXPECT_EQ(UsesBase52Codes(office.config()), 1);
        EXPECT_EQ(ConfigFlagWord(office.config(), 6), 9);
        EXPECT_EQ(std::string(office.config()->AdresarSGate), office.tree().gate);
        EXPECT_EQ(std::string(GetHomeDir()), office.home());
        EXPECT_EQ(FolderExists(office.tree().Mailbox(0x2B).c_str()), 1);
        EXPECT_TRUE(zeqtest::Exists(zeqtest::OfficeTree::Linux(office.home() + "mzeq.emy")));

        uint16_t rights = 0;
        // The same digits are looked up twice: without "S" the rights come from the users table,
        // with "S" from the service table, where the entry is 0x0040.
        EXPECT_EQ(GetUserRights("0000001A", &rights), 0);
        EXPECT_EQ(rights, 0x0105);
        EXPECT_EQ(GetUserRights("S0000001A", &rights), 0);
        // With invertServiceRights set, the bits of 0x307C are flipped: 0x0040 becomes 0x303C. The
        // users table is not inverted in this test, so 0x0105 above comes back unchanged.
        EXPECT_EQ(rights, 0x0040 ^ 0x307C);
    }
    EXPECT_EQ(PostOfficeCfg, nullptr);   // restored
}

TEST(OfficeConfigBuilder, ConsignmentsReadBackThroughTheReaders) {
    for (uint8_t mode : {1, 2, 3}) {
        SCOPED_TRACE(mode);
        zeqtest::TempDir dir("zeq-office");
        zeqtest::OfficeConfigOptions o;
        o.fileCipherMode = mode;
        zeqtest::ConfiguredOffice office(dir, o);
        zeqtest::ConsignmentSpec s;
        s.subject = "Faktura";
        s.copies = {zeqtest::MakeParticipant("Kopie", "BRNO", 'F', "0000004c", "+420541000000")};
        s.attachments = {{"faktura.txt", "radek 1\r\nradek 2\r\n"}, {"prazdna.dat", ""}};
        zeqtest::BuiltConsignment a = office.AddConsignment(s);
        // The same specification a second time still gives files of its own, since each call takes
        // the next number.
        zeqtest::BuiltConsignment b = office.AddConsignment(s);
        EXPECT_EQ(b.number, a.number + 1);

        CoverRecord cover;
        ASSERT_EQ(DejPruvodku(&cover, (a.base + ".zas").c_str(), 0, PostOfficeKeyField(office.config())), 1);
        // Compares the whole record, so a field changed between AddConsignment's return value and
        // the file would show up here.
        EXPECT_EQ(std::memcmp(&cover, &a.cover, sizeof cover), 0);
        EXPECT_EQ(cover.CipherMode, mode);
        EXPECT_EQ(+cover.AttachmentCount, 2u);
        EXPECT_EQ(Lp(cover.Subject), "Faktura");
        EXPECT_EQ(LetterSize(mode, 0, a.base.c_str()), s.letter.size());
        // The first attachment has two lines of 9 bytes each and the second is empty: 18 + 0.
        EXPECT_EQ(AttachmentsSize(mode, 0, a.base.c_str()), 18u);

        AttachmentRecord att;
        char code[4];
        // Index 1 is the second attachment, the empty one; its name must be readable although it
        // has no content.
        NumberToCode(code, 1, cover.Flags & COVER_BASE52);
        ASSERT_EQ(ReadAttachmentRecord(&att, &cover, (a.base + "." + code).c_str(), 0), 0);
        EXPECT_EQ(Lp(att.Name), "prazdna.dat");

        // OpenAdrFile takes no mode or key, so the read mode and key set 0 are set by hand. The
        // office's destructor puts the read mode back.
        CipherReadMode = mode;
        SetCipherKeySet0(PostOfficeKeyField(office.config()), 0);
        int h = -1, current = 0;
        ASSERT_EQ(OpenAdrFile((a.base + ".adr").c_str(), &h, &current), 0);
        EXPECT_EQ(current, 1);
        uint16_t type, extra, length;
        AdrRecordBody body;
        // Head and body must be read in turn, as each call goes on from where the last one stopped
        // in the file.
        ASSERT_EQ(ReadAdrRecordHead(h, current, &type, &extra, &length), 0);
        ASSERT_EQ(ReadAdrRecordBody(h, current, type, &body), 0);
        EXPECT_EQ(Lp(body.Participant.JmenoUcastnika), "Adresat");
        ASSERT_EQ(ReadAdrRecordHead(h, current, &type, &extra, &length), 0);
        // The 4 marks a copy; the addressee's record was written with 0.
        EXPECT_EQ(extra, 4);
        ASSERT_EQ(ReadAdrRecordBody(h, current, type, &body), 0);
        EXPECT_EQ(Lp(body.Participant.TelefonniCislo), "+420541000000");
        // Two records were written, so the third head meets the end of the file: 1 here, against 0
        // for a record that was read.
        EXPECT_EQ(ReadAdrRecordHead(h, current, &type, &extra, &length), 1);
        CloseCipherFile(h);
    }
}

TEST(OfficeConfigBuilder, OfficeAndConsignmentsInOneCall) {
    zeqtest::TempDir dir("zeq-office");
    zeqtest::OfficeConfigOptions o;
    o.users = {{0x1A, 1}, {0x3B, 2}};
    // The first entry keeps all defaults; only the second is changed, so its subject shows that
    // built() keeps the order of the options.
    o.consignments.resize(2);
    o.consignments[1].subject = "Druha";
    o.consignments[1].folder = "";
    zeqtest::ConfiguredOffice office(dir, o);
    ASSERT_EQ(office.built().size(), 2u);
    CoverRecord cover;
    ASSERT_EQ(DejPruvodku(&cover, (office.built()[1].base + ".zas").c_str(), 0, PostOfficeKeyField(office.config())), 1);
    EXPECT_EQ(Lp(cover.Subject), "Druha");
    EXPECT_EQ(office.built()[1].number, office.built()[0].number + 1);
}

}  // namespace
