#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <set>

#include "gateway/service/gateway_service.h"

#include "gateway/tests/relay/relay_fixture.h"
#include "platform/dos_path.h"
#include "tests/fixtures/lock_holder.h"

namespace {

using namespace relaytest;

// PRAHA (the fixture's office) and BRNO share the relay tree R:\ .
class RelayFolder : public queuetest::QueueOffice {
protected:
    void EditOptions(zeqtest::OfficeConfigOptions& o) override { o.tree.folder = "praha"; }
    void SetUp() override {
        queuetest::QueueOffice::SetUp();
        if (HasFatalFailure()) return;
        ResetDeliveryServices();
        InstallEngineServices();
        brno_ = std::make_unique<zeqtest::ConfiguredOffice>(dir_, OfficeOptions("BRNO", "brno", "KLIC0002"));
        WriteAccounts(*brno_);
        Install(*office_);
        relayRoot_ = dir_.path() + "/relay";
        ASSERT_EQ(plat::MakeFolder(plat::ToDosPath(relayRoot_)), 0);
        plat::SetDriveRoot('R', relayRoot_);
        SetRelayFolderKey("SDILENY-KLIC-016");
        std::snprintf(summary_.CallEntries, sizeof summary_.CallEntries, "%s", "R:\\");
        summary_.Kind = 3;
    }
    void TearDown() override {
        SetRelayFolderKey("");
        plat::SetDriveRoot('R', "");
        ResetDeliveryServices();
        Install(*office_);
        brno_.reset();
        queuetest::QueueOffice::TearDown();
    }
    zeqtest::BuiltConsignment From(zeqtest::ConfiguredOffice& office, const std::string& sender,
                                   const std::string& toOffice, const std::string& subject) {
        Install(office);
        zeqtest::ConsignmentSpec s;
        s.sender = zeqtest::MakeParticipant("Jan", sender, 'V', "0000001a");
        s.addressee = zeqtest::MakeParticipant("Eva", toOffice, 'L', "0000003b");
        s.subject = subject;
        s.letter = "Dopis " + subject + "\r\n";
        auto b = office.AddConsignment(s);
        Install(*office_);
        return b;
    }
    // One exchange of office with the destination; the queued consignments
    // of the office's output folder are handed over.
    int Exchange(zeqtest::ConfiguredOffice& office, const std::string& destination, bool queued = true) {
        Install(office);
        SeznamSoub* list = NewSeznamSoub();
        if (queued) {
            for (const auto& name : zeqtest::FilesIn(office.tree().outgoing, "*.zas"))
                AddPackage(list, (office.tree().outgoing + name.substr(0, name.size() - 4)).c_str(), 0, 1,
                           PACKAGE_QUEUED);
        }
        int r = SendMeziServer2(list, destination.c_str(), &summary_, 0);
        FreeSeznamSoub(list);
        Install(*office_);
        return r;
    }
    std::string Relay(const std::string& office) { return "R:\\" + office + "\\"; }
    std::vector<std::string> Subjects(const zeqtest::ConfiguredOffice& office, uint32_t id) {
        std::vector<std::string> out;
        for (const auto& r : Mail(office, id)) out.push_back(Subject(r.cover));
        std::sort(out.begin(), out.end());
        return out;
    }

    std::unique_ptr<zeqtest::ConfiguredOffice> brno_;
    std::string relayRoot_;
    ConnectionSummary summary_{};
};

TEST_F(RelayFolder, DroppedByOneOfficeDeliveredByTheOtherAndBookedSent) {
    From(*office_, "PRAHA", "BRNO", "pres slozku");
    EXPECT_EQ(Exchange(*office_, "BRNO"), 1) << Log();
    EXPECT_TRUE(zeqtest::FilesIn(office_->tree().outgoing, "*.zas").empty()) << Log();
    auto dropped = zeqtest::FilesIn(Relay("brno"));
    EXPECT_EQ(zeqtest::FilesIn(Relay("brno"), "*.zas").size(), 1u);
    EXPECT_EQ(zeqtest::FilesIn(Relay("brno"), "*.dop").size(), 1u);
    EXPECT_TRUE(TemporaryFiles(Relay("brno")).empty());
    // Enciphered with the relay key, not with the office's own.
    CoverRecord c;
    std::string zas;
    for (const auto& n : dropped)
        if (n.size() > 4 && n.substr(n.size() - 4) == ".zas") zas = Relay("brno") + n;
    ASSERT_FALSE(zas.empty());
    EXPECT_EQ(DejPruvodku(&c, zas.c_str(), 0, RelayFolderKey), 1);
    EXPECT_EQ(Subject(c), "pres slozku");
    EXPECT_EQ(c.Flags & COVER_ON_LINE, 0);

    EXPECT_EQ(Exchange(*brno_, "PRAHA", false), 1) << Log();
    EXPECT_EQ(Subjects(*brno_, 0x3b), std::vector<std::string>{"pres slozku"}) << Log();
    auto mail = Mail(*brno_, 0x3b);
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0].letter, "Dopis pres slozku\r\n");
    EXPECT_TRUE(zeqtest::FilesIn(Relay("brno"), "*.zas").empty());
    EXPECT_TRUE(zeqtest::FilesIn(Relay("brno"), "*.dop").empty());
}

TEST_F(RelayFolder, OwnIncomingFolderKeepsWhatIsNotForThisOffice) {
    // In PRAHA's own folder of the tree: one PRAHA sent for a third office,
    // one that came back addressed to the destination itself.
    ASSERT_EQ(plat::MakeFolder(Relay("praha")), 0);
    struct Case {
        const char* sender;
        const char* to;
    } cases[] = {{"PRAHA", "OSTRAVA"}, {"BRNO", "BRNO"}};
    for (const Case& k : cases) {
        auto b = From(*brno_, k.sender, k.to, std::string(k.sender) + "-" + k.to);
        // Re-enciphered as the relay tree holds it.
        CoverRecord cover = b.cover;
        CipherStateScope cipher;
        const std::string zas = Relay("praha") + Hex8(b.number) + ".zas";
        ASSERT_EQ(WriteCoverFile(&cover, zas.c_str(), RelayFolderKey), 1);
    }
    EXPECT_EQ(Exchange(*office_, "BRNO", false), 1);
    EXPECT_EQ(zeqtest::FilesIn(Relay("praha"), "*.zas").size(), 2u) << Log();
    EXPECT_NE(Log().find("Cesta ne sem OSTRAVA"), std::string::npos);
    EXPECT_NE(Log().find("Cesta ne sem BRNO"), std::string::npos);
    EXPECT_TRUE(Mail(*office_, 0x3b).empty());
}

TEST_F(RelayFolder, WhatWasHandedOverIsBookedAlsoWhenTheReceivingHalfStops) {
    // A split group in PRAHA's own folder whose part list another gateway
    // holds locked: the completeness check ends the exchange.
    ASSERT_EQ(plat::MakeFolder(Relay("praha")), 0);
    auto incoming = From(*brno_, "BRNO", "PRAHA", "skupina");
    CoverRecord cover = incoming.cover;
    const std::string base = Relay("praha") + Hex8(incoming.number);
    {
        CipherStateScope cipher;
        ASSERT_EQ(WriteCoverFile(&cover, (base + ".zas").c_str(), RelayFolderKey), 1);
        SetCipherKeySet1(RelayFolderKey, 0);
        CipherFileHandle h(OpenCipherFile(1, cover.CipherMode, (base + ".spl").c_str(), kCipherOpenCreateTruncWrite));
        ASSERT_GE(h.get(), 0);
        WriteCipherFile(h.get(), Hex8(incoming.number).c_str(), 8);
    }
    zeqtest::LockHolder holder(zeqtest::OfficeTree::Linux(base + ".spl"));
    ASSERT_TRUE(holder.locked());
    From(*office_, "PRAHA", "BRNO", "odchozi");
    EXPECT_EQ(Exchange(*office_, "BRNO"), 1);
    EXPECT_EQ(zeqtest::FilesIn(Relay("brno"), "*.zas").size(), 1u);
    EXPECT_TRUE(zeqtest::FilesIn(office_->tree().outgoing, "*.zas").empty()) << Log();
}

TEST_F(RelayFolder, NoRelayKeyNoExchange) {
    From(*office_, "PRAHA", "BRNO", "bez klice");
    SetRelayFolderKey("");
    EXPECT_EQ(Exchange(*office_, "BRNO"), 0);
    EXPECT_EQ(zeqtest::FilesIn(office_->tree().outgoing, "*.zas").size(), 1u);
    EXPECT_FALSE(zeqtest::Exists(relayRoot_ + "/brno"));
}

TEST_F(RelayFolder, RootWithoutDriveIsRefused) {
    From(*office_, "PRAHA", "BRNO", "bez disku");
    std::snprintf(summary_.CallEntries, sizeof summary_.CallEntries, "%s", "..\\relay\\");
    EXPECT_EQ(Exchange(*office_, "BRNO"), 1);
    EXPECT_NE(Log().find("neexistuje."), std::string::npos);
    EXPECT_EQ(zeqtest::FilesIn(office_->tree().outgoing, "*.zas").size(), 1u);
}

TEST_F(RelayFolder, TwoGatewaysOnOneTreeDeliverEachConsignmentOnce) {
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) From(*office_, "PRAHA", "BRNO", "c" + std::to_string(1000 + i));
    LogSink = [](const char*) {};   // 200 consignments: keep the test's log small
    ASSERT_EQ(Exchange(*office_, "BRNO"), 1);
    ASSERT_EQ(zeqtest::FilesIn(Relay("brno"), "*.zas").size(), static_cast<size_t>(kCount));

    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rounds = 0;
            while (!zeqtest::FilesIn(Relay("brno"), "*.zas").empty() && rounds++ < 50) Exchange(*brno_, "PRAHA", false);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto subjects = Subjects(*brno_, 0x3b);
    EXPECT_EQ(subjects.size(), static_cast<size_t>(kCount));
    EXPECT_EQ(std::set<std::string>(subjects.begin(), subjects.end()).size(), static_cast<size_t>(kCount));
    EXPECT_TRUE(zeqtest::FilesIn(Relay("brno"), "*.zas").empty());
}

// Runs one exchange of office in a child process and kills it after delay
// milliseconds (or lets it finish when it is quicker).
void ExchangeKilledAfter(const std::function<void()>& exchange, int delayMs) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        exchange();
        _exit(0);
    }
    struct timespec t {delayMs / 1000, (delayMs % 1000) * 1000000L};
    nanosleep(&t, nullptr);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
}

TEST_F(RelayFolder, KilledPassesLeaveNothingHalfWrittenAndDeliverEachOnce) {
    constexpr int kRounds = 20, kPerRound = 5;
    std::set<std::string> expected;
    int made = 0;
    auto addBatch = [&] {
        for (int i = 0; i < kPerRound; ++i) {
            std::string subject = "k" + std::to_string(1000 + made++);
            From(*office_, "PRAHA", "BRNO", subject);
            expected.insert(subject);
        }
    };
    LogSink = [](const char*) {};
    // Every file of the relay tree under its final name is whole: a cover
    // reads with the relay key and its letter is there before it.
    auto checkWhole = [&] {
        for (const auto& name : zeqtest::FilesIn(Relay("brno"))) {
            if (name.find(".~") != std::string::npos) continue;
            const std::string path = Relay("brno") + name;
            if (name.size() > 4 && name.substr(name.size() - 4) == ".zas") {
                CoverRecord c;
                ASSERT_EQ(DejPruvodku(&c, path.c_str(), 0, RelayFolderKey), 1) << name;
                ASSERT_TRUE(expected.count(Subject(c))) << name;
                const std::string dop = Relay("brno") + name.substr(0, name.size() - 4) + ".dop";
                ASSERT_TRUE(zeqtest::Exists(zeqtest::OfficeTree::Linux(dop))) << "cover before its letter: " << name;
                CipherStateScope cipher;
                SetCipherKeySet0(RelayFolderKey, 0);
                CipherFileHandle h(OpenCipherFile(0, c.CipherMode, dop.c_str(), O_RDONLY));
                char letter[64] = {};
                int32_t got = h.get() >= 0 ? ReadCipherFile(h.get(), letter, sizeof letter - 1) : -1;
                ASSERT_EQ(std::string(letter, got > 0 ? got : 0), "Dopis " + Subject(c) + "\r\n") << name;
            }
        }
    };
    // How long one batch takes both ways, to kill the passes inside it.
    addBatch();
    auto t0 = std::chrono::steady_clock::now();
    Exchange(*office_, "BRNO");
    Exchange(*brno_, "PRAHA", false);
    const int passMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    std::mt19937 random(20261219);
    std::uniform_int_distribution<int> delay(0, passMs > 4 ? passMs / 2 : 2);
    int interruptedSends = 0, interruptedReceives = 0;
    // On a loaded machine a pass can take much longer than the measured
    // one, so the kills may all fall after its end: more rounds then, until
    // a few did fall inside a pass.
    for (int round = 0;
         round < kRounds || (interruptedSends + interruptedReceives <= 2 && round < 4 * kRounds); ++round) {
        addBatch();
        // The sending office killed and started again (a start clears the
        // marks of its line).
        ExchangeKilledAfter([&] { Exchange(*office_, "BRNO"); }, delay(random));
        if (!zeqtest::FilesIn(office_->tree().outgoing, "*.zas").empty()) ++interruptedSends;
        checkWhole();
        if (HasFatalFailure()) return;
        RepairCoverRecords(0, glob_.LineNumber);
        // The receiving office killed and started again.
        ExchangeKilledAfter([&] { Exchange(*brno_, "PRAHA", false); }, delay(random));
        if (!zeqtest::FilesIn(Relay("brno"), "*.zas").empty()) ++interruptedReceives;
        checkWhole();
        if (HasFatalFailure()) return;
    }
    Exchange(*office_, "BRNO");
    EXPECT_TRUE(zeqtest::FilesIn(office_->tree().outgoing, "*.zas").empty());
    Exchange(*brno_, "PRAHA", false);
    EXPECT_TRUE(zeqtest::FilesIn(Relay("brno"), "*.zas").empty());
    auto subjects = Subjects(*brno_, 0x3b);
    EXPECT_EQ(std::multiset<std::string>(subjects.begin(), subjects.end()),
              std::multiset<std::string>(expected.begin(), expected.end()));
    // What the mailbox holds under final names is whole (a killed delivery
    // may leave its own temporary files, never a final name).
    for (const auto& r : Mail(*brno_, 0x3b)) {
        EXPECT_TRUE(r.coverRead) << r.name;
        EXPECT_EQ(r.letter, "Dopis " + Subject(r.cover) + "\r\n") << r.name;
    }
    // The kills did fall inside passes.
    EXPECT_GT(interruptedSends + interruptedReceives, 2);
    std::fprintf(stderr, "pass %d ms, interrupted: %d sends, %d receives\n", passMs, interruptedSends,
                 interruptedReceives);
}

}  // namespace
