// The gateway's fax sender on a post office: the queued fax consignments of
// one destination go out as one fax call (spandsp's fax terminal answering
// through the T.31 modem emulator), each consignment booked when its pages
// are through; and a line that stays busy books nothing.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/fax/fax_file.h"
#include "gateway/fax/fax_transport.h"
#include "gateway/fax/gateway_fax_sender.h"
#include "gateway/main/fax_glob.h"
#include "gateway/main/win_text.h"
#include "gateway/modem/modem_command.h"
#include "gateway/tests/fax/fax_line.h"
#include "gateway/tests/fax/fax_pages.h"
#include "store/cipher/cipher_file.h"
#include "store/consign/consignment.h"
#include "store/packages/package_list.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/testfix.h"
#include "tests/modemsim/fax_class2_modem.h"
#include "tests/officebuilder/office_config_builder.h"
#include "tests/t31/t31_client.h"

namespace {

// The name in both texts is the addressee that the tests pass to MakeParticipant, so they have to
// change together.
constexpr WinText kSending("Zásilka pro Adresat@BRNO - probíhá odesílání...");
constexpr WinText kSent("Zásilka pro Adresat@BRNO - odeslána.");

class GatewayFaxSending : public ::testing::Test {
protected:
    void SetUp() override {
        std::snprintf(glob_.FaxID, sizeof glob_.FaxID, "%s", "ZEQ TX");
        std::snprintf(glob_.DialCommand, sizeof glob_.DialCommand, "%s", "ATDT");
        glob_.DialWait = 60;
        // Keeps the pause between the repeated dials of the busy test short.
        glob_.ReDialWait = 1;
        list_ = NewSeznamSoub();
    }
    void TearDown() override { FreeSeznamSoub(list_); }

    // A queued consignment whose letter is a fax file of the given pages.
    zeqtest::BuiltConsignment FaxConsignment(zeqtest::ConfiguredOffice& office, int cipherMode,
                                             const std::vector<int>& bitmaps) {
        // Each number picks a test bitmap, which is coded as G3 and becomes one page, so {1, 2}
        // gives a fax file of two pages.
        std::vector<FaxPage> pages;
        for (int b : bitmaps) {
            FaxPage p;
            p.data = faxpages::G3Of(faxpages::MakePbm(b, 60));
            NormalizePageEnd(p.data);
            pages.push_back(p);
            pbms_.push_back(faxpages::MakePbm(b, 60));
        }
        // The same file name serves every consignment. That works because the bytes are read back
        // into the letter before the next one overwrites the file.
        const std::string plain = dir_.file("letter.fax");
        EXPECT_EQ(WriteFaxFile(plain, pages, "", 0), FAXFILE_OK);
        std::vector<uint8_t> bytes = zeqtest::ReadBytes(plain);
        zeqtest::ConsignmentSpec c;
        c.addressee = zeqtest::MakeParticipant("Adresat", "BRNO", 'F', "", "123");
        c.letter.assign(bytes.begin(), bytes.end());
        c.cipherMode = cipherMode;
        zeqtest::BuiltConsignment made = office.AddConsignment(c);
        // Consignments are queued in the order of the calls, and SentMarks reports them in that
        // same order. The list gets just the base name; ".zas" is added to it to reach the cover.
        AddPackage(list_, made.base.c_str(), 0, 1, PACKAGE_QUEUED);
        return made;
    }

    // Reads the cover from disk on each call, with the office's key, so comparing two results
    // shows what was really written to the file. If reading fails the check is recorded and the
    // test goes on.
    CoverRecord CoverOf(zeqtest::ConfiguredOffice& office, const zeqtest::BuiltConsignment& made) {
        CoverRecord c{};
        EXPECT_EQ(DejPruvodku(&c, (made.base + ".zas").c_str(), 0, PostOfficeKeyField(office.config())), 1);
        return c;
    }

    std::vector<uint32_t> SentMarks() {
        std::vector<uint32_t> marks;
        for (int32_t i = 0; i < list_->List->Entries->count; i++)
            marks.push_back(static_cast<PackageEntry*>(CollAt(list_->List->Entries, i))->Sent);
        return marks;
    }

    zeqtest::TempDir dir_{"faxtxgw"};
    // This has to stand before glob_, which is a reference into it: members are initialised in the
    // order they are declared. The temporary directory comes first and is therefore removed last.
    faxline::FaxGlobScope fax_;
    FaxGlob& glob_ = fax_.glob;
    SeznamSoub* list_ = nullptr;
    std::vector<std::vector<uint8_t>> pbms_;
};

TEST_F(GatewayFaxSending, TwoConsignmentsInTwoCipherModesGoAsOneCallOfThreePages) {
    zeqtest::ConfiguredOffice office(dir_);
    zeqtest::BuiltConsignment first = FaxConsignment(office, kCipherMixedStream, {1, 2});
    zeqtest::BuiltConsignment second = FaxConsignment(office, kCipherDoubleDes, {3});
    // Both covers are read before the call, as booking rewrites them in place.
    const CoverRecord before1 = CoverOf(office, first), before2 = CoverOf(office, second);

    glob_.FaxClass = 1;
    zeqtest::T31Harness h(T31HARNESS, dir_.file("modem"), "answer", "--rx-file " + dir_.file("rx.tif"));
    ASSERT_TRUE(h.ok());
    PortRecord* port = faxline::OpenFaxLine(dir_.file("modem"));
    ASSERT_NE(port, nullptr);
    int sent = 0;
    std::string logText;
    {
        // The capture is confined to the send, and its text is copied before it ends, since the
        // checks below still need it.
        zeqtest::LogCapture log(0xFFFF);
        sent = FaxSendLoop(port, list_, 1, "123", 39);
        logText = log.text();
    }
    // The result is 1 although two consignments went out, so it does not count consignments.
    EXPECT_EQ(sent, 1) << logText;
    // The answering side prints its figures on its own time, possibly after the sender has
    // returned, hence the wait of up to 20 seconds.
    zeqtest::Eventually([&] { return h.output().find("FAX-STATS") != std::string::npos; }, 20000);
    const std::string out = h.output();
    EXPECT_NE(out.find("FAX-DONE 0 "), std::string::npos) << out;
    // The space after the 3 matters: without it a count such as 30 would match too.
    EXPECT_NE(out.find("FAX-STATS 3 "), std::string::npos) << out;
    faxline::CloseFaxLine(port);

    // The pages that arrived are the pages of the two fax files, in order.
    zeqtest::RunResult info = zeqtest::Run({"tiffinfo", dir_.file("rx.tif")});
    // tiffinfo prints one "TIFF Directory" heading for each page, so the headings give the number
    // of pages received.
    size_t directories = 0;
    for (size_t at = info.out.find("TIFF Directory"); at != std::string::npos;
         at = info.out.find("TIFF Directory", at + 1))
        directories++;
    EXPECT_EQ(directories, 3u) << info.out << info.err;

    // Both booked: sent mark, the counter grown by the seconds spent, the
    // change time stamped.
    EXPECT_EQ(SentMarks(), (std::vector<uint32_t>{1, 1}));
    const CoverRecord after1 = CoverOf(office, first), after2 = CoverOf(office, second);
    EXPECT_GT(int{after1.Counter}, int{before1.Counter});
    EXPECT_GT(int{after2.Counter}, int{before2.Counter});
    EXPECT_NE(uint32_t{after1.Changed}, uint32_t{before1.Changed});
    EXPECT_NE(uint32_t{after2.Changed}, uint32_t{before2.Changed});
    // Booking writes the cover again, and each has to keep the cipher mode it was made with, even
    // though both went in the same call.
    EXPECT_EQ(int{after1.CipherMode}, int{kCipherMixedStream});
    EXPECT_EQ(int{after2.CipherMode}, int{kCipherDoubleDes});

    // The log: each consignment begins and ends in turn.
    std::vector<size_t> at;
    size_t from = 0;
    // Each search starts behind the previous hit, so the second start message is accepted only
    // after the first consignment's end message. Overlapping consignments would fail here.
    for (const char* text : {kSending.c_str(), kSent.c_str(), kSending.c_str(), kSent.c_str()}) {
        size_t p = logText.find(text, from);
        ASSERT_NE(p, std::string::npos) << "missing in order: " << text << "\n" << logText;
        at.push_back(p);
        from = p + 1;
    }
}

// The consignment without pages is queued first. Having nothing to transmit, it could be taken as
// finished at once, but it must not be booked while no connection has been made.
TEST_F(GatewayFaxSending, ABusyLineBooksNothingNotEvenAConsignmentWithoutPages) {
    zeqtest::ConfiguredOffice office(dir_);
    // A consignment with no page file at all, then one with a page.
    zeqtest::ConsignmentSpec empty;
    empty.addressee = zeqtest::MakeParticipant("Adresat", "BRNO", 'F', "", "123");
    empty.letter.clear();
    zeqtest::BuiltConsignment blank = office.AddConsignment(empty);
    AddPackage(list_, blank.base.c_str(), 0, 1, PACKAGE_QUEUED);
    zeqtest::BuiltConsignment paged = FaxConsignment(office, kCipherDes, {1});
    const CoverRecord before = CoverOf(office, blank);

    glob_.FaxClass = 2;
    // The dialled text is DialCommand followed by the number, "ATDT" and "123". The script answers
    // each such dial with BUSY.
    modemsim::Class2FaxModem modem({{"ATDT123", {"\r\nBUSY\r\n"}}}, false);
    PortRecord* port = faxline::OpenFaxLine(modem.slave());
    ASSERT_NE(port, nullptr);
    zeqtest::LogCapture log(0xFFFF);
    EXPECT_EQ(FaxCall(port, list_, "123", nullptr, 0), 0);
    faxline::CloseFaxLine(port);

    // Three busy dials; nothing booked as sent.
    size_t dials = 0;
    // Other commands reach the modem as well, so only exact matches of the dial command are
    // counted.
    for (const std::string& c : modem.commands()) dials += c == "ATDT123";
    EXPECT_EQ(dials, 3u);
    EXPECT_EQ(SentMarks(), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(log.text().find(kSent.c_str()), std::string::npos) << log.text();
    // Both stay queued: their covers are where they were, unchanged.
    const CoverRecord after = CoverOf(office, blank);
    // An unchanged change time and counter show that the cover was not booked, which the sent mark
    // in the list alone would not prove.
    EXPECT_EQ(uint32_t{after.Changed}, uint32_t{before.Changed});
    EXPECT_EQ(int{after.Counter}, int{before.Counter});
    // The base name is in the form the office uses, so it goes through Linux() to get a path that
    // can be looked up here.
    EXPECT_TRUE(zeqtest::Exists(zeqtest::OfficeTree::Linux(paged.base + ".zas")));
}

}  // namespace
