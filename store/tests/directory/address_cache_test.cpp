// Address caches written by the independent writer (tests/python/directory_writer.py):
// look-ups of the three kinds, damaged files, and the one-entry copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "store/directory/address_cache.h"
#include "store/util/file_util.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/office_config_builder.h"
#include "tests/officebuilder/office_directory_builder.h"

namespace {

using zeqtest::CacheEntrySpec;

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

std::string ShortAt(const uint8_t* record, size_t offset) {
    return std::string(reinterpret_cast<const char*>(record + offset + 1), record[offset]);
}

class AddressCacheTest : public ::testing::Test {
protected:
    void Write(const zeqtest::OfficeDirectory& d) { zeqtest::WriteOfficeDirectory(office.tree(), d); }
    std::string Home(const std::string& name) const { return office.tree().postOffice + name; }
    std::string HomeLinux(const std::string& name) const { return zeqtest::OfficeTree::Linux(Home(name)); }

    zeqtest::OfficeDirectory Standard() {
        zeqtest::OfficeDirectory d;
        d.x400 = std::vector<CacheEntrySpec>{{"0000001A", "C=CZ;A=SPT;P=FIRMA;S=NOVAK", 0x41},
                                             {"0000002B", "C=CZ;A=SPT;P=FIRMA;S=DVORAK", 0x42}};
        d.mhs = std::vector<CacheEntrySpec>{{"0000001A", "  NOVAK@FIRMA\t", 0x51},
                                            {"0000002B", "DVORAK@FIRMA", 0x52},
                                            {"0000003C", " \t ", 0x53}};
        d.internet = std::vector<CacheEntrySpec>{{"0000001A", " jan.novak@firma.cz ", 0x61},
                                                 {"0000002B", "petr@firma.cz", 0x62},
                                                 {"0000003C", "", 0x63}};
        return d;
    }

    zeqtest::TempDir dir{"zeq-cache"};
    zeqtest::ConfiguredOffice office{dir};
};

TEST_F(AddressCacheTest, LookupsFindTheRecordAtItsOffset) {
    Write(Standard());
    uint8_t* raw = nullptr;
    ASSERT_EQ(LookupX400Cache("0000002B", &raw), 0);
    Buffer x400(raw);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 27), "C=CZ;A=SPT;P=FIRMA;S=DVORAK");
    EXPECT_EQ(raw[kX400CacheRecordSize - 1], 0x42);

    ASSERT_EQ(LookupMhsCache("0000001A", &raw), 0);
    Buffer mhs(raw);
    EXPECT_EQ(ShortAt(raw, 0), "  NOVAK@FIRMA\t");   // handed on as stored
    EXPECT_EQ(raw[kAddressCacheRecordSize - 1], 0x51);

    ASSERT_EQ(LookupInternetCache("0000002B", &raw), 0);
    Buffer inet(raw);
    EXPECT_EQ(ShortAt(raw, 9), "petr@firma.cz");
    EXPECT_EQ(raw[0], 0x62);
    EXPECT_EQ(raw[kAddressCacheRecordSize - 1], 0x62);
}

TEST_F(AddressCacheTest, TypedRecordsNameTheirFields) {
    Write(Standard());
    AddressCacheRecord* mhs = nullptr;
    ASSERT_EQ(LookupMhsCache("0000001A", &mhs), 0);
    Buffer ownedMhs(reinterpret_cast<uint8_t*>(mhs));
    EXPECT_EQ(ShortAt(CacheNameField(*mhs, CACHE_MHS), 0), "  NOVAK@FIRMA\t");
    AddressCacheRecord* inet = nullptr;
    ASSERT_EQ(LookupInternetCache("0000002B", &inet), 0);
    Buffer ownedInet(reinterpret_cast<uint8_t*>(inet));
    EXPECT_EQ(ShortAt(inet->Internet.Name, 0), "petr@firma.cz");
    EXPECT_EQ(CacheNameField(*inet, CACHE_INTERNET), inet->Internet.Name);
    X400CacheRecord* x400 = nullptr;
    ASSERT_EQ(LookupX400Cache("0000002B", &x400), 0);
    Buffer ownedX400(reinterpret_cast<uint8_t*>(x400));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(x400->Bytes), 27), "C=CZ;A=SPT;P=FIRMA;S=DVORAK");
    EXPECT_EQ(x400->Bytes[sizeof x400->Bytes - 1], 0x42);
}

TEST_F(AddressCacheTest, LookupResults) {
    zeqtest::OfficeDirectory d = Standard();
    d.mhs->push_back({"0000004D", "X", 0, 9});       // a key length beyond the key field
    Write(d);
    const struct {
        const char* id;
        int kind;   // 0 MHS, 1 Internet, 2 X.400
        int expected;
    } rows[] = {
        {"0000001A", 2, 0},  {"0000001A", 0, 0},  {"0000001A", 1, 0},
        {"0000001a", 0, 2},  // exact comparison: case counts
        {"0000001A0", 1, 2}, // longer than the key never matches
        {"0000001", 2, 2},   {"", 1, 2},          {"0000009F", 0, 2},
        {"0000004D", 0, 2},
    };
    for (const auto& r : rows) {
        uint8_t* raw = reinterpret_cast<uint8_t*>(1);
        int got = r.kind == 2 ? LookupX400Cache(r.id, &raw) : LookupAddressCache(r.id, &raw, r.kind);
        Buffer owned(raw);
        EXPECT_EQ(got, r.expected) << r.id << " kind " << r.kind;
        EXPECT_EQ(raw != nullptr, r.expected == 0) << r.id;
    }
}

TEST_F(AddressCacheTest, MissingAndDamagedFiles) {
    uint8_t* raw = nullptr;
    // Nothing there: every kind reports missing files.
    EXPECT_EQ(LookupX400Cache("0000001A", &raw), 1);
    EXPECT_EQ(LookupMhsCache("0000001A", &raw), 1);
    EXPECT_EQ(LookupInternetCache("0000001A", &raw), 1);

    // X.400 without its data file: 1 only when the id is in the index.
    Write(Standard());
    plat::RemoveFile(Home("mzeq.x4a"));
    plat::RemoveFile(Home("mzeq.xma"));
    EXPECT_EQ(LookupX400Cache("0000001A", &raw), 1);
    EXPECT_EQ(LookupX400Cache("0000009F", &raw), 2);
    EXPECT_EQ(LookupMhsCache("0000009F", &raw), 1);

    // An empty cache of exactly 28 bytes.
    zeqtest::OfficeDirectory empty;
    empty.internet = std::vector<CacheEntrySpec>{};
    Write(empty);
    EXPECT_EQ(zeqtest::ReadBytes(HomeLinux("mzeq.xii")).size(), 28u);
    EXPECT_EQ(LookupInternetCache("0000001A", &raw), 2);

    // One byte more than the entries: bad file, whatever the entries say.
    zeqtest::OfficeDirectory longer = Standard();
    longer.internetIndexAppendHex = "00";
    longer.mhsIndexAppendHex = "00000000000000000000000000";   // a whole entry not counted
    Write(longer);
    EXPECT_EQ(LookupInternetCache("0000001A", &raw), 3);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(LookupMhsCache("0000001A", &raw), 3);

    // A data file shorter than the record: 3, with what was read handed over.
    // The writer puts the first entry's record last in the data file.
    zeqtest::OfficeDirectory shorter = Standard();
    shorter.x400DataTruncate = 100;
    Write(shorter);
    ASSERT_EQ(LookupX400Cache("0000001A", &raw), 3);
    ASSERT_NE(raw, nullptr);
    Buffer partial(raw);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 26), "C=CZ;A=SPT;P=FIRMA;S=NOVAK");
    EXPECT_EQ(raw[kX400CacheRecordSize - 101], 0x41);
    EXPECT_EQ(raw[kX400CacheRecordSize - 1], 0);   // never read
    uint8_t* other = nullptr;
    ASSERT_EQ(LookupX400Cache("0000002B", &other), 0);
    std::free(other);
}

// The one-entry copies a remote client receives: sizes, trimmed names, the
// source files' times, and the ids upper-cased in place.
TEST_F(AddressCacheTest, OneEntryCopies) {
    Write(Standard());
    const int64_t old = 1500000000;   // the administration wrote the caches long ago
    for (const char* n : {"mzeq.x4i", "mzeq.x4a", "mzeq.xmi", "mzeq.xma", "mzeq.xii", "mzeq.xia"})
        ASSERT_EQ(plat::SetFileTimes(Home(n), old + 10, old + (n[7] == 'i' ? 0 : 4)), 0);
    std::string work = office.tree().work;

    const struct {
        int kind;   // 0 MHS, 1 Internet, 2 X.400
        const char* index;
        const char* data;
        size_t recordSize;
        size_t nameOffset;
        const char* name;   // trimmed name in the copy ("" X.400)
        const char* source;
    } rows[] = {
        {0, "mzeq.xmi", "mzeq.xma", 138, 0, "NOVAK@FIRMA", "mzeq.xm"},
        {1, "mzeq.xii", "mzeq.xia", 138, 9, "jan.novak@firma.cz", "mzeq.xi"},
        {2, "mzeq.x4i", "mzeq.x4a", 2821, 0, "", "mzeq.x4"},
    };
    for (const auto& r : rows) {
        char id[] = "0000001a";
        std::string index = work + r.index, data = work + r.data, extra = work + "mzeq.xmd";
        int got = r.kind == 0   ? WriteMhsCache(id, index.c_str(), data.c_str(), extra.c_str())
                  : r.kind == 1 ? WriteInternetCache(id, index.c_str(), data.c_str())
                                : WriteX400Cache(id, index.c_str(), data.c_str());
        ASSERT_EQ(got, 0) << r.index;
        EXPECT_STREQ(id, "0000001A");

        auto idx = zeqtest::ReadBytes(zeqtest::OfficeTree::Linux(index));
        auto rec = zeqtest::ReadBytes(zeqtest::OfficeTree::Linux(data));
        ASSERT_EQ(idx.size(), 41u);
        ASSERT_EQ(rec.size(), r.recordSize);
        // The index read by Python's struct from the layout.
        zeqtest::RunResult py = zeqtest::Run(
            {zeqtest::kPython, "-c",
             "import struct,sys\n"
             "b=open(sys.argv[1],'rb').read()\n"
             "n,v,res,c=struct.unpack_from('<B4s21sH',b,0)\n"
             "kl,k,off=struct.unpack_from('<b8sI',b,28)\n"
             "print(n,v.decode(),res==bytes(21),c,kl,k[:kl].decode(),off)\n",
             zeqtest::OfficeTree::Linux(index)});
        ASSERT_EQ(py.status, 0) << py.err;
        EXPECT_EQ(py.out, "4 2.00 True 1 8 0000001A 0\n");
        if (r.kind != 2) {
            EXPECT_EQ(ShortAt(rec.data(), r.nameOffset), r.name);
        }
        // Times: those of the home folder's index and data files.
        for (const auto& [copy, source] : {std::pair{index, Home(std::string(r.source) + "i")},
                                           std::pair{data, Home(std::string(r.source) + "a")}}) {
            uint32_t a = 0, b = 0;
            ASSERT_EQ(GetFileDosTime(copy.c_str(), &a), 0);
            ASSERT_EQ(GetFileDosTime(source.c_str(), &b), 0);
            EXPECT_EQ(a, b) << copy;
            EXPECT_EQ(a, plat::ToDosTime(source.back() == 'i' ? old : old + 4));
        }
        EXPECT_FALSE(zeqtest::Exists(zeqtest::OfficeTree::Linux(extra)));   // no extra name configured
    }
}

TEST_F(AddressCacheTest, WriterFailures) {
    Write(Standard());
    std::string work = office.tree().work;
    std::string index = work + "mzeq.xmi", data = work + "mzeq.xma", extra = work + "mzeq.xmd";
    auto none_left = [&] {
        for (const std::string& p : {index, data, extra})
            if (zeqtest::Exists(zeqtest::OfficeTree::Linux(p))) return false;
        return true;
    };
    // Old targets are deleted first, also when the user is then not found.
    zeqtest::WriteText(zeqtest::OfficeTree::Linux(index), "old");
    char unknown[] = "0000009f";
    EXPECT_EQ(WriteMhsCache(unknown, index.c_str(), data.c_str(), extra.c_str()), 2);
    EXPECT_TRUE(none_left());
    // A name of blanks only.
    char blank[] = "0000003c";
    EXPECT_EQ(WriteMhsCache(blank, index.c_str(), data.c_str(), extra.c_str()), 2);
    EXPECT_TRUE(none_left());
    char blank2[] = "0000003C";
    EXPECT_EQ(WriteInternetCache(blank2, index.c_str(), data.c_str()), 2);
    // A target folder that does not exist: nothing is left behind.
    std::string nowhere = work + "missing\\";
    char id[] = "0000001A";
    EXPECT_EQ(WriteMhsCache(id, (work + "mzeq.xmi").c_str(), (nowhere + "mzeq.xma").c_str(), extra.c_str()), 4);
    EXPECT_TRUE(none_left());
    // A copy onto the home folder's own cache is refused and the cache stays.
    auto before = zeqtest::ReadBytes(HomeLinux("mzeq.xmi"));
    EXPECT_EQ(WriteMhsCache(id, Home("MZEQ.XMI").c_str(), data.c_str(), extra.c_str()), 4);
    EXPECT_EQ(zeqtest::ReadBytes(HomeLinux("mzeq.xmi")), before);
    EXPECT_EQ(WriteX400Cache(id, index.c_str(), Home("mzeq.x4a").c_str()), 4);
    uint8_t* raw = nullptr;
    EXPECT_EQ(LookupX400Cache("0000001A", &raw), 0);
    std::free(raw);
}

class MhsExtraTest : public ::testing::Test {
protected:
    static zeqtest::OfficeConfigOptions WithExtra() {
        zeqtest::OfficeConfigOptions o;
        o.edit = [](ConfigRecord& r) {
            std::memset(r.MhsExtraName, 0, sizeof r.MhsExtraName);
            r.MhsExtraName[0] = 4;
            std::memcpy(r.MhsExtraName + 1, "GATE", 4);
            r.MhsExtraName[8] = 0x7E;   // bytes after the text go out as stored
        };
        return o;
    }
    zeqtest::TempDir dir{"zeq-cache"};
    zeqtest::ConfiguredOffice office{dir, WithExtra()};
};

TEST_F(MhsExtraTest, ExtraFileHoldsTheStoredField) {
    zeqtest::OfficeDirectory d;
    d.mhs = std::vector<CacheEntrySpec>{{"0000001A", "NOVAK", 0}};
    zeqtest::WriteOfficeDirectory(office.tree(), d);
    std::string work = office.tree().work;
    std::string index = work + "mzeq.xmi", data = work + "mzeq.xma", extra = work + "mzeq.xmd";
    char id[] = "0000001A";
    ASSERT_EQ(WriteMhsCache(id, index.c_str(), data.c_str(), extra.c_str()), 0);
    EXPECT_EQ(zeqtest::ReadBytes(zeqtest::OfficeTree::Linux(extra)),
              (std::vector<uint8_t>{4, 'G', 'A', 'T', 'E', 0, 0, 0, 0x7E}));
    // An extra file that cannot be written: 4, the index and data stay.
    std::string badExtra = work + "missing\\mzeq.xmd";
    EXPECT_EQ(WriteMhsCache(id, index.c_str(), data.c_str(), badExtra.c_str()), 4);
    EXPECT_TRUE(zeqtest::Exists(zeqtest::OfficeTree::Linux(index)));
    EXPECT_TRUE(zeqtest::Exists(zeqtest::OfficeTree::Linux(data)));
}

}  // namespace
