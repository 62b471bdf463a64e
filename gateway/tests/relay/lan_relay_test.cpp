/*
 * Relays consignments between two offices that live in one temporary folder, the branch PRAHA and
 * its mother BRNO, and checks what ends up on each side. MakeMother builds the second office and
 * stores its path in CestaKMater, which InitLpoList needs before a pass can find it. Pass then
 * reads PRAHA's output queue, builds that list and runs one relay pass. The tests judge the
 * outcome by the mother's mailboxes and output folder, by what is left in PRAHA's output folder
 * and by the log. The last test kills passes in child processes and checks that nothing is lost or
 * delivered twice.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <set>

#include "gateway/service/gateway_service.h"
#include "gateway/tests/relay/relay_fixture.h"

namespace {

using namespace relaytest;

// PRAHA is a branch of the mother office BRNO, whose folder it was given.
class LanRelay : public queuetest::QueueOffice {
protected:
    void EditOptions(zeqtest::OfficeConfigOptions& o) override {
        o.homeOffice = "BRNO";
        // A subfolder of its own leaves room for the mother's folder in the same dir_.
        o.tree.folder = "praha";
    }
    void SetUp() override {
        queuetest::QueueOffice::SetUp();
        // A fatal assertion in the base SetUp would only return from that function, so it has to
        // be checked before going on.
        if (HasFatalFailure()) return;
        ResetDeliveryServices();
        InstallEngineServices();
        // Replaces the telephone line of the base fixture; FaxGlobPtr already points at glob_, so
        // this takes effect at once.
        glob_.SubMode = SUB_MODE_SERVER;
        glob_.LineType = LINE_TYPE_LAN;
    }
    void TearDown() override {
        FreeLpoList();
        // This path is global. Left in place, it would lead the next test's InitLpoList to a
        // folder of this one.
        std::memset(CestaKMater, 0, sizeof CestaKMater);
        ResetDeliveryServices();
        mother_.reset();
        queuetest::QueueOffice::TearDown();
    }
    // The mother office; name is what its configuration calls it.
    void MakeMother(const std::string& name = "BRNO") {
        // Only the configured name follows the parameter; the destination files below stay under
        // "brno". MakeMother("OLOMOUC") therefore gives a mother whose configuration contradicts
        // the name PRAHA knows it by.
        mother_ = std::make_unique<zeqtest::ConfiguredOffice>(dir_, OfficeOptions(name, "brno", "KLIC0002"));
        WriteAccounts(*mother_);
        // Comes after the mother is built, so that PRAHA is the office installed last; Pass
        // expects the global configuration and home folder to be PRAHA's.
        Install(*office_);
        std::snprintf(CestaKMater, sizeof CestaKMater, "%s", mother_->home().c_str());
        // The mother is reached through the relay pass.
        zeqtest::DestinationFiles d;
        d.name = "brno";
        d.kind = 3;
        zeqtest::WriteDestinationFiles(office_->tree(), d);
    }
    // The subject is repeated in the letter, so a test can tell whether a delivered letter belongs
    // to its cover. User 0x3b becomes mailbox "0000003b".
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
        // The timer starts zeroed, and the pass must leave it running with 1 to 61 seconds to go.
        EXPECT_LE(RemainingSeconds(&t), 61);
        EXPECT_GT(RemainingSeconds(&t), 0);
        // A pass works in both offices, so it has to put the global configuration and home folder
        // back to PRAHA's before it returns.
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
    // Static, so that the lambda below can reach it without a capture. It outlives the test, hence
    // the clear before use.
    static std::vector<std::string> requests;
    requests.clear();
    // Stands in for the real service until ResetDeliveryServices in TearDown takes it out again.
    DeliveryServiceTable().ProcessMailboxRequest = [](PostOfficeConfig*, SeznamSoub*, CoverRecord request,
                                                      const char* coverPath, int, char*, uint32_t*, const uint8_t*, int,
                                                      int32_t*) {
        requests.push_back(LpStrToStatic(request.Adresat.JmenoPosty) + std::string(" ") + coverPath);
        return 0;
    };
    auto b = ForMother("vyber", 'S', 0x1a);
    Pass();
    ASSERT_EQ(requests.size(), 1u) << Log();
    // The service is handed the path of the cover in PRAHA's own output folder, not of a copy at
    // the mother.
    EXPECT_EQ(requests[0], "BRNO " + b.base + ".zas");
}

TEST_F(LanRelay, SourceWithAnotherNameIsNeverRelayed) {
    MakeMother("OLOMOUC");
    ForMother("pro brno");
    EXPECT_EQ(Pass(), 0);
    EXPECT_TRUE(Mail(*mother_, 0x3b).empty());
    // A refused consignment stays queued in PRAHA rather than being dropped or set aside.
    EXPECT_EQ(Outgoing().size(), 1u);
    EXPECT_NE(Log().find("OLOMOUC != BRNO"), std::string::npos) << Log();
    // And on the next pass again.
    log_.clear();
    clock_.SetNow(clock_.Now() + 120);
    EXPECT_EQ(Pass(), 0);
    // The log was emptied after the first pass, so this match proves that the second pass compared
    // the names again.
    EXPECT_NE(Log().find("OLOMOUC != BRNO"), std::string::npos) << Log();
}

TEST_F(LanRelay, MissingMotherFolderIsLoggedAndSkipped) {
    ForMother("pro brno");
    std::snprintf(CestaKMater, sizeof CestaKMater, "%s", (dir_.dos() + "nikde\\").c_str());
    // A missing folder does not make the list fail: InitLpoList logs it and still returns 1, and
    // the pass then relays nothing.
    EXPECT_EQ(InitLpoList(), 1);
    EXPECT_NE(Log().find("neexistuje."), std::string::npos);
    Timer t{};
    EXPECT_EQ(RunMeziServerPass(&t), 0);
    EXPECT_EQ(Outgoing().size(), 1u);
}

TEST_F(LanRelay, GinIsRefreshedOnlyWhenTheGouIsNewerOrOfAnotherSize) {
    MakeMother();
    // Each file is named after the office at the other end, so the mother's praha.gou is the
    // source of PRAHA's brno.gin.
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
    // The gou is filled with 1 and the gin with 2, so the bytes left in the gin show whether it
    // was copied. In "other size" both times are 1000000 and only the lengths, 1639 against 1000,
    // call for the copy.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zeqtest::WriteBytes(gou, c.gouBytes);
        // Set after the write, which would itself change the file time.
        plat::SetFileTimes(plat::ToDosPath(gou), c.gouTime, c.gouTime);
        zeqtest::WriteBytes(gin, c.ginBytes);
        plat::SetFileTimes(plat::ToDosPath(gin), c.ginTime, c.ginTime);
        EXPECT_EQ(RelayExchangeInfo(mother_->config(), office_->config(), summary, mother_->home().c_str()), 1);
        EXPECT_EQ(zeqtest::ReadBytes(gin), c.copied ? c.gouBytes : c.ginBytes);
    }
    std::free(summary);
}

}  // namespace

namespace {

using namespace relaytest;

class LanRelaySplit : public LanRelay {};

// Entries are eight characters each with no separator, and reading stops at the first short read.
// A file that cannot be opened gives an empty list. The first argument of OpenCipherFile goes with
// the key set: 0 here, 1 where the test writes its list.
std::vector<std::string> ReadPartList(const std::string& dosPath, const uint8_t* key, uint8_t mode) {
    CipherStateScope cipher;
    SetCipherKeySet0(key, 0);
    std::vector<std::string> out;
    CipherFileHandle h(OpenCipherFile(0, mode, dosPath.c_str(), O_RDONLY));
    char e[9] = {};
    while (h.get() >= 0 && ReadCipherFile(h.get(), e, 8) == 8) out.emplace_back(e, 8);
    return out;
}

TEST_F(LanRelaySplit, SplitConsignmentBeyondTheMotherGoesOnUnderNewNumbersTogether) {
    MakeMother();
    // OSTRAVA is reached through BRNO; BRNO calls it.
    zeqtest::DestinationFiles via;
    via.name = "ostrava";
    via.kind = 4;
    via.gin = false;
    via.transitOffice = "BRNO";
    zeqtest::WriteDestinationFiles(office_->tree(), via);
    zeqtest::DestinationFiles direct;
    direct.name = "ostrava";
    direct.phones = {"420-5-1234567"};
    direct.gid = true;
    zeqtest::WriteDestinationFiles(mother_->tree(), direct);

    std::vector<zeqtest::BuiltConsignment> parts;
    for (const char* subject : {"cast 1", "cast 2"}) {
        zeqtest::ConsignmentSpec s;
        s.sender = zeqtest::MakeParticipant("Jan", "PRAHA", 'V', "0000001a");
        s.addressee = zeqtest::MakeParticipant("Ota", "OSTRAVA", 'V', "0000004c");
        s.subject = subject;
        parts.push_back(office_->AddConsignment(s));
    }
    const uint8_t mode = parts[0].cover.CipherMode;
    {
        CipherStateScope cipher;
        SetCipherKeySet1(Key(), 0);
        CipherFileHandle h(OpenCipherFile(1, mode, (parts[0].base + ".spl").c_str(), kCipherOpenCreateTruncWrite));
        ASSERT_GE(h.get(), 0);
        // The group is kept under the first part's name and lists that part as well, so two parts
        // make 16 bytes.
        for (const auto& p : parts) WriteCipherFile(h.get(), Hex8(p.number).c_str(), 8);
    }
    // Numbers are drawn from the clock: the mother draws later ones.
    clock_.SetNow(clock_.Now() + 3600);
    Pass();
    EXPECT_TRUE(Outgoing().empty()) << Log();
    const std::string motherOut = mother_->tree().outgoing;
    auto there = zeqtest::ReadConsignments(*mother_, motherOut, 0);
    std::vector<std::string> numbers, subjects;
    for (const auto& r : there) {
        if (!r.coverRead || LpStrToStatic(r.cover.Adresat.JmenoPosty) != std::string("OSTRAVA")) continue;
        numbers.push_back(r.name);
        subjects.push_back(Subject(r.cover));
    }
    ASSERT_EQ(numbers.size(), 2u) << Log();
    // The order in which the folder is read is not part of the check, so both sides are sorted
    // before they are compared.
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"cast 1", "cast 2"}));
    for (const auto& n : numbers)
        for (const auto& p : parts) EXPECT_NE(n, Hex8(p.number)) << Log();
    // The part list travels with the new numbers.
    auto lists = zeqtest::FilesIn(motherOut, "*.spl");
    ASSERT_FALSE(lists.empty()) << Log();
    // Read with the mother's key, not with PRAHA's, under which the test wrote the first list.
    auto entries = ReadPartList(motherOut + lists[0], PostOfficeKeyField(mother_->config()), mode);
    std::sort(entries.begin(), entries.end());
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(entries, numbers);
    EXPECT_TRUE(TemporaryFiles(motherOut).empty());
}

// Each round adds five consignments, starts a pass in a child process and kills it after a random
// delay. With the first batch that makes 5 + 20 * 5 = 105 consignments, m1000 to m1104.
TEST_F(LanRelay, KilledPassesHandEachConsignmentOverOnce) {
    MakeMother();
    constexpr int kRounds = 20, kPerRound = 5;
    // A multiset, because a plain set would hide a consignment that arrived twice.
    std::multiset<std::string> expected;
    int made = 0;
    LogSink = [](const char*) {};
    auto addBatch = [&] {
        for (int i = 0; i < kPerRound; ++i) {
            std::string subject = "m" + std::to_string(1000 + made++);
            ForMother(subject);
            expected.insert(subject);
        }
    };
    // Checks nothing, unlike Pass, because it also runs in the child, whose failures would not
    // reach the parent's test result.
    auto pass = [&] {
        char listName[32];
        QueueListName(listName, sizeof listName);
        ReadOutputQueue(GatewayQueue, listName);
        InitLpoList();
        Timer t{};
        RunMeziServerPass(&t);
    };
    addBatch();
    auto t0 = std::chrono::steady_clock::now();
    // This undisturbed pass over one batch is timed to set the longest delay before a kill, so
    // kills fall at different stages of the work.
    pass();
    const int passMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    std::mt19937 random(1219);
    std::uniform_int_distribution<int> delay(0, passMs > 2 ? passMs : 2);
    int interrupted = 0;
    for (int round = 0; round < kRounds; ++round) {
        addBatch();
        // The child works on a copy of the memory, so only what it did to the files outlasts the
        // kill; the next pass has to start from those.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            pass();
            // Returning would carry the child on through the test and its TearDown, in folders the
            // parent is still using. _exit also skips the exit handlers and the flushing of copied
            // output buffers.
            _exit(0);
        }
        int ms = delay(random);
        struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
        // A child that has already finished keeps its process number until waitpid collects it, so
        // this cannot hit another process.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Consignments still in the output folder mean that the child was stopped before its pass
        // was through.
        if (!Outgoing().empty()) ++interrupted;
        // A start of the gateway clears the marks of its line.
        RepairCoverRecords(0, glob_.LineNumber);
    }
    // One pass without a kill hands over whatever the interrupted ones left behind.
    pass();
    EXPECT_TRUE(Outgoing().empty());
    std::multiset<std::string> arrived;
    for (const auto& r : Mail(*mother_, 0x3b)) {
        EXPECT_TRUE(r.coverRead) << r.name;
        // A cover delivered with a missing, partial or foreign letter fails here.
        EXPECT_EQ(r.letter, "Dopis " + Subject(r.cover) + "\r\n") << r.name;
        arrived.insert(Subject(r.cover));
    }
    // A subject missing from arrived was lost; one that is there twice was handed over again after
    // a kill.
    EXPECT_EQ(arrived, expected);
    // If nearly every child finished in time, the comparison above would say little about
    // interruption, so at least three of the 20 rounds must have been cut short. This depends on
    // the machine's timing.
    EXPECT_GT(interrupted, 2);
    std::fprintf(stderr, "pass %d ms, %d passes interrupted\n", passMs, interrupted);
}

}  // namespace
