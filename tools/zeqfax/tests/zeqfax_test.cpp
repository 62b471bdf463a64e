// zeqfax packs pages made by pbmtog3 into a fax file, unpacks them for
// g3topbm, and sends the file through the class-1 test modem, printing the
// T.30 progress.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/testfix.h"
#include "tests/t31/t31_client.h"

namespace {

// Builds a raw P4 bitmap of 1728 pixels, or 216 bytes, per row. A byte is 0x3C, four black pixels,
// where (x + y / 4 + seed) divides by 11, so the marks move one byte left every four rows: with
// seed 0 they start at x = 0 in row 0 and at x = 10 in row 4. The header matters too, because the
// test compares the whole file with what g3topbm writes.
std::vector<uint8_t> Pbm(int rows, int seed) {
    std::string head = "P4\n1728 " + std::to_string(rows) + "\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < 216; x++) out.push_back(static_cast<uint8_t>(((x + y / 4 + seed) % 11 == 0) ? 0x3C : 0));
    return out;
}

TEST(ZeqFax, PacksUnpacksAndSends) {
    zeqtest::TempDir dir("zeqfax");
    std::vector<std::vector<uint8_t>> sources;
    std::vector<std::string> args = {ZEQFAX_PATH, "pack", dir.file("out.fax"), "--station", "TOOL"};
    for (int i = 0; i < 2; i++) {
        // The pages differ in height (60 and 80 rows) and in seed, so swapped or repeated pages
        // fail the comparison below.
        sources.push_back(Pbm(60 + 20 * i, i));
        zeqtest::WriteBytes(dir.file("s" + std::to_string(i) + ".pbm"), sources.back());
        zeqtest::RunResult g3 = zeqtest::Run({"pbmtog3", dir.file("s" + std::to_string(i) + ".pbm")});
        ASSERT_EQ(g3.status, 0);
        // Bytes behind the coded page must not disturb it: after pack and unpack the bitmap still
        // has to equal its source.
        std::string junk = g3.out + "trailing junk";
        zeqtest::WriteText(dir.file("s" + std::to_string(i) + ".g3"), junk);
        args.push_back(dir.file("s" + std::to_string(i) + ".g3"));
    }
    zeqtest::RunResult pack = zeqtest::Run(args);
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_EQ(pack.out, "2 pages\n");
    zeqtest::RunResult unpack = zeqtest::Run({ZEQFAX_PATH, "unpack", dir.file("out.fax"), dir.file("page")});
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    EXPECT_NE(unpack.out.find("FAXZEQ pages 2 station \"TOOL\""), std::string::npos) << unpack.out;
    for (int i = 0; i < 2; i++) {
        // Unpacked files count from 1 while sources counts from 0. With -stop_error g3topbm fails
        // on a coding error instead of carrying on with a damaged picture.
        zeqtest::RunResult pbm = zeqtest::Run({"g3topbm", "-stop_error", dir.file("page" + std::to_string(i + 1) + ".g3")});
        ASSERT_EQ(pbm.status, 0) << pbm.err;
        EXPECT_EQ(std::vector<uint8_t>(pbm.out.begin(), pbm.out.end()), sources[static_cast<size_t>(i)]);
    }
    zeqtest::T31Harness h(T31HARNESS, dir.file("modem"), "answer", "--rx-file " + dir.file("rx.tif"));
    ASSERT_TRUE(h.ok());
    zeqtest::RunResult send =
        zeqtest::Run({ZEQFAX_PATH, "send", "--line", dir.file("modem"), "--number", "555", dir.file("out.fax")});
    EXPECT_EQ(send.status, 0) << send.out;
    EXPECT_NE(send.out.find("tf1WaitCFR"), std::string::npos);
    EXPECT_NE(send.out.find("SENT"), std::string::npos);
    // The modem harness is a separate party and may report after zeqfax has ended, so its output
    // is polled; the check that follows decides the result and shows the output.
    zeqtest::Eventually([&] { return h.output().find("FAX-STATS 2 0 14400") != std::string::npos; }, 20000);
    EXPECT_NE(h.output().find("FAX-STATS 2 0 14400"), std::string::npos) << h.output();
}

}  // namespace
