/*
 * Checks the services that turn configured paths into working folders, and those that lock, append
 * to, count in and search small files below them. FoldersTest gives each of its tests a temporary
 * home folder and a zeroed configuration, published through the global PostOfficeCfg. The tests
 * fill the raw record or the derived folder fields by hand, call a service, and compare strings,
 * return codes or the bytes on disk. Much of the effort goes into the limit of 127 characters: a
 * path that does not fit must come out empty, since a cut path would name another folder.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "platform/lock.h"
#include "store/config/post_office.h"
#include "store/ini/ini_reader.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "tests/fixtures/testfix.h"

namespace {

// Stores a length byte and then the characters, with no terminator. A shorter text leaves the tail
// of the previous one behind, which the length byte hides. The text must be at most 255 characters
// long and fit the field.
void SetLp(uint8_t* field, const std::string& text) {
    field[0] = static_cast<uint8_t>(text.size());
    std::memcpy(field + 1, text.data(), text.size());
}

class FoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetHomeDir(dir.dos().c_str());
        std::memset(&cfg, 0, sizeof cfg);
        PostOfficeCfg = &cfg;
    }
    // The globals outlive the fixture, and cfg is destroyed with it, so the pointer must not stay
    // set for a later test.
    void TearDown() override {
        PostOfficeCfg = nullptr;
        SetHomeDir("");
    }
    zeqtest::TempDir dir{"zeq-folders"};
    PostOfficeConfig cfg;
};

TEST_F(FoldersTest, FolderSetFromTheRecord) {
    plat::SetDriveRoot('P', dir.path());
    SetLp(cfg.Record.PostOfficePath, "P:\\POSTA");
    SetLp(cfg.Record.MailboxPath, "P:\\POSTA\\SCHR\\");
    SetLp(cfg.Record.ArchivePath, "P:\\POSTA\\.\\X\\..\\ARCH");
    SetLp(cfg.Record.GatewayPath, "P:\\GATE");
    SetLp(cfg.Record.X400InPath, "P:\\X400\\IN");
    SetLp(cfg.Record.TeletextPath, "P:\\TTX");
    ASSERT_EQ(SetupPostOfficeDirs(&cfg), 1);
    EXPECT_EQ(std::string(IniFileName), dir.dos() + "mszeq.ini");
    EXPECT_STREQ(cfg.PostovniAdresar, "P:\\POSTA");          // as the source has it
    EXPECT_STREQ(cfg.AdresarSeSchrankami, "P:\\POSTA\\SCHR\\");
    EXPECT_STREQ(cfg.AdresarSArchivem, "P:\\POSTA\\ARCH\\");
    EXPECT_STREQ(cfg.AdresarSGate, "P:\\GATE\\");
    EXPECT_STREQ(cfg.AdresarX400In, "P:\\X400\\IN\\");
    EXPECT_STREQ(cfg.AdresarSTeletext, "P:\\TTX\\");
    // Empty paths become the current folder.
    std::string current = plat::CurrentDosFolder();
    // The derived folders end in a backslash, so the expected value gets one too, unless it has it
    // already.
    if (current.back() != '\\') current += '\\';
    EXPECT_EQ(cfg.AdresarX400Out, current);
    EXPECT_EQ(cfg.InternetExchangeAdresar, current);
    plat::SetDriveRoot('P', "");
}

TEST_F(FoldersTest, OverLongPathIsRefusedNotCut) {
    std::string longPath = "C:\\" + std::string(130, 'A');
    SetLp(cfg.Record.PostOfficePath, "C:\\POSTA");
    SetLp(cfg.Record.GatewayPath, longPath);
    // The result covers the whole set, yet a path that fits is still filled in during a failing
    // call: the post-office folder is set, the gateway folder is empty.
    EXPECT_EQ(SetupPostOfficeDirs(&cfg), 0);
    EXPECT_STREQ(cfg.AdresarSGate, "");
    EXPECT_STREQ(cfg.PostovniAdresar, "C:\\POSTA");
    // Exactly 127 characters still fit (with the backslash added).
    SetLp(cfg.Record.GatewayPath, "C:\\" + std::string(123, 'A'));
    // 3 + 123 = 126 characters, and the added backslash makes 127.
    EXPECT_EQ(SetupPostOfficeDirs(&cfg), 1);
    EXPECT_EQ(std::strlen(cfg.AdresarSGate), 127u);
    // One character more: 127 before the backslash, which then has no room.
    SetLp(cfg.Record.GatewayPath, "C:\\" + std::string(124, 'A'));
    EXPECT_EQ(SetupPostOfficeDirs(&cfg), 0);
    // PostovniAdresar keeps the source's form, but it is used with a backslash
    // (mailbox folders, the counter): 127 characters without one leave no room.
    SetLp(cfg.Record.GatewayPath, "C:\\GATE");
    SetLp(cfg.Record.PostOfficePath, "C:\\" + std::string(123, 'P'));
    EXPECT_EQ(SetupPostOfficeDirs(&cfg), 1);
    EXPECT_EQ(std::strlen(cfg.PostovniAdresar), 126u);
    // Here the backslash is part of the source, so 127 characters are stored as they are.
    SetLp(cfg.Record.PostOfficePath, "C:\\" + std::string(123, 'P') + "\\");
    EXPECT_EQ(SetupPostOfficeDirs(&cfg), 1);
    EXPECT_EQ(std::strlen(cfg.PostovniAdresar), 127u);
    SetLp(cfg.Record.PostOfficePath, "C:\\" + std::string(124, 'P'));
    EXPECT_EQ(SetupPostOfficeDirs(&cfg), 0);
    // The folder of the previous call must not survive the refusal.
    EXPECT_STREQ(cfg.PostovniAdresar, "");
    EXPECT_STREQ(cfg.AdresarSGate, "C:\\GATE\\");
    SetLp(cfg.Record.PostOfficePath, "C:\\POSTA");
    // A relative path that fits, but not once the current folder is put in front.
    SetLp(cfg.Record.GatewayPath, std::string(126, 'B'));
    EXPECT_EQ(SetupPostOfficeDirs(&cfg), 0);
    EXPECT_STREQ(cfg.AdresarSGate, "");
}

TEST_F(FoldersTest, LockRangeToTheEnd) {
    std::string path = dir.file("shared.dat");
    zeqtest::WriteBytes(path, std::vector<uint8_t>(16, 0));
    // Both descriptors belong to this process, so the refusals below need locks that are held per
    // open file. Locks owned by the process would let b through.
    int a = plat::OpenFile(path, O_RDWR);
    int b = plat::OpenFile(path, O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Start plus length would pass the 31-bit range, so the lock is expected to end at 0x7FFFFFFE:
    // that byte is refused to b, while 3 and 0x7FFFFFFF are free. The file has only 16 bytes; a
    // lock may reach beyond its end.
    ASSERT_EQ(LockRange(path.c_str(), a, 4, 0x7FFFFFFF), 1);
    EXPECT_EQ(LockRange(path.c_str(), b, 4, 1), 0);
    EXPECT_EQ(LockRange(path.c_str(), b, 0x7FFFFFFE, 1), 0);
    EXPECT_EQ(LockRange(path.c_str(), b, 3, 1), 1);
    EXPECT_EQ(LockRange(path.c_str(), b, 0x7FFFFFFF, 1), 1);
    UnlockRange(path.c_str(), b, 3, 1);
    UnlockRange(path.c_str(), b, 0x7FFFFFFF, 1);
    UnlockRange(path.c_str(), a, 4, 0x7FFFFFFF);   // the same arguments release it all
    // Succeeds only if nothing of a's range is left.
    EXPECT_EQ(LockRange(path.c_str(), b, 0, 0x7FFFFFFF), 1);
    UnlockRange(path.c_str(), b, 0, 0x7FFFFFFF);
    plat::CloseFile(a);
    plat::CloseFile(b);
}

TEST_F(FoldersTest, MailboxNotes) {
    std::strcpy(cfg.PostovniAdresar, dir.dos().c_str());
    cfg.PostovniAdresar[std::strlen(cfg.PostovniAdresar) - 1] = '\0';   // without the backslash
    // A fixed clock lets the time text built further down match the one already written into the
    // notes.
    plat::ManualClock clock(1700000000);
    plat::ScopedClock use(clock);
    EXPECT_EQ(AppendMailboxNote(0x1A, "nic"), 0);   // no mailbox folder
    // A mailbox folder is named by the user number in eight lower-case hex digits.
    ASSERT_EQ(plat::MakeFolder(dir.file("0000001a")), 0);
    ASSERT_EQ(AppendMailboxNote(0x1A, "prvni"), 1);
    ASSERT_EQ(AppendMailboxNote(0x1A, std::string(300, 'x').c_str()), 1);
    // A note that cannot be written is reported, not passed off as written.
    ASSERT_EQ(plat::MakeFolder(dir.file("0000001b")), 0);
    // A folder in the place of the note file makes the write fail although the mailbox exists: -1,
    // where a missing mailbox gives 0.
    ASSERT_EQ(plat::MakeFolder(dir.file("0000001b/mzeq.msg")), 0);
    EXPECT_EQ(AppendMailboxNote(0x1B, "ztracena"), -1);

    // A post-office folder of 127 characters has no room for its backslash:
    // no note, neither in the folder whose name is the cut one nor in the
    // mailbox of that number below the current folder.
    std::string cut(126 - dir.dos().size(), 'c');
    ASSERT_EQ(plat::MakeFolder(dir.file(cut)), 0);
    ASSERT_EQ(plat::MakeFolder(dir.file(cut + "/0000001a")), 0);
    std::string postOffice = cfg.PostovniAdresar;
    std::strcpy(cfg.PostovniAdresar, (dir.dos() + cut + "c").c_str());
    ASSERT_EQ(std::strlen(cfg.PostovniAdresar), 127u);
    std::string saved = plat::CurrentDosFolder();
    // Puts a mailbox of the right number below the current folder, so a note written through an
    // empty or relative path would be noticed.
    ASSERT_TRUE(plat::SetCurrentFolder(dir.dos() + cut));
    EXPECT_EQ(AppendMailboxNote(0x1A, "jinam"), 0);
    ASSERT_TRUE(plat::SetCurrentFolder(saved));
    EXPECT_FALSE(zeqtest::Exists(dir.file(cut + "/0000001a/mzeq.msg")));
    std::strcpy(cfg.PostovniAdresar, postOffice.c_str());

    DateTimeParts parts;
    NowDosDateTime(&parts);
    char hm[8];
    HourMinuteText(hm, &parts);
    auto bytes = zeqtest::ReadBytes(dir.file("0000001a/mzeq.msg"));
    std::string first = std::string(hm) + " : prvni";
    // The notes follow each other without a separator, each a length byte and its text. The second
    // is cut to 255 characters including the time: 5 + 3 characters of prefix leave 247 of the 300
    // x.
    ASSERT_EQ(bytes.size(), 1 + first.size() + 1 + 255);
    EXPECT_EQ(bytes[0], first.size());
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 1 + first.size()), first);
    size_t second = 1 + first.size();
    EXPECT_EQ(bytes[second], 255);
    EXPECT_EQ(std::string(bytes.begin() + second + 1, bytes.begin() + second + 10), std::string(hm) + " : x");
}

// The counter is four bytes, low byte first, and a missing file counts from zero. The return value
// is success, not the count: the second call returns 1 while the file holds 2.
TEST_F(FoldersTest, CounterFiles) {
    std::string path = dir.file("mzeq.pdf");
    EXPECT_EQ(IncrementCounterFile(path.c_str()), 1);
    EXPECT_EQ(zeqtest::Hex(zeqtest::ReadBytes(path)), "01000000");
    std::strcpy(GatewayLocalFolder, dir.dos().c_str());
    EXPECT_EQ(IncrementPdfCounter(), 1);
    EXPECT_EQ(zeqtest::Hex(zeqtest::ReadBytes(path)), "02000000");
    GatewayLocalFolder[0] = '\0';
    zeqtest::WriteBytes(path, {0xFF, 0xFF, 0xFF, 0xFF});
    // 0xFFFFFFFF wraps to zero and still counts as success.
    EXPECT_EQ(IncrementCounterFile(path.c_str()), 1);
    EXPECT_EQ(zeqtest::Hex(zeqtest::ReadBytes(path)), "00000000");
    EXPECT_EQ(IncrementCounterFile(dir.file("none/mzeq.pdf").c_str()), 0);
}

TEST_F(FoldersTest, PathFiles) {
    uint8_t record[256];
    EXPECT_EQ(ReadPathFile(record, dir.file("none.dat").c_str()), 138);
    zeqtest::WriteBytes(dir.file("short.dat"), std::vector<uint8_t>(100, 1));
    EXPECT_EQ(ReadPathFile(record, dir.file("short.dat").c_str()), 407);
    // 20 bytes come before the path, then 256 for its length byte and up to 255 characters.
    std::vector<uint8_t> file(276, 0);
    file[20] = 7;
    std::memcpy(&file[21], "D:\\DATA", 7);
    zeqtest::WriteBytes(dir.file("path.dat"), file);
    ASSERT_EQ(ReadPathFile(record, dir.file("path.dat").c_str()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record + 1), record[0]), "D:\\DATA");
    EXPECT_NE(DataRootField(), nullptr);

    char out[256];
    EXPECT_STREQ(DosPath2Unix(out, "C:\\POSTA\\X"), "C:\\POSTA\\X");
    // The literal is split because the C of the path would otherwise be read as another hex digit
    // of the escape. The 8 is the length of C:\POSTA.
    const char shortString[] = "\x08" "C:\\POSTA";
    EXPECT_STREQ(DosPath2Unix(out, shortString), "C:\\POSTA");
    EXPECT_STREQ(DosPath2Unix(out, "posta\\x"), "");
    EXPECT_STREQ(DosPath2Unix(out, "zz:x"), "z:x");   // 'z' read as a length, stopped at the end
}

// The name stands between 0x11 and 0x10. Without a closing mark it runs to the end of the text; a
// closing mark ahead of the opening one gives an empty name.
TEST(SmallServices, ExtractMarkedName) {
    const struct {
        const char* text;
        const char* name;
    } rows[] = {
        {"text \x11Seznam\x10 dal", "Seznam"},
        {"\x10 x \x11Seznam\x10", ""},
        {"bez znacky", ""},
        {"\x11konec bez", "konec bez"},
        {"\x11\x10", ""},
    };
    char out[256];
    for (const auto& r : rows) EXPECT_STREQ(ExtractMarkedName(out, r.text), r.name) << r.text;
}

TEST(SmallServices, ListFiles) {
    zeqtest::TempDir dir("zeq-lists");
    auto write = [&](const char* file, const char* name) {
        // The list's name is a length-prefixed string at offset 330 of a 381-byte file.
        std::vector<uint8_t> data(381, 0);
        data[330] = static_cast<uint8_t>(std::strlen(name));
        std::memcpy(&data[331], name, std::strlen(name));
        zeqtest::WriteBytes(dir.file(file), data);
    };
    write("a.smm", "Prodej");
    write("b.smm", "Nakup");
    zeqtest::WriteBytes(dir.file("c.smm"), std::vector<uint8_t>(100, 0));   // too short
    // The stored name is lowered for the comparison but the argument is not, so callers must pass
    // lower case. FindListFile below accepts NAKUP, so it lowers the marked name first.
    EXPECT_EQ(ListFileHasName(dir.file("b.smm").c_str(), "nakup"), 1);
    EXPECT_EQ(ListFileHasName(dir.file("b.smm").c_str(), "Nakup"), 0);
    EXPECT_EQ(ListFileHasName(dir.file("c.smm").c_str(), ""), 0);
    char out[128];
    std::string folder = dir.dos();
    // The folder is given without its backslash; the path found has it.
    folder.pop_back();
    EXPECT_EQ(std::string(FindListFile(out, "pro \x11NAKUP\x10", folder.c_str())), dir.dos() + "b.smm");
    EXPECT_STREQ(FindListFile(out, "pro \x11Jiny\x10", folder.c_str()), "");
    EXPECT_STREQ(FindListFile(out, "bez znacky", folder.c_str()), "");

    // In a folder whose path leaves no room for the file's name the list is
    // not found, rather than given as a cut path that names another file.
    std::string deepName(126 - dir.dos().size(), 'd');
    ASSERT_EQ(plat::MakeFolder(dir.file(deepName)), 0);
    std::string deep = dir.dos() + deepName;
    ASSERT_EQ(deep.size(), 126u);
    std::vector<uint8_t> data(381, 0);
    data[330] = 5;
    std::memcpy(&data[331], "Dlouh", 5);
    zeqtest::WriteBytes(dir.file(deepName + "/x.smm"), data);
    // Old content in the buffer shows that a failed search empties it.
    std::strcpy(out, "zbytek");
    EXPECT_STREQ(FindListFile(out, "\x11" "dlouh\x10", deep.c_str()), "");
}

}  // namespace
