// The send engine against scripted receivers on a port over memory (manual
// clock); what it sent is read back by the independent Python decoder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/tests/zmodem/zmodem_fixture.h"
#include "gateway/zmodem/zmodem.h"
#include "platform/clock.h"
#include "platform/dos_path.h"
#include "tests/fixtures/testfix.h"

namespace {

using zmtest::Bytes;
using zmtest::HexHeader;
using zmtest::PositionBytes;

std::vector<uint8_t> Hex(int type, uint32_t pos) { return Bytes(HexHeader(type, PositionBytes(pos))); }
std::vector<uint8_t> Rinit(uint8_t flags, uint16_t bufferLength = 0) {
    return Bytes(HexHeader(ZRINIT, {static_cast<uint8_t>(bufferLength), static_cast<uint8_t>(bufferLength >> 8), 0, flags}));
}

struct Sender {
    plat::ManualClock clock;
    plat::ScopedClock use{clock};
    zeqtest::TempDir dir{"zmsendm"};
    zmtest::MemoryPort line;
    std::string list;

    Sender() { zmtest::Trace().clear(); }
    void File(const std::string& name, const std::vector<uint8_t>& data) {
        zeqtest::WriteBytes(dir.file(name), data);
        list += plat::ToDosPath(dir.path()) + "\\" + name + ";";
    }
    int Run() {
        int32_t options[] = {0};
        return XferSendOptions(&line.port, list.c_str(), &zmtest::TraceLine, nullptr, options);
    }
    // The decoder's lines for what was sent.
    std::vector<std::string> Frames() {
        zeqtest::WriteBytes(dir.file("sent.bin"), line.output);
        auto r = zeqtest::Run({zeqtest::kPython, zeqtest::SourcePath("gateway/tests/zmodem/zmodem_decode.py"),
                               dir.file("sent.bin")});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);) {
            // Keep the kind, the type or end code, and the checksum verdict.
            std::string k;
            auto field = [&](const std::string& key) {
                size_t p = l.find("\"" + key + "\": ");
                if (p == std::string::npos) return std::string();
                p += key.size() + 4;
                size_t e = l.find_first_of(",}", p);
                return l.substr(p, e - p);
            };
            k = field("kind");
            if (k == "\"data\"" && !lines.empty() && lines.back().size() > 2 &&
                lines.back().compare(lines.back().size() - 2, 2, " 4") == 0) {
                lines.push_back("info " + field("end") + (field("crc_ok") == "true" ? "" : " BAD"));
            } else if (k == "\"data\"") {
                lines.push_back("data " + field("end") + " " + std::to_string(field("data").size() / 2 - 1) +
                                (field("crc_ok") == "true" ? "" : " BAD"));
            } else {
                lines.push_back(k + " " + field("type") + (field("crc_ok") == "true" ? "" : " BAD"));
            }
        }
        return lines;
    }
};

std::vector<uint8_t> Ramp(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

TEST(SendBatch, WithoutFullDuplexNoWindow) {
    Sender t;
    t.File("a.bin", Ramp(1500));
    t.line.Later(Rinit(0));
    t.line.Later(Hex(ZRPOS, 0));
    t.line.Later(Hex(ZACK, 1024));
    t.line.Later(Hex(ZACK, 1500));
    t.line.Later(Rinit(0));
    t.line.Later(Hex(ZFIN, 0));
    EXPECT_EQ(t.Run(), 1);
    // Without overlapped I/O and without a buffer length each block ends a frame.
    EXPECT_EQ(t.Frames(), (std::vector<std::string>{"\"hex\" 0", "\"bin16\" 4", "info \"k\"", "\"bin16\" 10",
                                                    "data \"k\" 1024", "\"bin16\" 10", "data \"k\" 476",
                                                    "\"bin16\" 11", "\"hex\" 8"}));
    EXPECT_EQ(std::string(t.line.output.end() - 2, t.line.output.end()), "OO");
}

TEST(SendBatch, OverlappingReceiverGetsOneStreamedFrame) {
    Sender t;
    t.File("b.bin", Ramp(2500));
    t.line.Later(Rinit(CANFDX | CANOVIO | CANFC32));
    t.line.Later(Hex(ZRPOS, 0));
    t.line.Later(Hex(ZACK, 2500));
    t.line.Later(Rinit(CANFDX | CANOVIO | CANFC32));
    t.line.Later(Hex(ZFIN, 0));
    EXPECT_EQ(t.Run(), 1);
    EXPECT_EQ(t.Frames(), (std::vector<std::string>{"\"hex\" 0", "\"bin32\" 4", "info \"k\"", "\"bin32\" 10",
                                                    "data \"j\" 1024", "data \"j\" 1024", "data \"k\" 452",
                                                    "\"bin32\" 11", "\"hex\" 8"}));
    EXPECT_TRUE(zmtest::Traced("SendDataFrame: Received a ZACK at EOF"));
}

TEST(SendBatch, ReceiverBufferLimitsTheFrame) {
    Sender t;
    t.File("c.bin", Ramp(3000));
    t.line.Later(Rinit(CANFDX | CANOVIO, 2048));
    t.line.Later(Hex(ZRPOS, 0));
    t.line.Later(Hex(ZACK, 2048));
    t.line.Later(Hex(ZACK, 3000));
    t.line.Later(Rinit(CANFDX | CANOVIO));
    t.line.Later(Hex(ZFIN, 0));
    EXPECT_EQ(t.Run(), 1);
    EXPECT_EQ(t.Frames(), (std::vector<std::string>{"\"hex\" 0", "\"bin16\" 4", "info \"k\"", "\"bin16\" 10",
                                                    "data \"j\" 1024", "data \"k\" 1024", "\"bin16\" 10",
                                                    "data \"k\" 952", "\"bin16\" 11", "\"hex\" 8"}));
}

TEST(SendBatch, EmptyFileGetsOnlyZeof) {
    Sender t;
    t.File("empty", {});
    t.line.Later(Rinit(CANFDX | CANOVIO));
    t.line.Later(Hex(ZRPOS, 0));
    t.line.Later(Rinit(CANFDX | CANOVIO));
    t.line.Later(Hex(ZFIN, 0));
    EXPECT_EQ(t.Run(), 1);
    // The file information: name, NUL, size, the time in octal and "0".
    std::string sent(t.line.output.begin(), t.line.output.end());
    struct stat st {};
    ASSERT_EQ(stat(t.dir.file("empty").c_str(), &st), 0);
    struct tm lt {};
    ASSERT_TRUE(plat::LocalTime(st.st_mtime, lt));
    char info[64];
    std::snprintf(info, sizeof info, "empty%c0 %lo 0", 0,
                  static_cast<unsigned long>(UnixTimeFromDate(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                                                              lt.tm_min, lt.tm_sec)));
    EXPECT_NE(sent.find(std::string(info, 6 + std::strlen(info + 6)) + "\x18k"), std::string::npos);
    EXPECT_EQ(t.Frames(), (std::vector<std::string>{"\"hex\" 0", "\"bin16\" 4", "info \"k\"", "\"bin16\" 11",
                                                    "\"hex\" 8"}));
}

TEST(SendBatch, SkippedFileAndRepositioning) {
    Sender t;
    t.File("skip.bin", Ramp(100));
    t.File("d.bin", Ramp(1500));
    t.line.Later(Rinit(0));
    t.line.Later(Hex(ZSKIP, 0));
    t.line.Later(Hex(ZRPOS, 0));
    t.line.Later(Hex(ZRPOS, 500));     // instead of the ZACK of the first block
    t.line.Later(Hex(ZACK, 500));      // for the empty subpacket
    t.line.Later(Hex(ZACK, 1500));
    t.line.Later(Rinit(0));
    t.line.Later(Hex(ZFIN, 0));
    EXPECT_EQ(t.Run(), 1);
    EXPECT_TRUE(zmtest::Traced("SendFile: received a ZSKIP frame"));
    EXPECT_TRUE(zmtest::Traced("SendFileData: ZRPOS location 500"));
    EXPECT_EQ(t.Frames(), (std::vector<std::string>{"\"hex\" 0", "\"bin16\" 4", "info \"k\"", "\"bin16\" 4",
                                                    "info \"k\"", "\"bin16\" 10", "data \"k\" 1024",
                                                    "\"bin16\" 10", "data \"k\" 0", "\"bin16\" 10",
                                                    "data \"k\" 1000", "\"bin16\" 11", "\"hex\" 8"}));
}

TEST(SendBatch, FailuresOfTheBatch) {
    {
        // Nothing to send.
        Sender t;
        t.line.Later(Rinit(CANFDX));
        t.line.Later(Hex(ZFIN, 0));
        EXPECT_EQ(t.Run(), XFER_NOTHING_SENT);
        EXPECT_EQ(t.Frames(), (std::vector<std::string>{"\"hex\" 0", "\"hex\" 8"}));
    }
    {
        // A receiver that never answers ZFIN still gets "OO" behind it.
        Sender t;
        t.line.Later(Rinit(CANFDX));
        EXPECT_EQ(t.Run(), XFER_TOO_MANY_ERRORS);
        std::string sent(t.line.output.begin(), t.line.output.end());
        size_t fin = sent.rfind("**\x18" "B08");
        ASSERT_NE(fin, std::string::npos);
        EXPECT_NE(sent.find("OO", fin), std::string::npos);
    }
    {
        // The last acknowledgement at another position.
        Sender t;
        t.File("e.bin", Ramp(800));
        t.line.Later(Rinit(0));
        t.line.Later(Hex(ZRPOS, 0));
        t.line.Later(Hex(ZACK, 700));
        EXPECT_EQ(t.Run(), XFER_BAD_EOF_POSITION);
    }
    {
        // ZRINIT during the data phase: the receiver gave the file up.
        Sender t;
        t.File("f.bin", Ramp(3000));
        t.line.Later(Rinit(0));
        t.line.Later(Hex(ZRPOS, 0));
        t.line.Later(Rinit(0));
        EXPECT_EQ(t.Run(), XFER_REMOTE_CANCEL);
        std::vector<uint8_t> tail(t.line.output.end() - 10, t.line.output.end());
        EXPECT_NE(tail, std::vector<uint8_t>(10, 0x08));   // no cancel to a receiver that gave up
    }
}

// Garbage on the back channel while streaming: 52 characters end the burst
// with an empty ZCRCE subpacket, 51 do not.
TEST(SendBatch, GarbageOnTheBackChannel) {
    for (int garbage : {51, 52}) {
        Sender t;
        t.File("g.bin", Ramp(500));
        t.line.Later(Rinit(0));
        t.line.Later(zmtest::Cat(Hex(ZRPOS, 0), std::vector<uint8_t>(static_cast<size_t>(garbage), 'x')));
        t.line.Later(Hex(ZRPOS, 0));
        t.line.Later(Hex(ZACK, 500));
        t.line.Later(Rinit(0));
        t.line.Later(Hex(ZFIN, 0));
        t.Run();
        EXPECT_EQ(zmtest::Traced("BackChannel: exceeded garbage count"), garbage == 52) << garbage;
        if (garbage == 51) continue;
        // The empty ZCRCE subpacket goes out before the first ZDATA header.
        std::string sent(t.line.output.begin(), t.line.output.end());
        size_t data = sent.find("*\x18" "A\x0a");
        ASSERT_NE(data, std::string::npos);
        uint16_t crc = zmtest::BitCrc16({'h'});
        std::vector<uint8_t> empty = {0x18, 'h'};
        zmtest::Escaped(empty, static_cast<uint8_t>(crc >> 8));
        zmtest::Escaped(empty, static_cast<uint8_t>(crc));
        size_t at = sent.find(std::string(empty.begin(), empty.end()));
        EXPECT_TRUE(at != std::string::npos && at < data);
    }
}

// An open hook in the manner of the consignment sender: it ignores the name
// that the file list offers, announces a name and a time of its own (the
// time through the list's current time) and sends from its own files.
struct OwnFile {
    std::string path;        // DOS path of the file it sends
    std::string announced;   // the name it announces
    int32_t seconds;         // the time it announces
};
std::vector<OwnFile>& OwnFiles() {
    static std::vector<OwnFile> files;
    return files;
}
std::vector<std::string>& Offered() {
    static std::vector<std::string> names;
    return names;
}

XferFile* AnnouncingOpen(XferSession* s, char* name, const char* mode) {
    Offered().push_back(name);
    if (OwnFiles().empty()) return nullptr;   // status 0: the end of the batch
    OwnFile f = OwnFiles().front();
    OwnFiles().erase(OwnFiles().begin());
    std::snprintf(name, kXferSendNameSize, "%s", f.announced.c_str());
    s->fileList->seconds = f.seconds;
    return zmtest::OpenInOutputFolder(s, const_cast<char*>(f.path.c_str()), mode);
}

TEST(SendBatch, FileListPacesAHookThatAnnouncesItsOwnFiles) {
    Sender t;
    // The list yields two files; the hook has three to send.
    t.File("pace1.txt", Ramp(5));
    t.File("pace2.txt", Ramp(5));
    const std::string folder = plat::ToDosPath(t.dir.path()) + "\\";
    OwnFiles().clear();
    Offered().clear();
    const int32_t times[] = {0x3c000000, 0x3c000100, 0x3c000200};
    for (int i = 0; i < 3; ++i) {
        std::string file = "own" + std::to_string(i) + ".dat";
        zeqtest::WriteBytes(t.dir.file(file), Ramp(static_cast<size_t>(10 + i)));
        OwnFiles().push_back({file, "LETTER" + std::to_string(i) + ".TXT", times[i]});
    }
    zmtest::TestHooks hooks(folder);
    SetXferOpenHook(&AnnouncingOpen);
    t.line.Later(Rinit(0));
    for (uint32_t size : {10u, 11u}) {
        t.line.Later(Hex(ZRPOS, 0));
        t.line.Later(Hex(ZACK, size));
        t.line.Later(Rinit(0));
    }
    t.line.Later(Hex(ZFIN, 0));
    EXPECT_EQ(t.Run(), 2);

    // Each call of the hook was offered the list's current path, and the
    // trace names that path, not the name the previous file was announced under.
    auto lower = [](std::string v) {
        for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return v;
    };
    const std::vector<std::string> paths = {lower(folder + "pace1.txt"), lower(folder + "pace2.txt")};
    EXPECT_EQ(Offered(), paths);
    for (const auto& p : paths) EXPECT_TRUE(zmtest::Traced("Opening file " + p)) << p;
    EXPECT_FALSE(zmtest::Traced("Opening file LETTER0.TXT"));
    // The announced names and times, and the third file was never asked for.
    std::string sent(t.line.output.begin(), t.line.output.end());
    for (int i = 0; i < 2; ++i) {
        char info[64];
        int n = std::snprintf(info, sizeof info, "LETTER%d.TXT%c%d %lo 0", i, 0, 10 + i,
                              static_cast<unsigned long>(times[i]));
        EXPECT_NE(sent.find(std::string(info, static_cast<size_t>(n))), std::string::npos) << i;
    }
    EXPECT_EQ(OwnFiles().size(), 1u);
}

}  // namespace
