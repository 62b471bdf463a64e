// Fax files: pages made by netpbm with their RTC at every bit phase and junk
// behind it are normalised, packed and unpacked; netpbm and libtiff decode
// the result; an independent reader checks the headers.
#include "gateway/fax/fax_file.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/fax/fax_base.h"
#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/util/file_util.h"
#include "gateway/tests/fax/rtc_shift.h"
#include "tests/fixtures/testfix.h"

namespace {

using zeqtest::ReadBytes;

using zeqtest::TempDir;
using zeqtest::WriteBytes;

// A 1728-pixel PBM with a pattern that depends on seed.
std::vector<uint8_t> MakePbm(int seed, int rows) {
    // mt19937 gives the same sequence for a seed with every standard library, so a page is the
    // same in every run and a failing phase can be repeated.
    std::mt19937 rng(static_cast<unsigned>(seed));
    std::string head = "P4\n1728 " + std::to_string(rows) + "\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    for (int y = 0; y < rows; y++) {
        // 216 bytes make one row, as 1728 / 8 = 216.
        for (int x = 0; x < 216; x++) {
            uint8_t v = 0;
            // Rows come in bands of seven and every third band stays white. With seed 0 rows 0 to
            // 6 are white, 7 to 20 patterned and 21 to 27 white again. In a patterned row about
            // one byte in five is random, and of the rest every ninth is 0xF0.
            if ((y / 7 + seed) % 3) v = static_cast<uint8_t>(rng() % 5 == 0 ? rng() : (x % 9 == 0 ? 0xF0 : 0));
            out.push_back(v);
        }
    }
    return out;
}

// Unpacks with the most significant bit first, so 0x10 becomes 0 0 0 1 0 0 0 0. The scan-line test
// counts runs of zeros across byte borders and needs this order.
std::vector<int> Bits(const std::vector<uint8_t>& bytes) {
    std::vector<int> b;
    for (uint8_t c : bytes)
        for (int i = 7; i >= 0; i--) b.push_back((c >> i) & 1);
    return b;
}

TEST(FaxFile, PagesAtEveryRtcPhaseSurvivePackingAndDecodeToTheirSources) {
    TempDir dir("faxfile");
    std::mt19937 rng(7);
    std::vector<FaxPage> pages;
    std::vector<std::vector<uint8_t>> sources;
    for (int phase = 0; phase < 8; phase++) {
        // Heights run from 30 to 51 rows, so no two pages are alike and a page returned in the
        // wrong place shows.
        std::vector<uint8_t> pbm = MakePbm(phase, 30 + phase * 3);
        std::string pbmPath = dir.file("src" + std::to_string(phase) + ".pbm");
        WriteBytes(pbmPath, pbm);
        zeqtest::RunResult g3 = zeqtest::Run({"pbmtog3", pbmPath});
        ASSERT_EQ(g3.status, 0) << g3.err;
        std::vector<uint8_t> raw(g3.out.begin(), g3.out.end());
        std::vector<uint8_t> page = faxpages::ShiftRtc(raw, phase, 20 + phase * 13, rng);
        // Just before the normalisation the page ends in junk.
        ASSERT_NE(0, std::memcmp(page.data() + page.size() - 9, NormalRtc(), 9));
        // True means that an RTC was found in the tail. A page without one also ends in the normal
        // RTC afterwards, so the bytes checked below would not tell the two apart.
        EXPECT_TRUE(NormalizePageEnd(page)) << "phase " << phase;
        ASSERT_GE(page.size(), 9u);
        EXPECT_EQ(0, std::memcmp(page.data() + page.size() - 9, NormalRtc(), 9)) << "phase " << phase;
        FaxPage p;
        p.data = page;
        p.flags = phase % 2 ? kFaxPageFine : 0;
        pages.push_back(p);
        sources.push_back(pbm);
    }
    const std::string faxPath = dir.file("pages.fax");
    // The two leading spaces belong to the station id and must come back with it, as the check on
    // h.stationId shows.
    ASSERT_EQ(FAXFILE_OK, WriteFaxFile(faxPath, pages, "  +420 123", 0x5A8C1234));
    FaxFileHeader h;
    std::vector<FaxPage> back;
    ASSERT_EQ(FAXFILE_OK, ReadFaxFile(faxPath, &h, &back));
    ASSERT_EQ(back.size(), 8u);
    EXPECT_EQ(static_cast<int>(h.pageCount), 8);
    EXPECT_EQ(h.stationId.str(), "  +420 123");
    std::vector<std::string> g3Files;
    for (size_t i = 0; i < back.size(); i++) {
        EXPECT_EQ(back[i].data, pages[i].data);
        EXPECT_EQ(back[i].flags, pages[i].flags);
        std::string g3Path = dir.file("out" + std::to_string(i) + ".g3");
        WriteBytes(g3Path, back[i].data);
        g3Files.push_back(g3Path);
        // Without -stop_error g3topbm works around coding errors and still succeeds; with it a
        // damaged line gives a non-zero status.
        zeqtest::RunResult pbm = zeqtest::Run({"g3topbm", "-stop_error", g3Path});
        ASSERT_EQ(pbm.status, 0) << pbm.err;
        // The comparison takes in the PBM header, so the height must match too: an RTC decoded as
        // extra rows would fail here.
        EXPECT_EQ(std::vector<uint8_t>(pbm.out.begin(), pbm.out.end()), sources[i]) << "page " << i;
    }
    std::vector<std::string> argv = {"fax2tiff", "-M", "-o", dir.file("pages.tif")};
    argv.insert(argv.end(), g3Files.begin(), g3Files.end());
    zeqtest::RunResult tif = zeqtest::Run(argv);
    ASSERT_EQ(tif.status, 0) << tif.err;
    zeqtest::RunResult info = zeqtest::Run({"tiffinfo", dir.file("pages.tif")});
    size_t dirs = 0;
    // The at++ steps past the hit just counted; without it find would return the same place for
    // ever. fax2tiff writes one directory for each page.
    for (size_t at = 0; (at = info.out.find("TIFF Directory", at)) != std::string::npos; at++) dirs++;
    EXPECT_EQ(dirs, 8u) << info.out;

    // A raw file of the same pages, with no index, splits at their RTCs.
    std::vector<uint8_t> raw;
    for (const FaxPage& p : pages) raw.insert(raw.end(), p.data.begin(), p.data.end());
    std::vector<FaxPage> split;
    ASSERT_EQ(FAXFILE_OK, ParseFaxFile(raw.data(), raw.size(), &h, &split));
    ASSERT_EQ(split.size(), 8u);
    // Each piece equals the whole page, so the split falls behind the RTC and leaves it with the
    // page it ends.
    for (size_t i = 0; i < split.size(); i++) EXPECT_EQ(split[i].data, pages[i].data);
}

TEST(FaxFile, HeadersAgreeWithAReaderWrittenFromTheRecordTables) {
    TempDir dir("faxhdr");
    std::vector<FaxPage> pages(3);
    // Two bytes of data and the nine of the RTC, eleven in all; the third page is an RTC and
    // nothing else.
    pages[0].data = {0x11, 0x22, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01};
    pages[1].data.assign(300, 0x5A);
    pages[1].flags = kFaxPageFine;
    pages[2].data = {0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01};
    pages[2].flags = kFaxPageFine | kFaxPageWide;
    const std::string path = dir.file("h.fax");
    ASSERT_EQ(FAXFILE_OK, WriteFaxFile(path, pages, "ZEQ STATION 01", 0x5A8C1234));
    zeqtest::RunResult r = zeqtest::Run({zeqtest::kPython, zeqtest::SourcePath("tests/python/faxzeq_files.py"), "read", path});
    ASSERT_EQ(r.status, 0) << r.err;
    // The offsets follow from a first page header at 146 and 16 bytes for each page header: 146 +
    // 16 + 11 = 173, 173 + 16 + 300 = 489 and 489 + 16 + 9 = 514, the file size. A changed record
    // size moves every one of them.
    EXPECT_EQ(r.out,
              "signature FAXZEQ\nversion 3.00\ncreated 5a8c1234\nstation ZEQ STATION 01\npages 3\n"
              "reserved-zero 1\nfirst 146\n"
              "page 1 at 146 length 11 flags 0 reserved-zero 1 tail 001001001001001001\n"
              "page 2 at 173 length 300 flags 1 reserved-zero 1 tail 5a5a5a5a5a5a5a5a5a\n"
              "page 3 at 489 length 9 flags 3 reserved-zero 1 tail 001001001001001001\n"
              "end 514 size 514\n");

    // And the other way: a file the script writes is read page by page.
    const std::string other = dir.file("py.fax");
    // Each page argument is the flags, a colon and the data in hex. These pages have no RTC, so
    // they come back right only if the lengths in their headers are used.
    r = zeqtest::Run({zeqtest::kPython, zeqtest::SourcePath("tests/python/faxzeq_files.py"), "write", other, "REMOTE", "5a8c0000",
             "1:0102030405", "0:aabb"});
    ASSERT_EQ(r.status, 0) << r.err;
    FaxFileHeader h;
    std::vector<FaxPage> back;
    ASSERT_EQ(FAXFILE_OK, ReadFaxFile(other, &h, &back));
    EXPECT_EQ(static_cast<uint32_t>(h.created), 0x5A8C0000u);
    EXPECT_EQ(h.stationId.str(), "REMOTE");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(back[0].flags, 1);
    EXPECT_EQ(back[1].data, (std::vector<uint8_t>{0xAA, 0xBB}));
}

TEST(FaxFile, APageIndexThatRunsPastTheEndIsRefused) {
    std::vector<FaxPage> pages(2);
    pages[0].data.assign(50, 1);
    pages[1].data.assign(50, 2);
    TempDir dir("faxcut");
    ASSERT_EQ(FAXFILE_OK, WriteFaxFile(dir.file("c.fax"), pages, "", 0));
    std::vector<uint8_t> bytes = ReadBytes(dir.file("c.fax"));
    FaxFileHeader h;
    std::vector<FaxPage> back;
    // The whole file has 146 + 2 * (16 + 50) = 278 bytes. The cuts leave 277, one byte short of
    // the last page; 220, in the middle of the second page header; and 150, four bytes into the
    // first.
    for (size_t cut : {bytes.size() - 1, size_t(146 + 16 + 50 + 8), size_t(150)})
        EXPECT_EQ(FAXFILE_FORMAT, ParseFaxFile(bytes.data(), cut, &h, &back)) << cut;
    EXPECT_EQ(FAXFILE_OK, ParseFaxFile(bytes.data(), bytes.size(), &h, &back));
}

// The window search: a match must fit inside a window; windows overlap by 9.
TEST(FaxFile, PageSearchWindows) {
    uint8_t buf[16] = {0};
    const uint8_t* rtc = NormalRtc();
    std::memcpy(buf + 7, rtc, 9);
    // The second argument is the index of the last byte to look at, not a length: the pattern
    // fills bytes 7 to 15, so 15 finds it and 14 gives 0xFFFF, the value for no match.
    EXPECT_EQ(FindPattern(buf, 15, rtc, 9), 7);
    EXPECT_EQ(FindPattern(buf, 14, rtc, 9), 0xFFFF);
    // A partial match broken by a byte that starts the pattern again.
    uint8_t again[12] = {0x00, 0x10, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x55};
    // The match fails at the third byte, 0x00 in place of 0x01, but that byte is itself the start
    // of the real pattern. A search that went on behind it would miss the match at 2.
    EXPECT_EQ(FindPattern(again, 11, rtc, 9), 2);

    struct Case {
        int32_t rtcAt;       // where the RTC starts
        int32_t size;
        uint32_t result;
        int32_t position;    // expected end
    };
    const Case cases[] = {
        {0, 3000, 1, 9},              // first byte of the first window
        {2040, 5000, 1, 2049},        // straddles the first two windows
        {2039, 5000, 1, 2048},        // first byte of the second window
        {-1, 3000, 1, 3000},          // none: the limit
        {-1, 99, 0, 0},               // too short to search
    };
    for (const Case& c : cases) {
        // The filler 0x55 is no byte of the RTC, so a match can come only from the copy made
        // below.
        std::vector<uint8_t> data(static_cast<size_t>(c.size), 0x55);
        if (c.rtcAt >= 0) std::memcpy(data.data() + c.rtcAt, rtc, 9);
        TempDir dir("faxwin");
        WriteBytes(dir.file("w"), data);
        FaxBase fax(nullptr, 1, 0);
        fax.fileHandle = fax.FileOpenRead(dir.file("w").c_str());
        ASSERT_GE(fax.fileHandle, 0);
        int32_t pos = 0;
        // A result of 1 does not mean that an RTC was found: without one it is also 1 and the
        // position is the limit. After a match the position is just behind the RTC, as 2040 + 9 =
        // 2049. With 99 bytes the result is 0 and the position stays 0.
        EXPECT_EQ(fax.FindPagePattern(&pos, c.size), c.result) << c.rtcAt;
        EXPECT_EQ(pos, c.position) << c.rtcAt;
        fax.FileClose();
    }
}

TEST(FaxFile, LocatePageWalksTheHeaderChain) {
    TempDir dir("faxloc");
    std::vector<FaxPage> pages(3);
    pages[0].data.assign(10, 1);
    pages[1].data.assign(20, 2);
    pages[2].data.assign(30, 3);
    ASSERT_EQ(FAXFILE_OK, WriteFaxFile(dir.file("l.fax"), pages, "", 0));
    FaxBase fax(nullptr, 1, 0);
    fax.fileHandle = fax.FileOpenRead(dir.file("l.fax").c_str());
    // The header has to be in faxHeader before pages are located by their index; the object for
    // the raw file below skips this read and gets the page search instead.
    ASSERT_EQ(fax.FileRead(&fax.faxHeader, sizeof fax.faxHeader), sizeof fax.faxHeader);
    // The result is 1 for a page that does not exist, 0 for one that was found and -1 when the
    // chain cannot be read. Pages count from 1, so 0 is as much out of range as 4.
    EXPECT_EQ(fax.caLocatePage(0), 1);
    EXPECT_EQ(fax.caLocatePage(4), 1);
    EXPECT_EQ(fax.caLocatePage(1), 0);
    // After a hit the file stands at the page's 16-byte header, not at its data. Page 3 is reached
    // over the two pages before it, at 146 + 26 + 36 = 208.
    EXPECT_EQ(fax.FileTell(), 146);
    EXPECT_EQ(fax.caLocatePage(3), 0);
    EXPECT_EQ(fax.FileTell(), 146 + 16 + 10 + 16 + 20);
    fax.FileClose();
    // A page header cut short.
    std::vector<uint8_t> bytes = ReadBytes(dir.file("l.fax"));
    // The second page header starts at 172 and the file now ends at 180, eight bytes into it. Page
    // 3 can't be reached without the length that header holds.
    bytes.resize(146 + 16 + 10 + 8);
    WriteBytes(dir.file("cut.fax"), bytes);
    fax.fileHandle = fax.FileOpenRead(dir.file("cut.fax").c_str());
    EXPECT_EQ(fax.caLocatePage(3), -1);
    fax.FileClose();
    // Without a page index: a tail too short for the page search is no page.
    for (int left : {99, 100}) {
        WriteBytes(dir.file("raw"), std::vector<uint8_t>(static_cast<size_t>(left), 0x33));
        FaxBase raw(nullptr, 1, 0);
        raw.fileHandle = raw.FileOpenRead(dir.file("raw").c_str());
        // The limit is the one of the page search: 99 bytes give 1, no such page, while 100 bytes
        // give 0 although they hold no RTC.
        EXPECT_EQ(raw.caLocatePage(2), left < 100 ? 1 : 0) << left;
        raw.FileClose();
    }
}

TEST(FaxFile, ShortPagesAndPagesWithoutRtcGetOneNormalisedRtc) {
    // No RTC in the tail: the last 9 bytes are replaced.
    std::vector<uint8_t> page(400, 0x77);
    // False reports that no RTC was found. The page keeps its 400 bytes because the RTC overwrites
    // the last nine, from 391 on, and is not added behind them.
    EXPECT_FALSE(NormalizePageEnd(page));
    ASSERT_EQ(page.size(), 400u);
    EXPECT_EQ(0, std::memcmp(page.data() + 391, NormalRtc(), 9));
    // A short page with its RTC at an odd phase and a stray DLE behind it.
    std::vector<uint8_t> shortPage = {0x12, 0x34, 0x02, 0x00, 0x20, 0x02, 0x00, 0x20, 0x02, 0x00, 0x20, 0x10};
    EXPECT_TRUE(NormalizePageEnd(shortPage));
    // Two bytes of data and nine of RTC are left. The ones of the shifted RTC are twelve bits
    // apart, as in the normal one, but start at another bit of the byte; the 0x10 behind them is
    // dropped.
    EXPECT_EQ(shortPage.size(), 11u);
    EXPECT_EQ(0, std::memcmp(shortPage.data() + 2, NormalRtc(), 9));
    std::vector<uint8_t> tiny = {1, 2, 3};
    NormalizePageEnd(tiny);
    // Three bytes have no room for the RTC to overwrite, so it is added: 3 + 9 = 12.
    EXPECT_EQ(tiny.size(), 12u);
}

TEST(FaxFile, ReverseBits) {
    EXPECT_EQ(ReverseBits(0x01), 0x80);
    EXPECT_EQ(ReverseBits(0x10), 0x08);
    EXPECT_EQ(ReverseBits(0xF0), 0x0F);
    // Reversing twice must give back the value, for all 256 bytes.
    for (int i = 0; i < 256; i++) EXPECT_EQ(ReverseBits(ReverseBits(static_cast<uint8_t>(i))), i);
}

// Sets another home directory for the life of the object. The old one is copied into saved_ before
// the constructor's body changes it, and the destructor puts it back even when a failed ASSERT
// leaves the test early.
class HomeGuard {
public:
    explicit HomeGuard(const std::string& dos) : saved_(GetHomeDir()) { SetHomeDir(dos.c_str()); }
    ~HomeGuard() { SetHomeDir(saved_.c_str()); }
private:
    std::string saved_;
};

TEST(FaxFile, FaxFileNumbersOnlyGrow) {
    TempDir dir("faxnum");
    // Declared after dir and so destroyed before it: the home directory is put back while the
    // temporary folder still exists.
    HomeGuard home(dir.dos());
    ResetFaxFileNumber();
    uint32_t a = NextFaxFileNumber();
    uint32_t b = NextFaxFileNumber();
    EXPECT_GT(b, a);
    // The file deleted between two calls within the same second.
    ASSERT_EQ(0, plat::RemoveFile(dir.file("VYSTUPNI/fmzeq.lfx")));
    // With the file gone its time stamp cannot carry the last number, so the growth has to come
    // from what is remembered in memory.
    uint32_t c = NextFaxFileNumber();
    EXPECT_GT(c, b);
    // Across the carry of the seconds field (29 is 58 s): the stamp stays a
    // valid time and the numbers keep growing.
    uint32_t edge = (46u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 28u;
    ASSERT_EQ(0, SetFileDosTime((dir.dos() + "VYSTUPNI\\fmzeq.lfx").c_str(), edge));
    // Forgets the number in memory, so that the next one has to start from the stamp just set.
    ResetFaxFileNumber();
    uint32_t d = NextFaxFileNumber();
    uint32_t e = NextFaxFileNumber();
    uint32_t f = NextFaxFileNumber();
    EXPECT_EQ(d, edge + 1);
    // Adding 1 once more would give 30 in the seconds field, that is 60 s, no valid time. The
    // carry runs through every field to midnight on the first day of the next year.
    EXPECT_EQ(e, (47u << 25) | (1u << 21) | (1u << 16));
    EXPECT_GT(f, e);
    uint32_t stamp = 0;
    ASSERT_EQ(0, GetFileDosTime((dir.dos() + "VYSTUPNI\\fmzeq.lfx").c_str(), &stamp));
    // The file's stamp holds the last number given out, from which a later start goes on.
    EXPECT_EQ(stamp, f);
}

TEST(FaxFile, CoverFileIsWrittenWholeOrNotAtAll) {
    TempDir dir("faxcov");
    FaxCoverFile cover;
    // Clears the whole record first, so that fields not set below go into the file as zeros.
    std::memset(&cover, 0, sizeof cover);
    cover.stationId.assign("REMOTE");
    cover.result = 19;
    cover.pages = 2;
    cover.faxNumber = cover.faxNumber2 = 0x12345678;
    EXPECT_EQ(1, WriteFaxCoverFile(cover, dir.file("A.FCK").c_str()));
    std::vector<uint8_t> bytes = ReadBytes(dir.file("A.FCK"));
    ASSERT_EQ(bytes.size(), 430u);
    // The station id starts with its length, 6 for REMOTE. The number is stored with its low byte
    // first: byte 90 is the low byte of one copy, byte 212 the high byte of the other.
    EXPECT_EQ(bytes[0], 6);
    EXPECT_EQ(bytes[85], 19);
    EXPECT_EQ(bytes[90], 0x78);
    EXPECT_EQ(bytes[212], 0x12);
    EXPECT_EQ(0, WriteFaxCoverFile(cover, dir.file("missing/B.FCK").c_str()));
    EXPECT_FALSE(zeqtest::Exists(dir.file("missing/B.FCK")));
}

}  // namespace

namespace {

// Zero fill for the minimum scan-line time: every data line reaches the
// minimum, the page still decodes to its source, the RTC stays six EOLs.
TEST(FaxFile, ScanLineFillKeepsThePageAndLengthensShortLines) {
    TempDir dir("faxfill");
    std::vector<uint8_t> pbm = MakePbm(3, 40);
    WriteBytes(dir.file("s.pbm"), pbm);
    zeqtest::RunResult g3 = zeqtest::Run({"pbmtog3", dir.file("s.pbm")});
    ASSERT_EQ(g3.status, 0);
    std::vector<uint8_t> page(g3.out.begin(), g3.out.end());
    NormalizePageEnd(page);
    for (uint32_t minBytes : {0u, 24u, 72u}) {
        ScanLineFill fill;
        // Reset takes the minimum in bits, so 24 bytes are passed as 192.
        fill.Reset(minBytes * 8);
        std::vector<uint8_t> out;
        // In pieces, as the page goes out.
        for (size_t at = 0; at < page.size(); at += 1000)
            fill.Feed(page.data() + at, std::min<size_t>(1000, page.size() - at), out);
        // Flush comes after the last piece and before out is read, to complete the output.
        fill.Flush(out);
        std::vector<int> bits = Bits(out);
        // Line lengths between EOL ends.
        size_t zeros = 0, last = 0, lines = 0, shortLines = 0;
        bool seen = false, data = false;
        for (size_t i = 0; i < bits.size(); i++) {
            if (!bits[i]) {
                zeros++;
                continue;
            }
            // Eleven or more zeros before a one are an EOL. Fill only lengthens that run, so a
            // filled EOL is still recognised.
            if (zeros >= 11) {
                // Nothing is counted before the first EOL, nor between the EOLs of the RTC, which
                // have no data bits between them. That leaves the 40 rows of the source.
                if (seen && data) {
                    lines++;
                    // A length runs from behind one EOL to the end of the next, fill included.
                    // With last at 12 and the closing one at bit 203 it is 204 - 12 = 192 bits,
                    // just enough for 24 bytes.
                    if (i + 1 - last < minBytes * 8) shortLines++;
                }
                seen = true;
                data = false;
                last = i + 1;
            } else {
                data = true;
            }
            zeros = 0;
        }
        EXPECT_EQ(lines, 40u);
        EXPECT_EQ(shortLines, 0u) << minBytes;
        if (minBytes == 0) {
            EXPECT_EQ(out, page);
        }
        if (minBytes == 72) {
            // Forty lines of at least 72 bytes make 2880, and the RTC comes on top.
            EXPECT_GT(out.size(), 40u * 72u);
        }
        WriteBytes(dir.file("f.g3"), out);
        zeqtest::RunResult back = zeqtest::Run({"g3topbm", "-stop_error", dir.file("f.g3")});
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(std::vector<uint8_t>(back.out.begin(), back.out.end()), pbm) << minBytes;
    }
}

}  // namespace
