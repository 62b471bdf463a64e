// The PAD list file: what we write is read back by an independent reader
// (Python's struct) and by the library; files of a wrong size are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kalvex32/kalvex32.h"
#include "tests/fixtures/testfix.h"

namespace {

std::vector<uint8_t> Record(const std::string& note, const std::string& phone, const std::string& nui,
                            const std::string& pw) {
    std::vector<uint8_t> r(KALVEX32_PAD_RECORD_SIZE, 0);
    auto put = [&](size_t at, const std::string& s) {
        r[at] = static_cast<uint8_t>(s.size());
        std::memcpy(&r[at + 1], s.data(), s.size());
    };
    put(0, note);
    put(31, phone);
    put(62, nui);
    put(79, pw);
    return r;
}

TEST(PadList, TwoPadsMakeAFileOf185BytesThatPythonReadsBack) {
    zeqtest::TempDir dir("zeq-pad");
    std::string d(1, static_cast<char>(dir.path().size()));
    d += dir.path();
    auto* md = reinterpret_cast<const uint8_t*>(d.data());
    Kalvex32PadNode* list = nullptr;
    ASSERT_EQ(ReadRMX28PADList(md, &list), 0);  // no file: the empty list
    EXPECT_EQ(list, nullptr);
    auto a = Record("Praha", "0224111222", "NUI1", "abc"), b = Record("Brno", "0541000111", "NUI2", "xyz123");
    ASSERT_EQ(AddPADToPADList(&list, a.data()), 0);
    ASSERT_EQ(AddPADToPADList(&list, b.data()), 0);
    ASSERT_EQ(SaveRMX28PADList(md, list), 0);
    DisposePADList(list);
    EXPECT_EQ(zeqtest::ReadBytes(dir.file("MZEQ.X28")).size(), 185u);
    auto r = zeqtest::Run({zeqtest::kPython, "-c",
                           "import struct,sys\nd=open(sys.argv[1],'rb').read()\n"
                           "n,=struct.unpack_from('<H',d,11)\nassert len(d)==13+86*n\n"
                           "for i in range(n):\n"
                           "  r=d[13+86*i:13+86*(i+1)]\n"
                           "  f=[r[o+1:o+1+r[o]].decode() for o in (0,31,62,79)]\n"
                           "  print(*f,sep='|')\n",
                           dir.file("MZEQ.X28")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Praha|0224111222|NUI1|abc\nBrno|0541000111|NUI2|xyz123\n");

    list = nullptr;
    ASSERT_EQ(ReadRMX28PADList(md, &list), 0);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->next, nullptr);
    EXPECT_EQ(std::memcmp(list->next->record, b.data(), b.size()), 0);
    DisposePADList(list);

    // One byte too many: refused, and the list is empty.
    auto bytes = zeqtest::ReadBytes(dir.file("MZEQ.X28"));
    bytes.push_back(0);
    zeqtest::WriteBytes(dir.file("MZEQ.X28"), bytes);
    list = reinterpret_cast<Kalvex32PadNode*>(8);
    EXPECT_EQ(ReadRMX28PADList(md, &list), KALVEX32_BAD_PAD_FILE);
    EXPECT_EQ(list, nullptr);
    // A length byte beyond its field is held at the field.
    auto c = Record("x", "1", "n", "p");
    c[79] = 200;
    list = nullptr;
    AddPADToPADList(&list, c.data());
    EXPECT_EQ(list->record[79], 6);
    DisposePADList(list);
}

}  // namespace
