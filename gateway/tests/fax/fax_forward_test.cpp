// A forwarded consignment for a fax addressee is queued as a fax
// consignment: its page files and a re-stamped cover in the output folder,
// which the fax sender then finds and reads.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/fax/fax_queue.h"
#include "gateway/main/gateway_services.h"
#include "store/cipher/cipher_file.h"
#include "store/consign/consignment.h"
#include "store/packages/package_list.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/mailbox_reader.h"
#include "tests/officebuilder/office_config_builder.h"

namespace {

TEST(CreateFaxFromConsignment, QueuesThePagesAndTheCoverUnderTheNewNumber) {
    zeqtest::TempDir dir("faxfwd");
    zeqtest::ConfiguredOffice office(dir);
    zeqtest::ConsignmentSpec c;
    c.folder = office.tree().incoming;
    c.addressee = zeqtest::MakeParticipant("Fax", "BRNO", 'F', "", "5551234");
    // The letter is 310 bytes, a ten-character signature and 300 bytes of 0x01; it is the page
    // data looked for at the end of the test.
    c.letter = std::string("FAXZEQ3.00") + std::string(300, '\x01');
    c.cipherMode = kCipherDes;
    zeqtest::BuiltConsignment made = office.AddConsignment(c);

    SetCipherKeySet0(PostOfficeKeyField(office.config()), 0);
    // The call gets this copy as writable bytes, so made.cover stays as it was built.
    CoverRecord cover = made.cover;
    EXPECT_EQ(CreateFaxFromConsignment(office.config(), office.config(), (made.base + ".zas").c_str(), "0000abc1",
                                       reinterpret_cast<uint8_t*>(&cover), PostOfficeKeyField(office.config())),
              1);
    std::vector<std::string> files = zeqtest::FilesIn(office.tree().outgoing, "0000abc1.*");
    // The whole list is compared, so a further file under the same number would fail the test as
    // well as a missing one.
    EXPECT_EQ(files, (std::vector<std::string>{"0000abc1.adr", "0000abc1.dop", "0000abc1.zas"}));

    // The fax sender's walk finds the page file and reads it in the cover's
    // mode.
    SeznamSoub* list = NewSeznamSoub();
    AddPackage(list, (office.tree().outgoing + "0000abc1").c_str(), 0, 1, PACKAGE_QUEUED);
    {
        // The queue works on the list, so the inner block ends its life before FreeSeznamSoub
        // frees the list.
        FaxConsignmentQueue queue(list);
        char path[256] = {};
        ASSERT_EQ(queue.NextSource(path, sizeof path), 1);
        EXPECT_NE(std::string(path).find("0000abc1.dop"), std::string::npos);
        // The file name is the number in hex: 0000abc1 must stand in the cover as 0xabc1.
        EXPECT_EQ(uint32_t{queue.Cover().Number}, 0xabc1u);
        EXPECT_EQ(int{queue.Cover().CipherMode}, int{kCipherDes});
        // Reading with the DES mode and the office's key gives back the letter byte for byte, so
        // the page file was stored in the mode its cover names.
        EXPECT_EQ(zeqtest::ReadEnciphered(path, kCipherDes, PostOfficeKeyField(office.config()), 0),
                  std::vector<uint8_t>(c.letter.begin(), c.letter.end()));
    }
    FreeSeznamSoub(list);
}

TEST(CreateFaxFromConsignment, RefusesWhatCannotBeFaxed) {
    zeqtest::TempDir dir("faxfwd2");
    zeqtest::ConfiguredOffice office(dir);
    SetCipherKeySet0(PostOfficeKeyField(office.config()), 0);
    struct Case {
        const char* name;
        char kind;
        const char* phone;
        std::string letter;
        const char* number;
    };
    // Each row spoils one thing: an empty letter, an empty phone number, the kind 'G' in place of
    // 'F', or a number with a path in it. A refusal can then be put down to that one point.
    const Case cases[] = {
        {"no page file", 'F', "5551234", "", "b1"},
        {"no number to dial", 'F', "", "FAXZEQ", "b2"},
        {"not a fax addressee", 'G', "5551234", "FAXZEQ", "b3"},
        {"a number that is no name", 'F', "5551234", "FAXZEQ", "..\\x"},
    };
    for (const Case& k : cases) {
        // Adds the row's name to a failure message, as all the rows share the same EXPECT_EQ.
        SCOPED_TRACE(k.name);
        zeqtest::ConsignmentSpec c;
        c.folder = office.tree().incoming;
        c.addressee = zeqtest::MakeParticipant("Fax", "BRNO", k.kind, "", k.phone);
        c.letter = k.letter;
        zeqtest::BuiltConsignment made = office.AddConsignment(c);
        // A fresh copy for each row, so nothing a call writes into the cover reaches the next one.
        CoverRecord cover = made.cover;
        EXPECT_EQ(CreateFaxFromConsignment(office.config(), office.config(), (made.base + ".zas").c_str(), k.number,
                                           reinterpret_cast<uint8_t*>(&cover), PostOfficeKeyField(office.config())),
                  0);
    }
    // Checked once after all rows: the consignments are built in the incoming folder, so a file
    // here could only have been left behind by one of the refused calls.
    EXPECT_TRUE(zeqtest::FilesIn(office.tree().outgoing).empty());
}

}  // namespace
