// Debian's efax as the fax program at the other end: two T.31 modem
// emulators wired by audio (the harness's "t31" peer), efax on the second
// one in class 1, our receiver or sender on the first.  One fax each way.
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gateway/fax/fax_file.h"
#include "gateway/fax/fax_receiver.h"
#include "gateway/fax/fax_sender.h"
#include "gateway/fax/fax_transport.h"
#include "gateway/line/line_io.h"
#include "gateway/main/fax_glob.h"
#include "gateway/modem/modem_command.h"
#include "gateway/tests/fax/fax_line.h"
#include "gateway/tests/fax/fax_pages.h"
#include "platform/clock.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/testfix.h"
#include "store/packages/package_list.h"
#include "tests/officebuilder/office_config_builder.h"
#include "tests/t31/t31_client.h"

namespace {

// efax started with an argument vector; its output goes to a file.
class Efax {
public:
    Efax(const std::vector<std::string>& args, const std::string& logFile) {
        pid_ = fork();
        if (pid_ == 0) {
            FILE* f = std::freopen(logFile.c_str(), "w", stderr);
            (void)f;
            dup2(2, 1);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    // Its exit status once it ended within ms, else -1 (and it is stopped).
    int Wait(int ms) {
        int status = 0;
        for (int waited = 0; waited < ms; waited += 50) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            plat::SleepMs(50);
        }
        return -1;
    }
    ~Efax() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
private:
    pid_t pid_ = -1;
};

class EfaxPeer : public ::testing::Test {
protected:
    void SetUp() override {
        std::snprintf(glob_.FaxID, sizeof glob_.FaxID, "%s", "ZEQ GW");
        std::snprintf(glob_.DialCommand, sizeof glob_.DialCommand, "%s", "ATDT");
        glob_.DialWait = 60;
        glob_.ReDialWait = 2;
        glob_.FaxClass = 1;
        pbm_ = faxpages::MakePbm(21, 80);
        zeqtest::WriteBytes(dir_.file("p.g3"), faxpages::G3Of(pbm_));
        faxpages::MakeTiff(dir_.file("send.tif"), {dir_.file("p.g3")});
        harness_ = std::make_unique<zeqtest::T31Harness>(T31HARNESS, dir_.file("gw"), "t31", "--link2 " + dir_.file("efax"));
        ASSERT_TRUE(harness_->ok());
        port_ = faxline::OpenFaxLine(dir_.file("gw"));
        ASSERT_NE(port_, nullptr);
    }
    void TearDown() override {
        faxline::CloseFaxLine(port_);
        harness_.reset();
    }

    zeqtest::TempDir dir_{"faxefax"};
    faxline::FaxGlobScope fax_;
    FaxGlob& glob_ = fax_.glob;
    std::vector<uint8_t> pbm_;
    std::unique_ptr<zeqtest::T31Harness> harness_;
    PortRecord* port_ = nullptr;
};

TEST_F(EfaxPeer, EfaxSendsAFaxThatWeReceive) {
    Efax efax({"efax", "-d", dir_.file("efax"), "-o1", "-l", "EFAX 1", "-t", "100", dir_.file("send.tif")},
              dir_.file("efax.log"));
    // Our line rings when efax dials.
    ASSERT_EQ(WaitForLineText(port_, "RING", 20000), 0) << zeqtest::ReadText(dir_.file("efax.log"));
    zeqtest::LogCapture log(LOG_FAX);
    int result = -1;
    {
        FaxReceiver rx(port_, 1, 0);
        std::snprintf(rx.currentFile, kFaxFileNameSize, "%s", dir_.file("in.fax").c_str());
        result = faxline::RunReceiver(rx, 120);
        rx.port = nullptr;
    }
    EXPECT_EQ(result, FAXRX_OVER) << log.text() << zeqtest::ReadText(dir_.file("efax.log"));
    EXPECT_EQ(efax.Wait(30000), 0) << zeqtest::ReadText(dir_.file("efax.log"));
    FaxFileHeader header{};
    std::vector<FaxPage> pages;
    ASSERT_EQ(ReadFaxFile(dir_.file("in.fax"), &header, &pages), FAXFILE_OK);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NE(header.stationId.str().find("EFAX 1"), std::string::npos) << header.stationId.str();
    // efax writes its own header line over the top of the page.
    EXPECT_TRUE(faxpages::ShowsSourceBelow(faxpages::DecodePage(pages[0].data), pbm_, 24));
}

TEST_F(EfaxPeer, WeSendAFaxThatEfaxReceives) {
    // A queued fax consignment of a post office, its letter the fax file.
    zeqtest::ConfiguredOffice office(dir_);
    std::vector<FaxPage> pages(1);
    pages[0].data = faxpages::G3Of(pbm_);
    NormalizePageEnd(pages[0].data);
    ASSERT_EQ(WriteFaxFile(dir_.file("out.fax"), pages, "", 0), FAXFILE_OK);
    std::vector<uint8_t> bytes = zeqtest::ReadBytes(dir_.file("out.fax"));
    zeqtest::ConsignmentSpec c;
    c.addressee = zeqtest::MakeParticipant("Efax", "FAX", 'F', "", "200");
    c.letter.assign(bytes.begin(), bytes.end());
    zeqtest::BuiltConsignment made = office.AddConsignment(c);
    SeznamSoub* list = NewSeznamSoub();
    AddPackage(list, made.base.c_str(), 0, 1, PACKAGE_QUEUED);
    zeqtest::LogCapture log(LOG_FAX);
    int result = -1;
    // The gateway's sender dials; efax answers the ringing line (ATA).
    std::thread sending([&] { result = FaxSendLoop(port_, list, 1, "200", 39); });
    plat::SleepMs(4000);
    Efax efax({"efax", "-d", dir_.file("efax"), "-o1", "-l", "EFAX 2", "-r", dir_.file("rx")}, dir_.file("efax.log"));
    sending.join();
    EXPECT_EQ(result, 1) << log.text() << zeqtest::ReadText(dir_.file("efax.log"));
    EXPECT_EQ(static_cast<PackageEntry*>(CollAt(list->List->Entries, 0))->Sent, 1u);
    FreeSeznamSoub(list);
    efax.Wait(20000);
    // efax's page file, turned into a bitmap by its own converter.
    zeqtest::RunResult r = zeqtest::Run({"efix", "-i", "fax", "-o", "pbm", dir_.file("rx.001")});
    ASSERT_EQ(r.status, 0) << r.err << zeqtest::ReadText(dir_.file("efax.log"));
    std::vector<uint8_t> got(r.out.begin(), r.out.end());
    EXPECT_TRUE(faxpages::ShowsSource(got, pbm_));
}

}  // namespace
