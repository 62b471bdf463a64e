// The receive engine against scripted senders on a port over memory (the
// process clock is manual, so the far end's pauses and every time-out pass
// at once): file names, file information, positions, errors.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/tests/zmodem/zmodem_fixture.h"
#include "gateway/zmodem/zmodem.h"
#include "platform/clock.h"
#include "platform/dos_path.h"
#include "tests/fixtures/testfix.h"

namespace {

using namespace std::string_literals;
using zmtest::Bytes;
using zmtest::Cat;

// A test queues the far end's bytes with line.Later, calls Run once the script is complete, and
// then examines line.output, the trace and the delivered files. Member order matters: the clock
// must exist before it is installed, and dir before out is derived from it. The destructor body
// deletes the hooks while the folder and the clock are still there.
struct Receiver {
    plat::ManualClock clock;
    plat::ScopedClock use{clock};
    zeqtest::TempDir dir{"zmrecv"};
    std::string out = dir.file("out");
    zmtest::MemoryPort line;
    zmtest::TestHooks* hooks = nullptr;

    Receiver() {
        // The hooks are pointed at this folder, so it is created before them.
        mkdir(out.c_str(), 0755);
        hooks = new zmtest::TestHooks(plat::ToDosPath(out) + "\\");
    }
    ~Receiver() { delete hooks; }
    // XferReceiveOptions gets a bare pointer without a length, so the list must carry its own end
    // mark. Taking the vector by value gives a writable array that lives for the whole call.
    int Run(std::vector<int32_t> options = {0}) {
        return XferReceiveOptions(&line.port, &zmtest::TraceLine, nullptr, options.data());
    }
    // Decodes the complete output again on each call, so it can be used at any point after Run.
    // Each pair is the header type and its four bytes as one number, first byte lowest.
    std::vector<std::pair<int, uint32_t>> Sent() const { return zmtest::SentHexHeaders(line.output); }
    int Count(int type) const {
        int n = 0;
        for (auto& h : Sent()) n += h.first == type;
        return n;
    }
};

// Byte i is i * 13 + 5 modulo 256, starting 5, 18, 31. Since 13 is odd, all 256 values occur
// before the pattern repeats, so any ramp of 256 bytes or more includes the values that need
// escaping.
std::vector<uint8_t> Ramp(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
    return v;
}

TEST(ReceiveBatch, TwoFilesWithInformation) {
    Receiver r;
    auto a = Ramp(3000), b = Ramp(1);
    // The literal is split after \0 because a following digit would be read as part of the octal
    // escape. The s suffix keeps the bytes behind the zero, which a conversion from a plain C
    // string would drop. After the name come the length in decimal, then the time and the mode in
    // octal.
    r.line.Later(zmtest::OfferFile("first.txt\0" "3000 14567654321 100644"s, 0, 0));
    r.line.Later(zmtest::DataFrames(a));
    r.line.Later(zmtest::EndOfFile(3000));
    // The explicit length of 12 covers ten letters, the zero and the "1"; without it the string
    // would end at the zero and the file length would be lost.
    r.line.Later(zmtest::OfferFile(std::string("second.bin\0" "1", 12)));
    r.line.Later(zmtest::DataFrames(b));
    r.line.Later(zmtest::EndOfFile(1));
    r.line.Later(zmtest::Finish());
    EXPECT_EQ(r.Run(), 2);
    EXPECT_EQ(zmtest::Delivered(), (std::vector<std::string>{"first.txt", "second.bin"}));
    // The time is octal; without one it is unknown.
    EXPECT_EQ(zmtest::DeliveredTimes(), (std::vector<int32_t>{014567654321, -1}));
    EXPECT_TRUE(zeqtest::ReadBytes(r.out + "/first.txt") == a);
    EXPECT_TRUE(zeqtest::ReadBytes(r.out + "/second.bin") == b);
    auto sent = r.Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().first, ZRINIT);
    EXPECT_EQ(sent.front().second, 0x27000000u);   // ZF0 = CANFDX|CANOVIO|CANBRK|CANFC32
    // One request for a position per file, so neither file needed a repeat.
    EXPECT_EQ(r.Count(ZRPOS), 2);
    EXPECT_EQ(r.Count(ZFIN), 1);
    // A cancel sequence ends in backspaces, so a last byte of 0x08 would mean that the receiver
    // aborted a batch that went well.
    EXPECT_EQ(r.line.output.size() >= 20 && r.line.output[r.line.output.size() - 1] == 0x08, false);
}

// offered is the bare name as the sender gives it; the test adds the zero and the file length.
struct NameCase {
    const char* label;
    std::string offered;
    const char* stored;   // "" when the offer is refused
};

class OfferedName : public ::testing::TestWithParam<NameCase> {};

TEST_P(OfferedName, StoredOrRefused) {
    const NameCase& c = GetParam();
    Receiver r;
    std::string info = c.offered;
    // Added separately so that it works for every case, the empty name included, where the
    // information starts with the zero.
    info.push_back('\0');
    info += "5";
    r.line.Later(zmtest::OfferFile(info));
    // The data and the end of file are queued even for names that are refused. The receiver must
    // then pass over them and still reach the sender's ZFIN.
    r.line.Later(zmtest::DataFrames(Bytes("hello")));
    r.line.Later(zmtest::EndOfFile(5));
    r.line.Later(zmtest::Finish());
    int result = r.Run();
    if (*c.stored) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(zmtest::Delivered(), std::vector<std::string>{c.stored});
        EXPECT_EQ(zeqtest::ReadText(r.out + "/" + c.stored), "hello");
    } else {
        // Refused with ZSKIP; the batch goes on and ends well.
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(zmtest::Delivered().empty());
        EXPECT_EQ(r.Count(ZSKIP), 1);
    }
    // Nothing lands anywhere else.
    EXPECT_FALSE(zeqtest::Exists(r.dir.file("evil")));
    // Folder parts of an offered name must not be created under the output folder either.
    EXPECT_FALSE(zeqtest::Exists(r.dir.file("out/sub")));
}

// Folders and drives are cut off before the name is judged, so "x/.." is refused as ".." and
// "evil/" as an empty name. 143 characters are still accepted and 200 are not. "a\x01" "b" is
// split because the hex escape would otherwise take the b as a further digit.
INSTANTIATE_TEST_SUITE_P(
    Receive, OfferedName,
    ::testing::Values(NameCase{"plain", "a.txt", "a.txt"}, NameCase{"backslash_folders", "DIR\\SUB\\A.TXT", "A.TXT"},
                      NameCase{"slash_folders", "dir/sub/a.txt", "a.txt"}, NameCase{"drive", "C:a.txt", "a.txt"},
                      NameCase{"blanks", "mail of today.txt", "mail of today.txt"},
                      NameCase{"climbing", "..", ""}, NameCase{"climbing_after_folder", "x/..", ""},
                      NameCase{"empty", "", ""}, NameCase{"trailing_slash", "evil/", ""},
                      NameCase{"control", "a\x01" "b", ""}, NameCase{"wildcard", "*.zas", ""},
                      NameCase{"too_long", std::string(200, 'n'), ""},
                      NameCase{"longest", std::string(143, 'n'), "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"}),
    [](const ::testing::TestParamInfo<NameCase>& i) { return std::string(i.param.label); });

TEST(ReceiveBatch, KeepingFoldersStillRefusesPaths) {
    Receiver r;
    // Joined to the output folder, this path would go into evil, back to out, up to dir and end at
    // dir/evil, which is the place checked below. The length 17 is 15 characters, the zero and the
    // "5".
    r.line.Later(zmtest::OfferFile(std::string("evil/../../evil\0" "5", 17)));
    r.line.Later(zmtest::Finish());
    EXPECT_EQ(r.Run({XFER_OPT_KEEP_FOLDERS, XFER_OPT_END}), 0);
    EXPECT_EQ(r.Count(ZSKIP), 1);
    EXPECT_FALSE(zeqtest::Exists(r.dir.file("evil")));
}

TEST(ReceiveBatch, NameWithoutTerminatorFillingTheSubpacket) {
    Receiver r;
    // 1024 bytes fill the transfer buffer to its end, so there is no zero inside the subpacket to
    // stop a search for the end of the name.
    std::vector<uint8_t> info(1024, 'q');
    r.line.Later(Cat(zmtest::BinaryHeader(ZFILE, {0, 0, 0, 0}, true), zmtest::Subpacket(info, 'k', true)));
    r.line.Later(zmtest::Finish());
    EXPECT_EQ(r.Run(), 0);
    EXPECT_EQ(r.Count(ZSKIP), 1);
}

TEST(ReceiveBatch, DataAtAnotherPositionIsAnsweredWithZrpos) {
    Receiver r;
    auto data = Ramp(2048);
    r.line.Later(zmtest::OfferFile(std::string("f\0" "2048", 6)));
    // This frame claims position 1024 while the file is still at 0. Its bytes must not be written;
    // the receiver asks for position 0 again, and the frame queued next starts there.
    r.line.Later(zmtest::DataFrames(std::vector<uint8_t>(data.begin() + 1024, data.end()), 1024));
    r.line.Later(zmtest::DataFrames(data));
    r.line.Later(zmtest::EndOfFile(2048));
    r.line.Later(zmtest::Finish());
    EXPECT_EQ(r.Run(), 1);
    EXPECT_TRUE(zmtest::Traced("ReadFileData: Mismatch in rx_pos"));
    // One ZRPOS starts the file and the second answers the mismatch.
    EXPECT_EQ(r.Count(ZRPOS), 2);
    EXPECT_TRUE(zeqtest::ReadBytes(r.out + "/f") == data);
}

TEST(ReceiveBatch, BadSubpacketsUpToTheLimit) {
    Receiver r;
    r.line.Later(zmtest::OfferFile(std::string("f\0" "100", 5)));
    // The last argument spoils the CRC of the subpacket, while the header in front of it stays
    // valid. The receiver therefore accepts the position and fails on the data each time.
    std::vector<uint8_t> bad = Cat(zmtest::BinaryHeader(ZDATA, {0, 0, 0, 0}, true),
                                   zmtest::Subpacket(Ramp(100), 'h', true, true));
    // The script holds no good frame, so the batch can end only through the error limit, which ten
    // failures must reach.
    for (int i = 0; i < 10; ++i) r.line.Later(bad);
    EXPECT_EQ(r.Run(), XFER_TOO_MANY_ERRORS);
    EXPECT_TRUE(zmtest::Delivered().empty());
    // The remote is told to stop: ten CAN and ten backspaces.
    ASSERT_GE(r.line.output.size(), 20u);
    // Relies on the size check just above, since stepping back 20 bytes from the end of a shorter
    // output would be undefined.
    std::vector<uint8_t> tail(r.line.output.end() - 20, r.line.output.end());
    std::vector<uint8_t> cancel(10, 0x18);
    cancel.insert(cancel.end(), 10, 0x08);
    EXPECT_EQ(tail, cancel);
}

TEST(ReceiveBatch, RepeatedOfferAfterABadOne) {
    Receiver r;
    auto data = Ramp(10);
    // The subpacket with the name "x" has a wrong CRC, so that name must not be used. The result
    // of 1 counts just the good offer of "g" that follows, and the single error does not end the
    // batch.
    r.line.Later(Cat(zmtest::BinaryHeader(ZFILE, {0, 0, 0, 0}, true), zmtest::Subpacket(Bytes("x"), 'k', true, true)));
    r.line.Later(zmtest::OfferFile(std::string("g\0" "10", 4)));
    r.line.Later(zmtest::DataFrames(data));
    r.line.Later(zmtest::EndOfFile(10));
    r.line.Later(zmtest::Finish());
    EXPECT_EQ(r.Run(), 1);
    EXPECT_TRUE(zeqtest::ReadBytes(r.out + "/g") == data);
}

TEST(ReceiveBatch, SubpacketsLongerThanTheBufferAreRefused) {
    Receiver r;
    r.line.Later(zmtest::OfferFile(std::string("f\0" "2000", 6)));
    // The CRC is correct here, unlike in BadSubpacketsUpToTheLimit, so the length of 2000 against
    // a buffer of 1024 is what makes the receiver count an error.
    std::vector<uint8_t> big = Cat(zmtest::BinaryHeader(ZDATA, {0, 0, 0, 0}, true),
                                   zmtest::Subpacket(Ramp(2000), 'h', true));
    for (int i = 0; i < 10; ++i) r.line.Later(big);
    EXPECT_EQ(r.Run(), XFER_TOO_MANY_ERRORS);
    EXPECT_TRUE(zmtest::Delivered().empty());
}

TEST(ReceiveBatch, RemoteCancelDuringData) {
    Receiver r;
    r.line.Later(zmtest::OfferFile(std::string("f\0" "2000", 6)));
    // The eight CAN bytes arrive in the middle of an unfinished subpacket. ZMODEM takes five in a
    // row as a cancel, so they must be recognised while data is being read and not just between
    // frames.
    r.line.Later(Cat(zmtest::BinaryHeader(ZDATA, {0, 0, 0, 0}, true), Bytes("abc\x18\x18\x18\x18\x18\x18\x18\x18")));
    EXPECT_EQ(r.Run(), XFER_REMOTE_CANCEL);
    EXPECT_TRUE(zmtest::Delivered().empty());
    // The receiver's own cancel ends in backspaces. The output can't be empty here, because the
    // file could not have started without a ZRINIT and a ZRPOS.
    EXPECT_NE(r.line.output.back(), 0x08);   // no cancel back
}

TEST(ReceiveBatch, SenderStartingWithZrqinitGetsAnotherZrinit) {
    Receiver r;
    // The "rz\r" that senders print for a login shell is plain text in front of the header, and
    // the receiver has to skip it.
    r.line.Later(Cat(Bytes("rz\r"), Bytes(zmtest::HexHeader(ZRQINIT, {0, 0, 0, 0}))));
    r.line.Later(zmtest::Finish());
    EXPECT_EQ(r.Run(), 0);
    EXPECT_TRUE(zmtest::Traced("GetFileName: frame_type=0"));
    // The first ZRINIT opens the session before anything has arrived; the second answers the
    // ZRQINIT.
    EXPECT_EQ(r.Count(ZRINIT), 2);
}

TEST(ReceiveBatch, OptionListsGiveTheSameBatch) {
    std::vector<std::vector<uint8_t>> outputs;
    // The 5 and the 9 are arguments of the options before them and must be stepped over, not read
    // as options. If one were taken as a code of its own, the lists would no longer behave alike.
    for (std::vector<int32_t> options : {std::vector<int32_t>{XFER_OPT_RESUME, XFER_OPT_END},
                                         std::vector<int32_t>{XFER_OPT_RESUME, XFER_OPT_NONE, XFER_OPT_END},
                                         std::vector<int32_t>{XFER_OPT_RESUME, XFER_OPT_UNUSED_VALUE, 5, XFER_OPT_UNUSED_VALUE2, 9,
                                                              XFER_OPT_NONE, XFER_OPT_END}}) {
        // A new folder for each pass matters because every list asks for resumption: a file "f"
        // left by the previous pass would change the position asked for and with it the output.
        Receiver r;
        r.line.Later(zmtest::OfferFile(std::string("f\0" "3", 3)));
        r.line.Later(zmtest::DataFrames(Bytes("abc")));
        r.line.Later(zmtest::EndOfFile(3));
        r.line.Later(zmtest::Finish());
        EXPECT_EQ(r.Run(options), 1);
        outputs.push_back(r.line.output);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(outputs[0], outputs[2]);
}

TEST(ReceiveBatch, UnknownOptionsSendNothing) {
    // Send-only codes, and codes that are no option at all.
    for (int32_t code : std::vector<int32_t>{XFER_OPT_RECURSIVE, 1016, XFER_OPT_NO_STREAMING, XFER_OPT_ZMNEWL, XFER_OPT_ZMNEW,
                         XFER_OPT_WINDOW_SIZE, 2000, -1}) {
        Receiver r;
        // The doubtful code comes after a valid option, so the whole list has to be checked before
        // the first byte goes out. Starting on the valid part would leave a ZRINIT in the output.
        EXPECT_EQ(r.Run({XFER_OPT_RESUME, code, XFER_OPT_END}), XFER_BAD_OPTION) << code;
        EXPECT_TRUE(r.line.output.empty());
    }
    // The opposite direction: XFER_OPT_ZMNEWL, refused by the receiver above, is accepted here,
    // and holding during writes is the one that does not belong.
    for (int32_t code : std::vector<int32_t>{XFER_OPT_HOLD_DURING_WRITES, 1016, 2000}) {
        zmtest::MemoryPort line;
        int32_t options[] = {XFER_OPT_ZMNEWL, XFER_OPT_RESUME, code, XFER_OPT_END};
        EXPECT_EQ(XferSendOptions(&line.port, "*.*", nullptr, nullptr, options), XFER_BAD_OPTION) << code;
        EXPECT_TRUE(line.output.empty());
    }
}

TEST(ReceiveBatch, ResumeContinuesAPartialFile) {
    Receiver r;
    auto data = Ramp(3000);
    zeqtest::WriteBytes(r.out + "/part", std::vector<uint8_t>(data.begin(), data.begin() + 1000));
    r.line.Later(zmtest::OfferFile(std::string("part\0" "3000", 9)));
    // The second argument is the file position of the first byte passed, so the sender's frame
    // starts exactly where the local copy ends.
    r.line.Later(zmtest::DataFrames(std::vector<uint8_t>(data.begin() + 1000, data.end()), 1000));
    r.line.Later(zmtest::EndOfFile(3000));
    r.line.Later(zmtest::Finish());
    EXPECT_EQ(r.Run({XFER_OPT_RESUME, XFER_OPT_END}), 1);
    EXPECT_TRUE(zmtest::Traced("Resuming at offset 1000"));
    auto sent = r.Sent();
    bool askedFrom1000 = false;
    // Looks through all headers, since the ZRINIT comes first. Checking the request itself matters
    // because the finished file would look the same after a transfer from the start.
    for (auto& h : sent) askedFrom1000 |= h.first == ZRPOS && h.second == 1000;
    EXPECT_TRUE(askedFrom1000);
    EXPECT_TRUE(zeqtest::ReadBytes(r.out + "/part") == data);
}

TEST(ReceiveBatch, HoldAroundDiskWrites) {
    for (bool hold : {false, true}) {
        Receiver r;
        // The announced length matches the 2000 bytes sent, which the frame carries as 1024 and
        // 976.
        r.line.Later(zmtest::OfferFile("h\0" "2000"s));
        r.line.Later(zmtest::DataFrames(Ramp(2000)));
        r.line.Later(zmtest::EndOfFile(2000));
        r.line.Later(zmtest::Finish());
        EXPECT_EQ(r.Run(hold ? std::vector<int32_t>{XFER_OPT_HOLD_DURING_WRITES, XFER_OPT_END}
                                : std::vector<int32_t>{XFER_OPT_END}), 1);
        // The seek and the write of the frame's two subpackets, each between
        // hold on and hold off.
        EXPECT_EQ(r.line.holds, hold ? (std::vector<int>{1, 0, 1, 0}) : std::vector<int>{});
        // The driver's "not supported" does not stay in the port status.
        EXPECT_EQ(r.line.port.status, 0);
        EXPECT_TRUE(zeqtest::ReadBytes(r.out + "/h") == Ramp(2000));
    }
}

}  // namespace
