#include "gateway/tests/relay/relay_fixture.h"

namespace {

using namespace relaytest;

// PRAHA is a branch of the mother office BRNO, whose folder it was given.
class LanRelay : public queuetest::QueueOffice {
protected:
    void EditOptions(zeqtest::OfficeConfigOptions& o) override {
        o.homeOffice = "BRNO";
        o.tree.folder = "praha";
    }
    void SetUp() override {
        queuetest::QueueOffice::SetUp();
        if (HasFatalFailure()) return;
        ResetDeliveryServices();
        InstallEngineServices();
        glob_.SubMode = SUB_MODE_SERVER;
        glob_.LineType = LINE_TYPE_LAN;
    }
    void TearDown() override {
        FreeLpoList();
        std::memset(CestaKMater, 0, sizeof CestaKMater);
        ResetDeliveryServices();
        mother_.reset();
        queuetest::QueueOffice::TearDown();
    }
    // The mother office; name is what its configuration calls it.
    void MakeMother(const std::string& name = "BRNO") {
        mother_ = std::make_unique<zeqtest::ConfiguredOffice>(dir_, OfficeOptions(name, "brno", "KLIC0002"));
        WriteAccounts(*mother_);
        Install(*office_);
        std::snprintf(CestaKMater, sizeof CestaKMater, "%s", mother_->home().c_str());
        // The mother is reached through the relay pass.
        zeqtest::DestinationFiles d;
        d.name = "brno";
        d.kind = 3;
        zeqtest::WriteDestinationFiles(office_->tree(), d);
    }
    zeqtest::BuiltConsignment ForMother(const std::string& subject, char kind = 'L', uint32_t user = 0x3b) {
        zeqtest::ConsignmentSpec s;
        s.sender = zeqtest::MakeParticipant("Jan", "PRAHA", 'V', "0000001a");
        s.addressee = zeqtest::MakeParticipant("Eva", "BRNO", kind, Hex8(user));
        s.subject = subject;
        s.letter = "Dopis " + subject + "\r\n";
        return office_->AddConsignment(s);
    }
    int Pass() {
        char listName[32];
        QueueListName(listName, sizeof listName);
        EXPECT_EQ(ReadOutputQueue(GatewayQueue, listName), 1);
        EXPECT_EQ(InitLpoList(), 1);
        Timer t{};
        int relayed = RunMeziServerPass(&t);
        EXPECT_LE(RemainingSeconds(&t), 61);
        EXPECT_GT(RemainingSeconds(&t), 0);
        EXPECT_EQ(PostOfficeCfg, office_->config());
        EXPECT_EQ(std::string(GetHomeDir()), office_->home());
        return relayed;
    }
    std::vector<std::string> Outgoing() { return zeqtest::FilesIn(office_->tree().outgoing, "*.zas"); }

    std::unique_ptr<zeqtest::ConfiguredOffice> mother_;
};

TEST_F(LanRelay, ConsignmentForTheMotherIsDeliveredThereAndBookedSent) {
    MakeMother();
    ForMother("pro brno");
    EXPECT_EQ(Pass(), 1);
    auto mail = Mail(*mother_, 0x3b);
    ASSERT_EQ(mail.size(), 1u) << Log();
    EXPECT_EQ(Subject(mail[0].cover), "pro brno");
    EXPECT_EQ(mail[0].letter, "Dopis pro brno\r\n");
    EXPECT_TRUE(Outgoing().empty()) << Log();
    // The mother's connection record was published to this office.
    EXPECT_TRUE(zeqtest::Exists(zeqtest::OfficeTree::Linux(office_->tree().gate + "brno.gin")));
}

TEST_F(LanRelay, MailboxRequestGoesToTheMothersMailboxService) {
    MakeMother();
    static std::vector<std::string> requests;
    requests.clear();
    DeliveryServiceTable().ProcessMailboxRequest = [](PostOfficeConfig*, SeznamSoub*, CoverRecord request,
                                                      const char* coverPath, int, char*, uint32_t*, const uint8_t*, int,
                                                      int32_t*) {
        requests.push_back(LpStrToStatic(request.Adresat.JmenoPosty) + std::string(" ") + coverPath);
        return 0;
    };
    auto b = ForMother("vyber", 'S', 0x1a);
    Pass();
    ASSERT_EQ(requests.size(), 1u) << Log();
    EXPECT_EQ(requests[0], "BRNO " + b.base + ".zas");
}

TEST_F(LanRelay, SourceWithAnotherNameIsNeverRelayed) {
    MakeMother("OLOMOUC");
    ForMother("pro brno");
    EXPECT_EQ(Pass(), 0);
    EXPECT_TRUE(Mail(*mother_, 0x3b).empty());
    EXPECT_EQ(Outgoing().size(), 1u);
    EXPECT_NE(Log().find("OLOMOUC != BRNO"), std::string::npos) << Log();
    // And on the next pass again.
    log_.clear();
    clock_.SetNow(clock_.Now() + 120);
    EXPECT_EQ(Pass(), 0);
    EXPECT_NE(Log().find("OLOMOUC != BRNO"), std::string::npos) << Log();
}

TEST_F(LanRelay, MissingMotherFolderIsLoggedAndSkipped) {
    ForMother("pro brno");
    std::snprintf(CestaKMater, sizeof CestaKMater, "%s", (dir_.dos() + "nikde\\").c_str());
    EXPECT_EQ(InitLpoList(), 1);
    EXPECT_NE(Log().find("neexistuje."), std::string::npos);
    Timer t{};
    EXPECT_EQ(RunMeziServerPass(&t), 0);
    EXPECT_EQ(Outgoing().size(), 1u);
}

TEST_F(LanRelay, GinIsRefreshedOnlyWhenTheGouIsNewerOrOfAnotherSize) {
    MakeMother();
    const std::string gou = zeqtest::OfficeTree::Linux(mother_->tree().gate + "praha.gou");
    const std::string gin = zeqtest::OfficeTree::Linux(office_->tree().gate + "brno.gin");
    ConnectionSummary* summary = BuildConnectionSummary("BRNO", 0);
    ASSERT_NE(summary, nullptr);
    struct Case {
        const char* name;
        std::vector<uint8_t> gouBytes;
        int64_t gouTime;
        std::vector<uint8_t> ginBytes;
        int64_t ginTime;
        bool copied;
    } cases[] = {
        {"newer", std::vector<uint8_t>(1639, 1), 2000000, std::vector<uint8_t>(1639, 2), 1000000, true},
        {"same age and size", std::vector<uint8_t>(1639, 1), 1000000, std::vector<uint8_t>(1639, 2), 1000000, false},
        {"older", std::vector<uint8_t>(1639, 1), 1000000, std::vector<uint8_t>(1639, 2), 2000000, false},
        {"other size", std::vector<uint8_t>(1639, 1), 1000000, std::vector<uint8_t>(1000, 2), 1000000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zeqtest::WriteBytes(gou, c.gouBytes);
        plat::SetFileTimes(plat::ToDosPath(gou), c.gouTime, c.gouTime);
        zeqtest::WriteBytes(gin, c.ginBytes);
        plat::SetFileTimes(plat::ToDosPath(gin), c.ginTime, c.ginTime);
        EXPECT_EQ(RelayExchangeInfo(mother_->config(), office_->config(), summary, mother_->home().c_str()), 1);
        EXPECT_EQ(zeqtest::ReadBytes(gin), c.copied ? c.gouBytes : c.ginBytes);
    }
    std::free(summary);
}

}  // namespace
