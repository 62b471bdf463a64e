/*
 * Runs the zeqshow program as a separate process on post offices built in temporary folders, and
 * checks its exit status and the text it prints. Each test fills in option structures, lets the
 * office builder write the files, calls Show with the command line arguments and searches the
 * captured output with Has. The expected texts include the padding of the label column, so a
 * change to the print formats in zeqshow.cpp has to be made here too.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/officebuilder/office_config_builder.h"

namespace {

zeqtest::RunResult Show(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZEQSHOW_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return zeqtest::Run(argv);
}

bool Has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

TEST(Zeqshow, PrintsConfigurationWithoutTheKey) {
    zeqtest::TempDir dir("zeq-show");
    zeqtest::OfficeConfigOptions o;
    o.name = "PRAHA1";
    o.key = "TAJNYKLIC1234567";
    o.installType = "LAN";
    o.users = {{0x1A, 0x0105}};
    o.serviceUsers = {{0x2B, 0x0040}};
    o.flagWords[0] = 1;
    o.edit = [](ConfigRecord& r) {
        // The field is length-prefixed: the first byte holds 5 and the five characters follow
        // without a closing zero. zeqshow looks only at that first byte to print "set".
        r.ServiceBlocks[7].AccessPassword[0] = 5;
        std::memcpy(r.ServiceBlocks[7].AccessPassword + 1, "HESLO", 5);
    };
    zeqtest::ConfiguredOffice office(dir, o);
    auto r = Show({"config", office.home()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "installation             LAN (1)")) << r.out;
    EXPECT_TRUE(Has(r.out, "post office              PRAHA1"));
    EXPECT_TRUE(Has(r.out, "key                      16 characters"));
    EXPECT_TRUE(Has(r.out, "flag words               0001 0000"));
    EXPECT_TRUE(Has(r.out, "AdresarSGate             " + office.tree().gate));
    EXPECT_TRUE(Has(r.out, "  0000001a 0105"));
    EXPECT_TRUE(Has(r.out, "  S0000002b 0040"));
    EXPECT_TRUE(Has(r.out, "password set"));
    // Fragments are searched for instead of the whole key, so printing just its beginning or its
    // end fails too.
    EXPECT_FALSE(Has(r.out, "TAJNY"));
    EXPECT_FALSE(Has(r.out, "1234567"));
    EXPECT_FALSE(Has(r.out, "HESLO"));

    // A permutation override that is no permutation is ignored, by name only.
    auto bad = zeqtest::Run({"env", "ZEQ_KEY_CONFIG_KEY_PERMUTATION=0000000000000000", ZEQSHOW_PATH, "config",
                             office.home()});
    EXPECT_EQ(bad.status, 0) << bad.err;
    EXPECT_TRUE(Has(bad.err, "ZEQ_KEY_CONFIG_KEY_PERMUTATION ignored")) << bad.err;
    EXPECT_FALSE(Has(bad.err, "0000000000000000"));
    EXPECT_EQ(bad.out, r.out);

    // Running from the second copy, the rights shown are those the office
    // answers with: none, since "mzeq.emi" cannot be read.
    {
        zeqtest::TempDir dir2("zeq-show-emy");
        zeqtest::OfficeConfigOptions o2;
        o2.users = {{0x1A, 0x0105}};
        o2.writeSecondCopy = true;
        zeqtest::ConfiguredOffice second(dir2, o2);
        // The removal has to come after the office is built: the configuration then loads from the
        // second copy, while the separate reading of the rights from mzeq.emi fails.
        std::remove(zeqtest::OfficeTree::Linux(second.home() + "mzeq.emi").c_str());
        auto s = Show({"config", second.home()});
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_TRUE(Has(s.out, "rights: mzeq.emi unreadable")) << s.out;
        EXPECT_FALSE(Has(s.out, "  0000001a 0105"));
    }

    zeqtest::TempDir empty("zeq-show-empty");
    EXPECT_EQ(Show({"config", empty.path()}).status, 2);
    // Without HOME the argument count fits neither command, so this is a usage error and no
    // configuration is loaded.
    EXPECT_EQ(Show({"config"}).status, 1);
}

TEST(Zeqshow, PrintsAConsignment) {
    zeqtest::TempDir dir("zeq-show");
    zeqtest::OfficeConfigOptions o;
    o.fileCipherMode = 3;
    zeqtest::ConfiguredOffice office(dir, o);
    zeqtest::ConsignmentSpec s;
    s.subject = "Objednavka";
    s.addressee = zeqtest::MakeParticipant("Petr Svoboda", "BRNO", 'F', "0000003b", "+420541111111");
    s.copies = {zeqtest::MakeParticipant("Kopie", "OLOMOUC", 'G', "0000004c")};
    s.attachments = {{"seznam.txt", "abc"}, {"data.bin", std::string(1000, 'x')}};
    zeqtest::BuiltConsignment c = office.AddConsignment(s);

    // The name is given with its .zas extension here and without it further down, so both accepted
    // forms of BASE are run.
    auto r = Show({"consignment", office.home(), c.base + ".zas"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    char number[16];
    std::snprintf(number, sizeof number, "%08x", c.number);
    EXPECT_TRUE(Has(r.out, std::string("number                   ") + number)) << r.out;
    EXPECT_TRUE(Has(r.out, "Subject                  Objednavka"));
    EXPECT_TRUE(Has(r.out, "name 'Petr Svoboda' office 'BRNO' kind 'F' id '0000003b' phone '+420541111111'"));
    EXPECT_TRUE(Has(r.out, "cipher mode              3"));
    EXPECT_TRUE(Has(r.out, "address file: current"));
    EXPECT_TRUE(Has(r.out, "type 0 extra 4"));
    // The extension is the attachment's index as a three-character code: index 0 gives !!! and
    // index 1 gives !!#.
    EXPECT_TRUE(Has(r.out, "attachment 0 .!!!: 'seznam.txt' 3 bytes"));
    EXPECT_TRUE(Has(r.out, "attachment 1 .!!#: 'data.bin' 1000 bytes"));

    EXPECT_EQ(Show({"consignment", office.home(), office.tree().outgoing + "00000000"}).status, 3);

    // In a mailbox the files are keyed with the addressee id: without it
    // they do not read; with it they do.
    zeqtest::ConsignmentSpec m;
    m.folder = office.tree().ownerMailbox;
    m.keyNumber = 1;
    m.attachments = {{"seznam.txt", "abc"}};
    zeqtest::BuiltConsignment boxed = office.AddConsignment(m);
    // The result is 4 and not 3 because the cover record reads without KEY; it is the files read
    // after it that fail.
    EXPECT_EQ(Show({"consignment", office.home(), boxed.base}).status, 4);
    auto k = Show({"consignment", office.home(), boxed.base, "00000001"});
    EXPECT_EQ(k.status, 0) << k.out;
    EXPECT_TRUE(Has(k.out, "attachment 0 .!!!: 'seznam.txt' 3 bytes")) << k.out;
    // KEY is checked before anything is loaded, hence the usage code.
    EXPECT_EQ(Show({"consignment", office.home(), boxed.base, "xyz"}).status, 1);
}

}  // namespace
