// The output queue on a fixture office: covers of every kind, priority,
// retry count, on-line marks and a split group give the queue list file
// written out by hand below, and the choices at stepped clock times follow
// the ranking rules (class, calls, oldest package, waiting limits, retry and
// on-line postponements).
#include <cctype>
#include <fstream>

#include "gateway/tests/queue/queue_fixture.h"

using namespace queuetest;

namespace {

struct Expected {
    uint32_t number;
    uint8_t callable;
    std::string office, name;
};

std::vector<uint8_t> Bytes(const std::vector<Expected>& records) {
    std::vector<uint8_t> out;
    for (const Expected& r : records) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(r.number >> (8 * i)));
        out.push_back(r.callable);
        out.insert(out.end(), r.office.begin(), r.office.end());
        out.push_back(0);
        out.insert(out.end(), r.name.begin(), r.name.end());
        out.push_back(0);
    }
    return out;
}

class OutputQueueTest : public QueueOffice {};

TEST_F(OutputQueueTest, FixtureOfficeGivesListFileAndChoicesByTheClock) {
    Office("BRNO");
    Office("OSTRAVA");
    Office("ZLIN");
    Office("OLOMOUC");
    Office("PLZEN", 4, "BRNO");
    Office("LOOPA", 4, "LOOPB");
    Office("LOOPB", 4, "LOOPA");
    Office("NOCNI", 0, "", false);
    Office("TCPOFF", 6);

    auto notBefore = [&](int minutes) { return [=, this](CoverRecord& c) { c.NotBefore = MinutesFromNow(minutes); }; };
    auto c1 = Add("BRNO", 'V', "", notBefore(-30));
    auto c2 = Add("BRNO", 'V', "", [&](CoverRecord& c) {
        c.NotBefore = MinutesFromNow(-200);
        SetCoverPriority(1, &c);   // low
    });
    auto c3 = Add("OSTRAVA", 'P', "", [&](CoverRecord& c) {
        c.NotBefore = MinutesFromNow(-5);
        SetCoverPriority(2, &c);   // high
    });
    auto c4 = Add("PLZEN", 'V', "", notBefore(-45));
    auto c5 = Add("FAX", 'F', "420-2-5551234", notBefore(-60));
    auto c6 = Add("SMSBRANA", 'Q', "+420777111222", notBefore(-10));
    auto c7 = Add("NEKDE", 'X', "", notBefore(-10));
    auto c8 = Add("UNKNOWN", 'V', "", notBefore(-10));
    auto c9 = Add("BRNO", 'V', "", [&](CoverRecord& c) {
        c.NotBefore = MinutesFromNow(-3000);
        c.End = MinutesFromNow(-1440);
    });
    auto c10 = Add("BRNO", 'V', "", notBefore(120));
    auto c11 = Add("ZLIN", 'V', "", [&](CoverRecord& c) {
        c.NotBefore = MinutesFromNow(-30);
        c.Attempts = 1;
        c.Changed = MinutesFromNow(-10);
    });
    auto c12 = Add("OLOMOUC", 'V', "", [&](CoverRecord& c) {
        c.NotBefore = MinutesFromNow(-90);
        c.Flags |= COVER_ON_LINE;
        c.Line = 2;
    });
    auto c13 = Add("BRNO", 'V', "", notBefore(-20));
    auto c14 = Add("CASTI", 'D', "", notBefore(-20));   // a part of c13
    auto c15 = Add("LOOPA", 'V', "", notBefore(-10));
    auto c16 = Add("ZMODEM", 'Z', "@5557777", notBefore(-5));
    auto c17 = Add("BRNO", 'V', "", [&](CoverRecord& c) { c.Flags |= COVER_HELD; });
    auto c18 = Add("NOCNI", 'V', "", notBefore(-10));
    auto c19 = Add("TCPOFF", 'V', "", notBefore(-10));

    // The split group of c13: its own name and its part's.
    SetCipherKeySet1(Key(), 0);
    int32_t spl = OpenCipherFile(1, c13.cover.CipherMode, (c13.base + ".spl").c_str(), kCipherOpenCreateTruncWrite);
    ASSERT_GE(spl, 0);
    std::string names = Hex8(c13.number) + Hex8(c14.number);
    ASSERT_EQ(WriteCipherFile(spl, names.data(), static_cast<uint32_t>(names.size())), 16);
    ASSERT_EQ(CloseCipherFile(spl), 0);

    char listName[32];
    QueueListName(listName, sizeof listName);
    EXPECT_STREQ(listName, "gzeqdos.1");
    ASSERT_EQ(ReadOutputQueue(GatewayQueue, listName), 1);

    const std::vector<Expected> expected = {
        {c1.number, 1, "BRNO", "BRNO"},
        {c2.number, 1, "BRNO", "BRNO"},
        {c3.number, 1, "OSTRAVA", "OSTRAVA"},
        {c4.number, 1, "PLZEN", "BRNO"},            // forwarded to BRNO
        {c5.number, 1, "FAX", "95551234"},          // a number in this area, outside-line prefix 9
        {c6.number, 1, "SMSBRANA", "SMSBRANA"},
        {c7.number, 1, "NEKDE", "NEKDE"},           // X.400 without a gateway office: left out
        {c8.number, 1, "UNKNOWN", "UNKNOWN"},       // unknown office: set aside
        // c9 past its end: set aside, no record; c10 not yet due: no record
        {c11.number, 1, "ZLIN", "ZLIN"},
        {c12.number, 1, "OLOMOUC", "OLOMOUC"},
        {c13.number, 1, "BRNO", "BRNO"},
        {c14.number, 1, "CASTI", "CASTI"},          // kind D: left out
        {c15.number, 1, "LOOPA", "LOOPA"},          // forwarding loop: cut, left out
        {c16.number, 1, "ZMODEM", "5557777"},
        // c17 held back: not examined
        {c18.number, 1, "NOCNI", "NOCNI"},          // outside its send window
        {c19.number, 0, "TCPOFF", "TCPOFF"},        // TCP/IP office on a telephone line: founds nothing
    };
    EXPECT_EQ(zeqtest::Hex(zeqtest::ReadBytes(ListPath())), zeqtest::Hex(Bytes(expected)));
    EXPECT_NE(Log().find(" : 10/17"), std::string::npos) << Log();

    // c8 and c9 were set aside with a notice each to their sender.
    const auto setAside = Files(office_->tree().setAside, "*.zas");
    EXPECT_EQ(setAside, (std::vector<std::string>{Hex8(c8.number) + ".zas", Hex8(c9.number) + ".zas"}));
    EXPECT_EQ(Files(office_->tree().Mailbox(0x1a), "*.zas").size(), 2u);

    // Destinations in the order of their creation.
    std::vector<std::string> dests;
    for (int32_t i = 0; i < GatewayQueue->Destinations->count; ++i) {
        auto* d = static_cast<QueueDestination*>(CollAt(GatewayQueue->Destinations, i));
        dests.push_back(std::string(1, d->Type) + ":" + d->Name + ":" + std::to_string(d->Class) + ":" +
                        std::to_string(d->NormalCount) + "/" + std::to_string(d->LowCount) + "/" +
                        std::to_string(d->HighCount));
    }
    EXPECT_EQ(dests, (std::vector<std::string>{"V:BRNO:1:3/1/0", "V:OSTRAVA:2:0/0/1", "F:95551234:1:1/0/0",
                                               "Q:SMSBRANA:1:1/0/0", "V:ZLIN:1:1/0/0", "V:OLOMOUC:1:1/0/0",
                                               "Z:5557777:1:1/0/0"}));

    // Choices at stepped clock times; a call that was made succeeds and its
    // destination leaves the queue (as the main loop does).
    std::vector<std::string> table;
    std::vector<std::vector<std::string>> brnoPackages;
    for (int minute = 0; minute <= 70; minute += 10) {
        SetClock(10 + minute / 60, minute % 60);
        for (int guard = 0; guard < 20; ++guard) {
            SeznamSoub* list = nullptr;
            ConnectionSummary* summary = nullptr;
            char name[kDestinationNameSize] = "";
            uint8_t r = ChooseNextCall(GatewayQueue, &list, name, &summary);
            char hhmm[8];
            std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", 10 + minute / 60, minute % 60);
            if (r == kCallNothingDue) {
                table.push_back(std::string(hhmm) + " -");
                break;
            }
            if (r == kCallNothingNow) {
                table.push_back(std::string(hhmm) + " later " + name);
                continue;
            }
            table.push_back(std::string(hhmm) + " " + static_cast<char>(r) + " " + name);
            if (std::string(name) == "BRNO") brnoPackages = Packages(list);
            EXPECT_NE(list, nullptr);
            EXPECT_NE(summary, nullptr);
            DestroySeznamSoub(&list);
            std::free(summary);
            RemoveDestination(GatewayQueue, GatewayQueue->Current);
            GatewayQueue->Current = 0;
        }
    }
    EXPECT_EQ(table, (std::vector<std::string>{
                         "10:00 V OSTRAVA",        // high priority first
                         "10:00 later OLOMOUC",    // its package is on line 2: 1 + 60 minutes
                         "10:00 F 95551234",       // oldest normal package (10 min before BRNO's)
                         "10:00 V BRNO",           // 3 normal packages >= MinPocet 2
                         "10:00 Q SMSBRANA",       // ZLIN has 1 package, waited 30 of 60 minutes
                         "10:00 Z 5557777",
                         "10:00 -",
                         "10:10 -",
                         "10:20 -",
                         "10:30 later ZLIN",       // waited 60 minutes, but retried 9:50 + Postpone 60
                         "10:30 -",
                         "10:40 -",
                         "10:50 V ZLIN",
                         "10:50 -",
                         "11:00 -",                // OLOMOUC not before 11:01
                         "11:10 later OLOMOUC",    // still on line 2
                         "11:10 -",
                     }));
    // BRNO's packages in the order of the list file, the split part after
    // its consignment.
    ASSERT_EQ(brnoPackages.size(), 5u);
    EXPECT_EQ(brnoPackages[0].back(), Hex8(c1.number) + ".zas");
    EXPECT_EQ(brnoPackages[1].back(), Hex8(c2.number) + ".zas");
    EXPECT_EQ(brnoPackages[2].back(), Hex8(c4.number) + ".zas");
    EXPECT_EQ(brnoPackages[3].back(), Hex8(c13.number) + ".zas");
    EXPECT_EQ(brnoPackages[4], (std::vector<std::string>{Hex8(c14.number) + ".zas", Hex8(c14.number) + ".adr"}));
    (void)c10;
    (void)c17;
}

// A speed-up request lifts its destination above the others, even before
// its next call time; a forwarding chain A -> B is queued under B.
TEST_F(OutputQueueTest, SpeedUpAndForwarding) {
    Office("BRNO");
    Office("OSTRAVA");
    Office("PLZEN", 4, "BRNO");
    Add("PLZEN", 'V', "", [&](CoverRecord& c) { c.NotBefore = MinutesFromNow(-10); });
    Add("OSTRAVA", 'V', "", [&](CoverRecord& c) {
        c.NotBefore = MinutesFromNow(-10);
        SetCoverPriority(2, &c);
    });
    char listName[32];
    QueueListName(listName, sizeof listName);
    ASSERT_EQ(ReadOutputQueue(GatewayQueue, listName), 1);
    ASSERT_EQ(GatewayQueue->Destinations->count, 2);
    auto* brno = static_cast<QueueDestination*>(CollAt(GatewayQueue->Destinations, 0));
    EXPECT_STREQ(brno->Name, "BRNO");
    brno->NextCall = MinutesFromNow(60);
    MarkSpeedUpDestination(GatewayQueue, "BRNO", 'V');
    int32_t index = -1;
    char type = 0;
    ASSERT_EQ(DejZpravuSNejmensim(GatewayQueue, &index, &type), 1);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(type, 'V');
}

// Waiting limits: MinPocet 2 and WaitNormal 60 with one package 40 minutes
// old waits 20 more minutes; at 60 it may go.
TEST_F(OutputQueueTest, WaitingLimits) {
    QueueDestination* d = NewQueueDestination("BRNO", 'V');
    ASSERT_NE(d, nullptr);
    d->Class = DEST_CLASS_NORMAL;
    d->NormalCount = 1;
    d->MinPocet = 2;
    d->WaitNormal = 60;
    d->OldestNormal = MinutesFromNow(-40);
    int32_t wait = 0;
    EXPECT_EQ(Validateproprenos(d, &wait), 0);
    EXPECT_EQ(wait, 20);
    SetClock(10, 20);
    EXPECT_EQ(Validateproprenos(d, &wait), 1);
    SetClock(10, 0);
    d->NormalCount = 2;
    EXPECT_EQ(Validateproprenos(d, &wait), 1);
    d->OldestNormal = kNeverTime;
    d->NormalCount = 1;
    EXPECT_EQ(Validateproprenos(d, &wait), 0);
    FreeQueueDestination(d);
}

// Two lines of one office keep apart their list files and work folders.
TEST_F(OutputQueueTest, LinesKeepTheirOwnNames) {
    char a[32], b[32];
    glob_.LineNumber = 1;
    QueueListName(a, sizeof a);
    glob_.LineNumber = 2;
    QueueListName(b, sizeof b);
    EXPECT_STRNE(a, b);
    char saved[sizeof WorkFolderName];
    std::memcpy(saved, WorkFolderName, sizeof saved);
    ASSERT_EQ(SetLineWorkFolderName(2), 1);
    EXPECT_STREQ(WorkFolderName, "gzeqrm.~~2\\");
    ASSERT_EQ(SetLineWorkFolderName(0), 1);
    EXPECT_STREQ(WorkFolderName, "gzeqrm.~~~\\");
    std::memcpy(WorkFolderName, saved, sizeof saved);
    glob_.LineNumber = 1;
}

}  // namespace

// The package list of a destination, built from one listing of the output
// folder, holds the same packages, files (in the same order) and sizes as
// the search of the folder per consignment gives: extra files of every kind
// and case, a consignment whose number prefixes another file's name, and one
// of another destination.
TEST_F(OutputQueueTest, PackageListsAgreeWithTheFolderSearch) {
    Office("BRNO");
    Office("OSTRAVA");
    std::vector<zeqtest::BuiltConsignment> brno;
    for (int i = 0; i < 4; ++i) brno.push_back(Add("BRNO", 'V', "", [&](CoverRecord& c) { c.NotBefore = MinutesFromNow(-30 + i); }));
    auto other = Add("OSTRAVA", 'V', "", [&](CoverRecord& c) { c.NotBefore = MinutesFromNow(-20); });
    const std::string out = zeqtest::OfficeTree::Linux(office_->tree().outgoing);
    auto put = [&](const std::string& name, size_t size) {
        std::ofstream(out + "/" + name, std::ios::binary) << std::string(size, 'x');
    };
    const std::string n0 = Hex8(brno[0].number), n1 = Hex8(brno[1].number), n2 = Hex8(brno[2].number);
    put(n0 + ".lgo", 40);
    put(n0 + ".dop", 50);
    put(n0 + ".txt", 60);
    put(n0 + ".a.b", 70);
    put(n1 + ".XYZ", 80);
    std::string upper = n2;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    put(upper + ".DOP", 90);
    put(n2 + "0.txt", 100);   // another name that starts with the number
    put(n2, 110);             // the number without an extension
    put(Hex8(other.number) + ".dop", 120);

    char listName[32];
    QueueListName(listName, sizeof listName);
    ASSERT_EQ(ReadOutputQueue(GatewayQueue, listName), 1);
    SeznamSoub* list = NewSeznamSoub();
    uint32_t postpone = 0;
    ASSERT_EQ(NactiSeznamPodleCisla(listName, list, "BRNO", 0, 1, 1, 0, 'V', &postpone), 0);

    // The same packages through a search of the folder for each.
    SeznamSoub* searched = NewSeznamSoub();
    std::vector<uint32_t> sizes;
    const std::string folder = office_->tree().outgoing;
    for (const auto& b : brno) {
        const uint32_t size = PackageSize(b.cover.CipherMode, 0, folder.c_str(), Hex8(b.number).c_str());
        sizes.push_back(size);
        AddPackage(searched, (folder + Hex8(b.number)).c_str(), size, static_cast<uint8_t>(GetCoverPriority(&b.cover)),
                   PACKAGE_QUEUED);
    }
    const auto got = Packages(list);
    EXPECT_EQ(got, Packages(searched));
    ASSERT_EQ(got.size(), brno.size());
    EXPECT_GT(got[0].size(), 3u);
    for (size_t i = 0; i < brno.size(); ++i) {
        auto* e = static_cast<PackageEntry*>(CollAt(list->List->Entries, static_cast<int32_t>(i)));
        EXPECT_EQ(e->Size, sizes[i]) << i;
    }
    EXPECT_GT(sizes[0], sizes[3]);
    FreeSeznamSoub(list);
    FreeSeznamSoub(searched);
}
