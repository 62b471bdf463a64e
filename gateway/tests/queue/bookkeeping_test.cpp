// Destination package lists and the outgoing bookkeeping: trimming to the
// transfer limit, cover bits under a lock another process holds, sent,
// failed and set-aside consignments, and the clearing of old ones across a
// month boundary.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "gateway/tests/queue/queue_fixture.h"
#include "store/archive/period_archive.h"
#include "tests/fixtures/lock_holder.h"

using namespace queuetest;

namespace {

class Bookkeeping : public QueueOffice {
protected:
    // A list of packages of the given sizes, each a consignment of the
    // output folder (its cover record last, as the loader adds them).
    SeznamSoub* ListOf(const std::vector<uint32_t>& sizes, std::vector<zeqtest::BuiltConsignment>& made,
                       uint16_t flags = 0) {
        SeznamSoub* list = nullptr;
        CreateSeznamSoub(&list);
        for (uint32_t size : sizes) {
            made.push_back(Add("BRNO", 'V', "", [&](CoverRecord& c) { c.Flags |= flags; }));
            AddPackage(list, made.back().base.c_str(), size, 1, PACKAGE_QUEUED);
        }
        return list;
    }
    int Notices() { return static_cast<int>(Files(office_->tree().Mailbox(0x1a), "*.zas").size()); }
};

TEST_F(Bookkeeping, TrimKeepsWhatFitsTheLimit) {
    std::vector<zeqtest::BuiltConsignment> made;
    SeznamSoub* list = ListOf({40000, 50000, 30000, 20000}, made);
    EXPECT_EQ(UpravSeznam(nullptr, list, 100000), 1);
    EXPECT_EQ(list->List->Entries->count, 2);
    EXPECT_EQ(UpravSeznam(nullptr, list, 0), 1);   // no limit
    EXPECT_EQ(list->List->Entries->count, 2);
    DestroySeznamSoub(&list);
    EXPECT_EQ(Notices(), 0);
}

TEST_F(Bookkeeping, FirstPackageTooLargeIsSetAsideWithNotice) {
    std::vector<zeqtest::BuiltConsignment> made;
    SeznamSoub* list = ListOf({150000, 1000}, made);
    GatewayQueue->Destinations->freeItem = FreeQueueDestination;
    CollAppend(GatewayQueue->Destinations, NewQueueDestination("BRNO", 'V'));
    GatewayQueue->Current = 0;
    EXPECT_EQ(UpravSeznam(GatewayQueue, list, 100000), 0);
    EXPECT_EQ(list->List->Entries->count, 1);
    EXPECT_EQ(GatewayQueue->Destinations->count, 0);
    EXPECT_TRUE(zeqtest::Exists(zeqtest::OfficeTree::Linux(office_->tree().setAside + Hex8(made[0].number) + ".zas")));
    EXPECT_FALSE(zeqtest::Exists(zeqtest::OfficeTree::Linux(made[0].base + ".zas")));
    EXPECT_EQ(Notices(), 1);
    DestroySeznamSoub(&list);
}

TEST_F(Bookkeeping, FirstPackageTooLargeButOnLineStays) {
    std::vector<zeqtest::BuiltConsignment> made;
    SeznamSoub* list = ListOf({150000}, made, COVER_ON_LINE);
    EXPECT_EQ(UpravSeznam(nullptr, list, 100000), 0);
    EXPECT_EQ(list->List->Entries->count, 1);
    EXPECT_TRUE(zeqtest::Exists(zeqtest::OfficeTree::Linux(made[0].base + ".zas")));
    EXPECT_EQ(Notices(), 0);
    DestroySeznamSoub(&list);
}

using PythonLockHolder = zeqtest::LockHolder;

TEST_F(Bookkeeping, CoverBitsUnderTheFileLock) {
    auto made = Add("BRNO", 'V');
    const std::string zas = made.base + ".zas";
    CoverRecord cover;
    {
        PythonLockHolder holder(zeqtest::OfficeTree::Linux(zas));
        ASSERT_TRUE(holder.locked());
        EXPECT_EQ(NastavBit(&cover, zas.c_str(), COVER_ON_LINE, 1, 0, 1, 0, Key()), 0);
        ASSERT_EQ(DejPruvodku(&cover, zas.c_str(), 0, Key()), 1);
        EXPECT_EQ(cover.Flags & COVER_ON_LINE, 0);
    }
    glob_.LineNumber = 7;
    ASSERT_EQ(NastavBit(&cover, zas.c_str(), COVER_ON_LINE, 1, 0, 1, 0, Key()), 1);
    ASSERT_EQ(DejPruvodku(&cover, zas.c_str(), 0, Key()), 1);
    EXPECT_EQ(cover.Flags & COVER_ON_LINE, COVER_ON_LINE);
    EXPECT_EQ(cover.Line, 7);
    EXPECT_EQ(cover.Flags & COVER_LETTER, COVER_LETTER);   // the other bits stay
    // Another line does not claim it a second time.
    glob_.LineNumber = 8;
    EXPECT_EQ(NastavBit(&cover, zas.c_str(), COVER_ON_LINE, 1, 0, 1, 0, Key()), 0);
    // Clearing stores line 0.
    ASSERT_EQ(NastavBit(&cover, zas.c_str(), COVER_ON_LINE, 0, 0, 1, 0, Key()), 1);
    ASSERT_EQ(DejPruvodku(&cover, zas.c_str(), 0, Key()), 1);
    EXPECT_EQ(cover.Flags & COVER_ON_LINE, 0);
    EXPECT_EQ(cover.Line, 0);
    EXPECT_EQ(NastavBit(&cover, (made.base + ".xyz").c_str(), COVER_ON_LINE, 1, 0, 1, 0, Key()), 0);
}

TEST_F(Bookkeeping, SentFailedAndSetAside) {
    glob_.PrackomCleanup = 0;
    glob_.PutOff = 3;
    std::vector<zeqtest::BuiltConsignment> made;
    SeznamSoub* list = ListOf({100, 200}, made);
    // Archive the first so that its send mark has an entry to find.
    CoverRecord archived = made[0].cover;
    ASSERT_EQ(ArchiveConsignment(&archived, made[0].base.c_str(), 0, 0), 0);
    ASSERT_EQ(WriteCoverFile(&archived, (made[0].base + ".zas").c_str(), Key()), 1);

    MarkPackagesOnLine(list);
    ASSERT_EQ(list->List->Entries->count, 2);
    CoverRecord c;
    ASSERT_EQ(DejPruvodku(&c, (made[1].base + ".zas").c_str(), 0, Key()), 1);
    EXPECT_EQ(c.Flags & COVER_ON_LINE, COVER_ON_LINE);
    EXPECT_EQ(c.Line, 1);

    static_cast<PackageEntry*>(CollAt(list->List->Entries, 0))->Sent = 1;
    SetClock(11, 0);
    MarkPackageSent(list, "420-5-7654321");
    // The sent one left the output folder and its archive entry is marked.
    EXPECT_TRUE(Files(office_->tree().outgoing, Hex8(made[0].number) + ".*").empty());
    // The failed one counts the attempt and its time.
    ASSERT_EQ(DejPruvodku(&c, (made[1].base + ".zas").c_str(), 0, Key()), 1);
    EXPECT_EQ(c.Attempts, 1);
    EXPECT_EQ(uint32_t{c.Changed}, NowDos());
    EXPECT_EQ(c.Flags & COVER_ON_LINE, 0);
    EXPECT_EQ(c.Line, 0);
    EXPECT_EQ(Notices(), 0);

    // Attempts 2 and 3: the third (PutOff) sets it aside with a notice.
    static_cast<PackageEntry*>(CollAt(list->List->Entries, 0))->Sent = 0;
    MarkPackageSent(list, "");
    ASSERT_EQ(DejPruvodku(&c, (made[1].base + ".zas").c_str(), 0, Key()), 1);
    EXPECT_EQ(c.Attempts, 2);
    MarkPackageSent(list, "");
    EXPECT_FALSE(zeqtest::Exists(zeqtest::OfficeTree::Linux(made[1].base + ".zas")));
    ASSERT_EQ(DejPruvodku(&c, (office_->tree().setAside + Hex8(made[1].number) + ".zas").c_str(), 0, Key()), 1);
    EXPECT_EQ(c.Attempts, 3);
    EXPECT_EQ(Notices(), 1);
    EXPECT_FALSE(Files(office_->tree().setAside, Hex8(made[1].number) + ".adr").empty());
    DestroySeznamSoub(&list);
}

TEST_F(Bookkeeping, SentIsKeptInWorkAreaWhenAsked) {
    glob_.PrackomCleanup = 5;
    std::vector<zeqtest::BuiltConsignment> made;
    SeznamSoub* list = ListOf({100}, made);
    MarkPackagesOnLine(list);
    static_cast<PackageEntry*>(CollAt(list->List->Entries, 0))->Sent = 1;
    MarkPackageSent(list, "12345");
    EXPECT_TRUE(Files(office_->tree().outgoing, Hex8(made[0].number) + ".*").empty());
    EXPECT_EQ(Files(office_->tree().work, "*.*"),
              (std::vector<std::string>{Hex8(made[0].number) + ".adr", Hex8(made[0].number) + ".zas"}));
    CoverRecord c;
    ASSERT_EQ(DejPruvodku(&c, (office_->tree().work + Hex8(made[0].number) + ".zas").c_str(), 0, Key()), 1);
    EXPECT_EQ(c.Flags & (COVER_ON_LINE | COVER_FORWARDED), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c.Adresat.TelefonniCislo + 1), c.Adresat.TelefonniCislo[0]), "12345");
    DestroySeznamSoub(&list);
}

// Ages are counted in calendar days of the files' dates: on 2 April, a
// consignment changed on 23 March (10 days) goes, one changed on 24 March
// (9 days) stays; only whole consignments go, and an emptied office folder
// below "vstupni\" goes with them.
TEST_F(Bookkeeping, PurgeAcrossMonthBoundary) {
    const std::string in = office_->tree().incoming + "brno";
    ASSERT_EQ(plat::MakeFolder(in), 0);
    auto touch = [&](const std::string& name, int month, int day, int hour) {
        std::string path = zeqtest::OfficeTree::Linux(in + "\\" + name);
        zeqtest::WriteText(path, "x");
        int64_t t = PragueTime(2024, month, day, hour, 0);
        plat::SetFileTimes(path, t, t);
    };
    touch("0000a001.zas", 3, 23, 23);
    touch("0000a001.dop", 3, 25, 1);    // a newer part goes with its consignment's cover
    touch("0000a002.zas", 3, 24, 0);
    touch("0000a002.adr", 3, 24, 1);
    clock_.SetNow(PragueTime(2024, 4, 2, 0, 30));
    PurgeOldConsignments(in.c_str(), 10, 1);
    auto left = Files(in + "\\");
    std::set<std::string> rest(left.begin(), left.end());
    EXPECT_EQ(rest, (std::set<std::string>{"0000a002.adr", "0000a002.zas"}));
    PurgeOldConsignments(in.c_str(), 0, 1);   // 0 days: nothing
    EXPECT_EQ(Files(in + "\\").size(), 2u);
    clock_.SetNow(PragueTime(2024, 4, 3, 0, 30));
    PurgeOldConsignments(in.c_str(), 10, 1);
    EXPECT_FALSE(zeqtest::Exists(zeqtest::OfficeTree::Linux(in)));
    // The work area is kept when emptied.
    const std::string work = office_->tree().work;
    std::string path = zeqtest::OfficeTree::Linux(work + "0000b001.zas");
    zeqtest::WriteText(path, "x");
    int64_t t = PragueTime(2024, 3, 1, 12, 0);
    plat::SetFileTimes(path, t, t);
    std::string w = work;
    w.pop_back();
    PurgeOldConsignments(w.c_str(), 10, 1);
    EXPECT_TRUE(Files(work).empty());
    EXPECT_TRUE(zeqtest::Exists(zeqtest::OfficeTree::Linux(work)));
}

// Two gateway processes (lines 1 and 2) read one output folder, each into
// its own list file, and claim, send and book what they chose, at the same
// time.  Every consignment is booked sent exactly once, no cover is torn,
// and what was not sent is still there, readable.
TEST_F(Bookkeeping, TwoProcessesShareOneOutputFolder) {
    Office("BRNO");
    Office("OSTRAVA");
    std::vector<uint32_t> numbers;
    for (int i = 0; i < 60; ++i)
        numbers.push_back(Add(i % 2 ? "BRNO" : "OSTRAVA", 'V', "", [&](CoverRecord& c) {
                              c.NotBefore = MinutesFromNow(-100);
                          }).number);
    const std::string report = dir_.file("booked");
    std::vector<pid_t> children;
    for (int line = 1; line <= 2; ++line) {
        pid_t pid = fork();
        if (pid == 0) {
            glob_.LineNumber = static_cast<uint8_t>(line);
            std::string work = dir_.dos() + "gzeqrm.~~" + std::to_string(line) + "\\";
            plat::MakeFolder(work);
            SetWorkFolder(work.c_str());
            std::string booked;
            for (int round = 0; round < 6; ++round) {
                char listName[32];
                QueueListName(listName, sizeof listName);
                ReadOutputQueue(GatewayQueue, listName);
                for (int guard = 0; guard < 10; ++guard) {
                    SeznamSoub* list = nullptr;
                    ConnectionSummary* summary = nullptr;
                    char name[kDestinationNameSize];
                    uint8_t r = ChooseNextCall(GatewayQueue, &list, name, &summary);
                    if (r == kCallNothingDue) break;
                    if (r == kCallNothingNow) continue;
                    MarkPackagesOnLine(list);
                    for (int32_t i = 0; i < list->List->Entries->count; ++i) {
                        auto* e = static_cast<PackageEntry*>(CollAt(list->List->Entries, i));
                        e->Sent = (e->Number + round) % 3 != 0;   // some fail
                        if (e->Sent) booked += std::to_string(e->Number) + "\n";
                    }
                    MarkPackageSent(list, "");
                    DestroySeznamSoub(&list);
                    std::free(summary);
                    RemoveDestination(GatewayQueue, GatewayQueue->Current);
                    GatewayQueue->Current = 0;
                }
                clock_.Advance(61u * 60u * 1000u);
            }
            int fd = open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (write(fd, booked.data(), booked.size()) != static_cast<ssize_t>(booked.size())) _exit(2);
            close(fd);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t p : children) {
        int status = 0;
        waitpid(p, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::multiset<uint32_t> sent;
    std::string all = zeqtest::ReadText(report);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        sent.insert(static_cast<uint32_t>(std::stoul(all.substr(pos, nl - pos))));
        pos = nl + 1;
    }
    EXPECT_GE(sent.size(), numbers.size() / 2);
    for (uint32_t n : numbers) {
        const std::string zas = office_->tree().outgoing + Hex8(n) + ".zas";
        const bool there = zeqtest::Exists(zeqtest::OfficeTree::Linux(zas));
        EXPECT_LE(sent.count(n), 1u) << Hex8(n) << " sent twice";
        EXPECT_EQ(there, sent.count(n) == 0) << Hex8(n);
        if (there) {
            CoverRecord c;
            EXPECT_EQ(DejPruvodku(&c, zas.c_str(), 0, Key()), 1) << Hex8(n);
            EXPECT_EQ(int{c.Flags} & COVER_ON_LINE, 0) << Hex8(n);
            EXPECT_EQ(uint32_t{c.Number}, n);
        }
    }
}

}  // namespace
