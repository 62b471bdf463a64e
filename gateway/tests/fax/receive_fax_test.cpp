// The gateway answers a fax call (spandsp's fax terminal calling through the
// T.31 modem emulator) and files the fax in the owner's mailbox: exactly a
// cover and a letter, the letter the fax file whose pages decode to what was
// sent.  And the filing itself: nothing of a consignment is visible before
// its cover, and a letter that cannot be copied leaves nothing behind.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/fax/fax_file.h"
#include "gateway/fax/fax_transport.h"
#include "gateway/fax/received_fax.h"
#include "gateway/main/fax_glob.h"
#include "gateway/modem/modem_command.h"
#include "gateway/tests/fax/fax_line.h"
#include "gateway/tests/fax/fax_pages.h"
#include "store/cipher/cipher_file.h"
#include "store/notices/work_folder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/mailbox_reader.h"
#include "tests/officebuilder/office_config_builder.h"
#include "tests/t31/t31_client.h"

namespace {

class WorkFolderScope {
public:
    explicit WorkFolderScope(const std::string& dos) {
        std::memcpy(saved_, WorkFolder, sizeof saved_);
        SetWorkFolder(dos.c_str());
    }
    ~WorkFolderScope() { std::memcpy(WorkFolder, saved_, sizeof saved_); }
private:
    char saved_[sizeof WorkFolder];
};

TEST(ReceiveFax, AnAnsweredCallBecomesACoverAndAFaxFileInTheOwnersMailbox) {
    zeqtest::TempDir dir("faxrxgw");
    zeqtest::ConfiguredOffice office(dir);
    plat::MakeFolder(dir.dos() + "work\\");
    WorkFolderScope work(dir.dos() + "work\\");

    std::vector<std::vector<uint8_t>> pbm;
    std::vector<std::string> g3;
    for (int i = 0; i < 2; i++) {
        pbm.push_back(faxpages::MakePbm(10 + i, 80));
        g3.push_back(dir.file("p" + std::to_string(i) + ".g3"));
        zeqtest::WriteBytes(g3.back(), faxpages::G3Of(pbm.back()));
    }
    faxpages::MakeTiff(dir.file("send.tif"), g3);

    faxline::FaxGlobScope fax;
    std::snprintf(fax.glob.FaxID, sizeof fax.glob.FaxID, "%s", "ZEQ RX");
    fax.glob.FaxClass = 1;
    zeqtest::T31Harness h(T31HARNESS, dir.file("modem"), "call",
                          "--tx-file " + dir.file("send.tif") + " --ident CALLER-7");
    ASSERT_TRUE(h.ok());
    PortRecord* port = faxline::OpenFaxLine(dir.file("modem"));
    ASSERT_NE(port, nullptr);
    int filed = 0;
    std::string logText;
    {
        zeqtest::LogCapture log(0xFFFF);
        filed = ReceiveFax(port, 0);
        logText = log.text();
    }
    faxline::CloseFaxLine(port);
    EXPECT_EQ(filed, 1) << logText;

    // Exactly the two files of one consignment in the mailbox, nothing left
    // in the work folder.
    std::vector<std::string> files = zeqtest::FilesIn(office.tree().ownerMailbox);
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    EXPECT_EQ(files[0].substr(8), ".dop");
    EXPECT_EQ(files[1].substr(8), ".zas");
    EXPECT_EQ(files[0].substr(0, 8), files[1].substr(0, 8));
    EXPECT_TRUE(zeqtest::FilesIn(dir.dos() + "work\\").empty());

    std::vector<zeqtest::ReadConsignment> got =
        zeqtest::ReadConsignments(office, office.tree().ownerMailbox, 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].coverRead);
    const CoverRecord& c = got[0].cover;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.Odesilatel.JmenoPosty + 1), c.Odesilatel.JmenoPosty[0]),
              "FAX");
    EXPECT_EQ(int{c.Odesilatel.Kind}, int{'F'});
    EXPECT_NE(std::string(reinterpret_cast<const char*>(c.Odesilatel.JmenoUcastnika + 1),
                          c.Odesilatel.JmenoUcastnika[0])
                  .find("CALLER-7"),
              std::string::npos);
    EXPECT_EQ(uint32_t{c.AttachmentCount}, 1u);
    EXPECT_EQ(int{c.Flags} & 0x0011, 0x0011);

    // The letter is the fax file; its pages are the pages sent.
    std::vector<uint8_t> letter(got[0].letter.begin(), got[0].letter.end());
    zeqtest::WriteBytes(dir.file("got.fax"), letter);
    FaxFileHeader header{};
    std::vector<FaxPage> pages;
    ASSERT_EQ(ReadFaxFile(dir.file("got.fax"), &header, &pages), FAXFILE_OK);
    ASSERT_EQ(pages.size(), 2u);
    for (size_t i = 0; i < pages.size(); i++) {
        EXPECT_TRUE(faxpages::EndsWithRtc(pages[i].data));
        EXPECT_TRUE(faxpages::ShowsSource(faxpages::DecodePage(pages[i].data), pbm[i])) << "page " << i + 1;
    }
}

TEST(ReceiveFax, AFiledFaxIsVisibleOnlyWhole) {
    zeqtest::TempDir dir("faxfile");
    zeqtest::ConfiguredOffice office(dir);
    const std::string temp = dir.file("in.fax");
    zeqtest::WriteBytes(temp, std::vector<uint8_t>(500, 0x5A));

    // A letter that cannot be copied (its source is missing): nothing stays.
    CoverRecord cover{};
    InitCoverRecord(&cover);
    EXPECT_EQ(FileReceivedFax(dir.file("missing.fax").c_str(), &cover, "X", 3), 0);
    EXPECT_TRUE(zeqtest::FilesIn(office.tree().ownerMailbox).empty());

    // A mailbox where the cover cannot be written (a folder of its name):
    // the letter copied before it goes again.
    InitCoverRecord(&cover);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(cover.Number));
    plat::MakeFolder(office.tree().ownerMailbox + name + ".~za");
    EXPECT_EQ(FileReceivedFax(temp.c_str(), &cover, "X", 3), 0);
    std::vector<std::string> left = zeqtest::FilesIn(office.tree().ownerMailbox);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    plat::RemoveFolder(office.tree().ownerMailbox + name + ".~za");

    // Filed: the sender's name from the identifier, control characters out.
    InitCoverRecord(&cover);
    EXPECT_EQ(FileReceivedFax(temp.c_str(), &cover, " +420\x01 555 123  ", 12), 1);
    std::vector<zeqtest::ReadConsignment> got =
        zeqtest::ReadConsignments(office, office.tree().ownerMailbox, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0].cover.Odesilatel.JmenoUcastnika + 1),
                          got[0].cover.Odesilatel.JmenoUcastnika[0]),
              "+420 555 123");
    EXPECT_EQ(int{got[0].cover.Counter}, 12);
    EXPECT_EQ(got[0].letter, std::string(500, 0x5A));
}

}  // namespace
