#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/packages/package_list.h"
#include "store/util/log.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/testfix.h"

namespace {

class PackageListTest : public ::testing::Test {
protected:
    void SetUp() override {
        list = NewSeznamSoub();
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override {
        DestroySeznamSoub(&list);
        EXPECT_EQ(list, nullptr);
    }
    // A file in the temporary folder; returns its DOS path.
    std::string Touch(const std::string& name) {
        zeqtest::WriteText(dir.file(name), name);
        return dir.dos() + name;
    }
    std::vector<std::string> Walk() {
        std::vector<std::string> files;
        SeznamFirst(list);
        while (list->List->Current) {
            const char* f = SeznamCurrentFile(list);
            if (f) files.push_back(f);
            SeznamNextFile(list);
        }
        return files;
    }
    bool Logged(const std::string& text) {
        for (const std::string& l : logLines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    zeqtest::LogCapture capture{0xFFFF};
    std::vector<std::string>& logLines = capture.lines();
    zeqtest::TempDir dir{"zeq-pkg"};
    SeznamSoub* list = nullptr;
};

TEST_F(PackageListTest, NewListHasItsInitialFields) {
    EXPECT_EQ(list->Kind, 1u);
    EXPECT_STREQ(list->Path, "");
    EXPECT_EQ(list->OwnOfficeFlagged, 0u);
    ASSERT_NE(list->List, nullptr);
    EXPECT_EQ(list->List->Entries->count, 0);
    EXPECT_EQ(list->List->Entries->duplicates, 1);
    EXPECT_EQ(list->List->Entries->freeItem, &FreePackageItem);
    EXPECT_EQ(list->List->Entries->compare, &ComparePackageEntries);
    EXPECT_EQ(list->List->Current, nullptr);
    SeznamFirst(list);
    EXPECT_EQ(list->List->Current, nullptr);

    SeznamSoub* made = nullptr;
    EXPECT_EQ(CreateSeznamSoub(&made), made);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(FreeSeznamSoub(made), 0);
}

// One consignment with every kind of file a consignment folder holds: the
// letter, the attachment list, attachments, the address file, the cover, a
// confirmation, a pick-up log, a lock file, an upper-case and an unknown
// extension, and a folder that matches the mask.
TEST_F(PackageListTest, ConsignmentFilesComeInSendingOrder) {
    const std::string b = "0001a2b3";
    for (const char* ext : {".zas", ".pot", ".adr", ".lck", ".sou", ".001", ".dop", ".lgo", ".ABC", ".vyb",
                            ".xyz", ".$ab"})
        Touch(b + ext);
    Touch("0001a2b4.sou");   // another consignment's file
    ASSERT_EQ(mkdir(dir.file(b + ".dir").c_str(), 0755), 0);

    const std::string base = dir.dos() + b;
    AddPackage(list, base.c_str(), 1234, 2, 0x08);
    ASSERT_EQ(list->List->Entries->count, 1);
    PackageEntry* e = list->List->Current;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Number, 0x0001a2b3u);
    EXPECT_EQ(e->Size, 1234u);
    EXPECT_EQ(e->Priority, 2);
    EXPECT_EQ(e->Flags, 0x08);
    EXPECT_EQ(e->Sent, 0u);

    // .lgo and .dop first, then the rest in the directory search's (name)
    // order with lower-cased extensions, the cover last; .pot, .vyb, .lck and
    // the folder are never listed.
    std::vector<std::string> expected;
    for (const char* ext : {".lgo", ".dop", ".$ab", ".001", ".abc", ".adr", ".sou", ".xyz", ".zas"})
        expected.push_back(base + ext);
    EXPECT_EQ(Walk(), expected);
}

TEST_F(PackageListTest, ConsignmentWithoutFilesStaysAsEmptyPackage) {
    AddPackage(list, (dir.dos() + "0000beef").c_str(), 0, 1, 0);
    ASSERT_EQ(list->List->Entries->count, 1);
    EXPECT_EQ(list->List->Current->Number, 0xBEEFu);
    SeznamFirst(list);
    ASSERT_NE(list->List->Current, nullptr);
    EXPECT_EQ(SeznamCurrentFile(list), nullptr);   // the collection reports the bad index
    EXPECT_TRUE(Logged("Co Error"));
    EXPECT_TRUE(Logged("Addpth - No Add " + dir.dos() + "0000beef.zas"));
    EXPECT_EQ(SeznamNextFile(list), 0);
    EXPECT_EQ(list->List->Current, nullptr);
}

TEST_F(PackageListTest, AddEntryFileTakesOnlyExistingFiles) {
    PackageEntry* e = NewPackageEntry(1, 1, 0, 0, 0, 0);
    ASSERT_NE(e, nullptr);
    std::string a = Touch("a.txt"), b = Touch("b.txt"), c = Touch("c.txt");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    // atEnd on an empty entry lands at index 0; atEnd 0 puts a file in front.
    EXPECT_EQ(AddEntryFile(e, a.c_str(), 1), 1);
    EXPECT_EQ(AddEntryFile(e, b.c_str(), 1), 1);
    EXPECT_EQ(AddEntryFile(e, c.c_str(), 0), 1);
    EXPECT_EQ(AddEntryFile(e, (dir.dos() + "sub").c_str(), 1), 0);
    EXPECT_EQ(AddEntryFile(e, (dir.dos() + "none.txt").c_str(), 1), 0);
    EXPECT_TRUE(Logged("Addpth - No Add " + dir.dos() + "none.txt\n"));
    // A path longer than the 127 characters of the callers' fields is refused.
    std::string longName(140 - dir.dos().size(), 'x');
    zeqtest::WriteText(dir.file(longName), "x");
    EXPECT_EQ(AddEntryFile(e, (dir.dos() + longName).c_str(), 1), 0);
    ASSERT_EQ(e->Files->count, 3);
    EXPECT_STREQ(static_cast<const char*>(e->Files->items[0]), c.c_str());
    EXPECT_STREQ(static_cast<const char*>(e->Files->items[1]), a.c_str());
    EXPECT_STREQ(static_cast<const char*>(e->Files->items[2]), b.c_str());
    EXPECT_EQ(FreePackageEntry(e), nullptr);
}

TEST_F(PackageListTest, AddpthJoinsTheCurrentPackageOnlyWithEqualFlags) {
    std::string x = Touch("0000000a.zas"), y = Touch("0000000a.dop"), z = Touch("0000000b.zas");
    std::string w = Touch("0000000c.zas");
    Addpth(list, x.c_str(), 1, 10, 1, 0x08, 1);
    EXPECT_TRUE(Logged("Addpth - Insert " + x + " 1\n"));
    EXPECT_TRUE(Logged("In -> " + x + "\n"));
    Addpth(list, y.c_str(), 0, 0, 0, 0x08, 0);   // same flags: joins, in front
    Addpth(list, z.c_str(), 0, 20, 2, 0x09, 1);  // other flags: a package of its own
    Addpth(list, (dir.dos() + "0000000d.zas").c_str(), 1, 0, 0, 0, 1);  // missing: nothing
    Addpth(list, w.c_str(), 1, 30, 0, 0x09, 1);  // newEntry: always a new package
    ASSERT_EQ(list->List->Entries->count, 3);
    auto* p0 = static_cast<PackageEntry*>(list->List->Entries->items[0]);
    auto* p1 = static_cast<PackageEntry*>(list->List->Entries->items[1]);
    auto* p2 = static_cast<PackageEntry*>(list->List->Entries->items[2]);
    EXPECT_EQ(p0->Number, 0xAu);
    EXPECT_EQ(p0->Size, 10u);
    EXPECT_EQ(p0->Files->count, 2);
    EXPECT_EQ(p1->Number, 0xBu);
    EXPECT_EQ(p1->Flags, 0x09);
    EXPECT_EQ(p2->Number, 0xCu);
    EXPECT_EQ(list->List->Current, p2);
    EXPECT_EQ(Walk(), (std::vector<std::string>{y, x, z, w}));
}

TEST_F(PackageListTest, CursorStepsThroughPackagesAndEnds) {
    std::string a1 = Touch("00000001.dop"), a2 = Touch("00000001.zas"), b1 = Touch("00000002.zas");
    AddPackage(list, (dir.dos() + "00000001").c_str(), 0, 0, 0);
    AddPackage(list, (dir.dos() + "00000002").c_str(), 0, 0, 0);
    SeznamFirst(list);
    EXPECT_EQ(list->List->Index, 0);
    EXPECT_EQ(SeznamCurrentFile(list), a1);
    EXPECT_EQ(SeznamNextFile(list), 0);
    EXPECT_EQ(SeznamCurrentFile(list), a2);
    EXPECT_EQ(SeznamNextFile(list), 1);   // last file of a package that is not the last
    EXPECT_EQ(list->List->Index, 1);
    EXPECT_EQ(SeznamCurrentFile(list), b1);
    EXPECT_EQ(SeznamNextFile(list), 0);   // last file of the last package
    EXPECT_EQ(list->List->Current, nullptr);

    SeznamFirst(list);
    EXPECT_EQ(SeznamNextPackage(list), 1);
    EXPECT_EQ(list->List->Current->Number, 2u);
    EXPECT_EQ(SeznamNextPackage(list), 0);
    EXPECT_EQ(list->List->Current, nullptr);
}

// A walk that ran past the last package leaves the index past it; a package
// added then (and made current) is visited once when the walk goes on.
TEST_F(PackageListTest, PackageAddedAfterTheWalkEndedIsVisitedOnce) {
    std::string a = Touch("00000001.zas"), b = Touch("00000002.zas"), c = Touch("00000003.zas");
    AddPackage(list, (dir.dos() + "00000001").c_str(), 0, 0, 0);
    AddPackage(list, (dir.dos() + "00000002").c_str(), 0, 0, 0);
    for (int how = 0; how < 2; ++how) {
        SeznamFirst(list);
        int steps = 0;
        while (list->List->Current && steps++ < 10) how ? SeznamNextPackage(list) : SeznamNextFile(list);
        EXPECT_EQ(list->List->Index, 2) << how;
        EXPECT_EQ(list->List->Current, nullptr);
    }
    Addpth(list, c.c_str(), 1, 0, 0, 0, 1);
    std::vector<std::string> visited;
    while (list->List->Current) {
        const char* f = SeznamCurrentFile(list);
        if (f) visited.push_back(f);
        SeznamNextFile(list);
    }
    EXPECT_EQ(visited, std::vector<std::string>{c});
    EXPECT_EQ(list->List->Index, 3);
    EXPECT_EQ(Walk(), (std::vector<std::string>{a, b, c}));
}

// A list built from one listing of the folder equals the one AddPackage
// builds consignment by consignment: the same packages, files, order and
// log lines, over names of every kind (case variants, several dots, no
// extension, folders named like files, skipped extensions).
TEST_F(PackageListTest, OneListingOfTheFolderGivesTheSameList) {
    for (const char* name : {"00000001.zas", "00000001.lgo", "00000001.dop", "00000001.sou", "00000001.001",
                             "00000001.ABC", "00000001.pot", "00000001.lck", "00000001.VYB", "00000001",
                             "00000001.tar.gz", "00000001.tar", "00000002.ZAS", "00000002.Dop", "00000002.x",
                             "00000002.X", "0000000a.zas", "0000000A.LGO", "0000000b.zas.old", "0000000b.zas",
                             "00000003.txt", "000000010.zas", "00000001x.zas", "0000000c.ZaS"})
        Touch(name);
    ASSERT_EQ(mkdir(dir.file("00000002.dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("0000000c.lgo").c_str(), 0755), 0);
    const std::vector<std::string> bases = {"00000001", "00000002", "0000000a", "0000000A", "0000000b",
                                            "0000000c", "00000003", "00000009", "00000001.tar", "0000000?"};
    auto build = [&](bool listing) {
        SeznamSoub* l = NewSeznamSoub();
        PackageFolder folder;
        EXPECT_TRUE(folder.Read(dir.dos().c_str()));
        logLines.clear();
        for (const std::string& b : bases) {
            const std::string base = dir.dos() + b;
            if (listing)
                AddPackageFromFolder(l, folder, base.c_str(), 7, 1, 8);
            else
                AddPackage(l, base.c_str(), 7, 1, 8);
        }
        std::vector<std::string> out = logLines;
        for (int32_t i = 0; i < l->List->Entries->count; ++i) {
            auto* e = static_cast<PackageEntry*>(l->List->Entries->items[i]);
            out.push_back("package " + std::to_string(e->Number) + " " + std::to_string(e->Size));
            for (int32_t f = 0; f < e->Files->count; ++f) out.push_back(static_cast<const char*>(e->Files->items[f]));
        }
        DestroySeznamSoub(&l);
        return out;
    };
    const auto one = build(true), each = build(false);
    EXPECT_EQ(one, each);
    EXPECT_GT(each.size(), 30u);

    PackageFolder folder;
    ASSERT_TRUE(folder.Read(dir.dos().c_str()));
    EXPECT_EQ(folder.FileCount(), 24u);
    EXPECT_EQ(folder.FileName(0), "00000001");
    PackageFolder missing;
    EXPECT_FALSE(missing.Read((dir.dos() + "nic\\").c_str()));
    EXPECT_EQ(missing.FileCount(), 0u);
}

TEST_F(PackageListTest, FlagRules) {
    const struct {
        uint16_t old, bits, expected;
    } rows[] = {
        {0x0000, 0x0010, 0x0000},   // 0x10 only in the bits: stays clear
        {0x0010, 0x0008, 0x0008},   // 0x10 only in the old flags: cleared, 0x08 set
        {0x0010, 0x0010, 0x0010},   // in both: kept
        {0x0018, 0x0012, 0x001A},
        {0x0001, 0x0002, 0x0003},
        {0x8000, 0x0000, 0x8000},
        {0x0014, 0x0000, 0x0004},
    };
    EXPECT_EQ(SetPackageFlags(list, 0x08), 0);   // no current package
    std::string f = Touch("00000010.zas");
    for (const auto& r : rows) {
        Addpth(list, f.c_str(), 1, 0, 0, r.old, 1);
        EXPECT_EQ(PackageHasFlag8(list), (r.old & 0x08) ? 1 : 0);
        EXPECT_EQ(SetPackageFlags(list, r.bits), 1);
        EXPECT_EQ(list->List->Current->Flags, r.expected) << std::hex << r.old << " | " << r.bits;
        EXPECT_EQ(PackageHasFlag8(list), (r.expected & 0x08) ? 1 : 0);
    }
}

TEST_F(PackageListTest, MembershipIsExactAndLeavesTheCursorOnTheMatch) {
    std::string a = Touch("0000abcd.zas"), b = Touch("0000abce.dop"), c = Touch("0000abce.zas");
    AddPackage(list, (dir.dos() + "0000abcd").c_str(), 0, 0, 0);
    AddPackage(list, (dir.dos() + "0000abcf").c_str(), 0, 0, 0);   // empty package on the way
    AddPackage(list, (dir.dos() + "0000abce").c_str(), 0, 0, 0);
    EXPECT_EQ(JeJmenoVSeznamu(list, c.c_str()), 1);
    EXPECT_TRUE(Logged("JeJmenoVSeznamu " + c + "\n"));
    ASSERT_NE(list->List->Current, nullptr);
    EXPECT_EQ(list->List->Current->Number, 0xABCEu);
    EXPECT_EQ(SeznamCurrentFile(list), c);
    EXPECT_EQ(JeJmenoVSeznamu(list, (dir.dos() + "0000ABCD.zas").c_str()), 0);
    EXPECT_EQ(list->List->Current, nullptr);
    EXPECT_EQ(JeJmenoVSeznamu(list, (dir.dos() + "0000abcd.zas ").c_str()), 0);
    EXPECT_EQ(JeJmenoVSeznamu(list, a.c_str()), 1);
    EXPECT_EQ(JeJmenoVSeznamu(list, b.c_str()), 1);
}

// A long list (or a package of many files) grows its pointer array a
// logarithmic number of times, not once per package.
TEST_F(PackageListTest, ListsGrowByDoubling) {
    DebugMask = 0;
    std::string f = Touch("00000020.zas");
    const int n = 2000;
    int packageGrowths = 0;
    for (int i = 0; i < n; ++i) {
        int32_t before = list->List->Entries->capacity;
        Addpth(list, f.c_str(), 1, 0, 0, 0x08, 1);
        if (list->List->Entries->capacity != before) ++packageGrowths;
    }
    ASSERT_EQ(list->List->Entries->count, n);
    EXPECT_LE(packageGrowths, 12);
    EXPECT_LT(list->List->Entries->capacity, 2 * n);

    PackageEntry* e = NewPackageEntry(3, 1, 0, 0, 0, 0);
    ASSERT_NE(e, nullptr);
    int fileGrowths = 0;
    for (int i = 0; i < n; ++i) {
        int32_t before = e->Files->capacity;
        ASSERT_EQ(AddEntryFile(e, f.c_str(), 1), 1);
        if (e->Files->capacity != before) ++fileGrowths;
    }
    EXPECT_LE(fileGrowths, 12);
    FreePackageEntry(e);
    EXPECT_EQ(static_cast<int>(Walk().size()), n);
}

TEST_F(PackageListTest, CompareSlotOrdersByPriorityThenNumber) {
    PackageEntry* hi = NewPackageEntry(1, 1, 0, 5, 2, 0);
    PackageEntry* lo = NewPackageEntry(1, 1, 0, 1, 0, 0);
    PackageEntry* neg = NewPackageEntry(1, 1, 0, 0x80000000u, 0, 0);
    EXPECT_LT(ComparePackageEntries(hi, lo), 0);
    EXPECT_GT(ComparePackageEntries(lo, hi), 0);
    EXPECT_LT(ComparePackageEntries(neg, lo), 0);   // numbers compare as signed values
    EXPECT_EQ(ComparePackageEntries(lo, lo), 0);
    FreePackageEntry(hi);
    FreePackageEntry(lo);
    FreePackageEntry(neg);
}

}  // namespace

namespace {

// The package cursor is 16 bits wide: a list longer than it can count ends
// its walk at the last package the cursor reaches instead of starting over.
TEST(PackageListLimits, WalkOfMorePackagesThanTheCursorCountsEnds) {
    SeznamSoub* list = NewSeznamSoub();
    ASSERT_NE(list, nullptr);
    const int packages = 0x10000 + 3;
    list->List->Entries->growStep = packages;   // one growth instead of one per package
    for (int i = 0; i < packages; ++i) {
        PackageEntry* e = NewPackageEntry(1, 1, 0, static_cast<uint32_t>(i), 0, 0);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(CollAppend(list->List->Entries, e), 0);
    }
    int walked = 0;
    SeznamFirst(list);
    while (list->List->Current && walked <= packages) {
        ++walked;
        SeznamNextFile(list);
    }
    EXPECT_EQ(walked, 0x10000);
    SeznamFirst(list);
    for (int i = 0; i < 0xFFFF; ++i) ASSERT_EQ(SeznamNextPackage(list), 1);
    EXPECT_EQ(list->List->Current->Number, 0xFFFFu);
    EXPECT_EQ(SeznamNextPackage(list), 0);
    EXPECT_EQ(list->List->Current, nullptr);
    DestroySeznamSoub(&list);
}

}  // namespace
