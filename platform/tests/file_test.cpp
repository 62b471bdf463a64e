// File operations and packed DOS file times.
#include "platform/file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/dos_path.h"
#include "tests/fixtures/testfix.h"

namespace {

using zeqtest::TempDir;

class PlatFiles : public ::testing::Test {
protected:
    void SetUp() override {
        plat::ClearDriveRoots();
        plat::SetDriveRoot('F', tmp.path());
    }
    void TearDown() override { plat::ClearDriveRoots(); }
    // Reads the time with the system's own stat and a Linux path, so a mistake in plat's time or
    // path code cannot hide itself. Fractions of a second are dropped.
    int64_t MtimeOf(const std::string& linuxPath) {
        struct stat st;
        EXPECT_EQ(stat(linuxPath.c_str(), &st), 0) << linuxPath;
        return st.st_mtim.tv_sec;
    }
    TempDir tmp{"plat-file"};
};

TEST_F(PlatFiles, TextModeWritesCrLf) {
    int h = plat::OpenFile("F:\\LOG.TXT", O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenText);
    ASSERT_GT(h, 2);
    // The count returned is that of the caller's bytes. Here 6 go in and 9 reach the disk, because
    // each of the three \n gains a \r; the \r already in the text is left alone, which gives
    // \r\r\n.
    EXPECT_EQ(plat::WriteFile(h, "a\nb\r\n\n", 6), 6);
    EXPECT_EQ(plat::WriteFile(h, "no line end", 11), 11);
    ASSERT_EQ(plat::CloseFile(h), 0);
    EXPECT_EQ(zeqtest::ReadText(tmp.file("LOG.TXT")), "a\r\nb\r\r\n\r\nno line end");

    // The handle number comes back for a binary open: no translation there.
    h = plat::OpenFile("F:\\BIN.DAT", O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenBinary);
    ASSERT_GT(h, 2);
    EXPECT_EQ(plat::WriteFile(h, "a\nb\n", 4), 4);
    plat::CloseFile(h);
    EXPECT_EQ(zeqtest::ReadText(tmp.file("BIN.DAT")), "a\nb\n");

    // A large text write (beyond the stack buffer) is translated whole.
    std::string big;
    for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + "\n";
    h = plat::OpenFile("F:\\BIG.TXT", O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenText);
    ASSERT_EQ(plat::WriteFile(h, big.data(), big.size()), static_cast<long>(big.size()));
    plat::CloseFile(h);
    std::string expected;
    for (char c : big) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(zeqtest::ReadText(tmp.file("BIG.TXT")), expected);
}

TEST_F(PlatFiles, TextAppendsFromTwoProcessesStayWhole) {
    const int kLines = 2000;
    const std::string path = "F:\\G010199R.LOG";
    // Runs in a child and ends in _exit, so neither the fixture's teardown nor the rest of the
    // test program runs a second time there. Status 2 means the open failed, 3 a short write.
    auto writer = [&](char tag) {
        // O_APPEND moves to the end of the file as part of each write. Lines stay whole only if
        // the translated line goes out in one such write, with its \r\n included.
        int h = plat::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND | plat::kOpenText, 0640);
        if (h < 0) _exit(2);
        for (int i = 0; i < kLines; ++i) {
            // Lines carry the writer's letter, a running number and 200 to 249 repeats of the
            // letter, so a piece of the other writer's text inside a line shows up.
            std::string line = std::string(1, tag) + std::to_string(i) + " " + std::string(200 + i % 50, tag) + "\n";
            if (plat::WriteFile(h, line.data(), line.size()) != static_cast<long>(line.size())) _exit(3);
        }
        plat::CloseFile(h);
        _exit(0);
    };
    pid_t a = fork();
    if (a == 0) writer('a');
    pid_t b = fork();
    if (b == 0) writer('b');
    int sa = 0, sb = 0;
    waitpid(a, &sa, 0);
    waitpid(b, &sb, 0);
    ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
    ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);

    std::string text = zeqtest::ReadText(tmp.file("G010199R.LOG"));
    // The next number expected from each writer. The two may mix in any order, but each one's
    // lines have to come in sequence with none lost.
    int next[2] = {0, 0};
    size_t pos = 0;
    int lines = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        char tag = line[0];
        ASSERT_TRUE(tag == 'a' || tag == 'b') << line;
        int& n = next[tag - 'a'];
        EXPECT_EQ(line, std::string(1, tag) + std::to_string(n) + " " + std::string(200 + n % 50, tag));
        ++n;
        ++lines;
    }
    EXPECT_EQ(lines, 2 * kLines);
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

TEST_F(PlatFiles, HandlesStayAboveTheStandardStreams) {
    zeqtest::WriteText(tmp.file("a"), "x");
    pid_t pid = fork();
    if (pid == 0) {
        // The child may close its streams without harming the test program. A plain open takes the
        // lowest free number, here 0 and then 2, so OpenFile has to move past both.
        close(0);
        close(2);
        int h = plat::OpenFile(tmp.file("a"), O_RDONLY);
        _exit(h > 2 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int h = plat::OpenFile(tmp.file("a"), O_RDONLY);
    EXPECT_TRUE(fcntl(h, F_GETFD) & FD_CLOEXEC);
    plat::CloseFile(h);
}

TEST_F(PlatFiles, SeekTruncateSizeAndStat) {
    int h = plat::OpenFile("F:\\DATA.BIN", O_RDWR | O_CREAT | O_EXCL);
    ASSERT_GT(h, 2);
    // The small letters have to resolve to DATA.BIN before the open; without that O_EXCL would
    // find the name free and create a second file.
    EXPECT_EQ(plat::OpenFile("F:\\data.bin", O_RDWR | O_CREAT | O_EXCL), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(plat::WriteFile(h, "0123456789", 10), 10);
    EXPECT_EQ(plat::HandleSize(h), 10);
    // From the end at 10, three back is 7. The read then asks for 8 bytes, gets the 3 that remain,
    // and the next one returns 0 for end of file.
    EXPECT_EQ(plat::SeekFile(h, -3, SEEK_END), 7);
    char buf[8] = {};
    EXPECT_EQ(plat::ReadFile(h, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(plat::ReadFile(h, buf, sizeof buf), 0);
    ASSERT_EQ(plat::TruncateHandle(h, 4), 0);
    EXPECT_EQ(plat::HandleSize(h), 4);
    EXPECT_EQ(plat::TruncateHandle(h, -1), -1);
    EXPECT_EQ(plat::SyncHandle(h), 0);
    plat::FileStat st;
    ASSERT_EQ(plat::StatHandle(h, st), 0);
    EXPECT_EQ(st.size, 4u);
    EXPECT_FALSE(st.isFolder);
    plat::CloseFile(h);

    // The access time comes first, the modification time second. They are set after the handle is
    // closed and its writes are done, as a write would move the modification time.
    ASSERT_EQ(plat::SetFileTimes("F:\\Data.Bin", 900000000, 1100000000), 0);
    ASSERT_EQ(plat::StatPath("F:\\DATA.BIN", st), 0);
    EXPECT_EQ(st.mtime, 1100000000);
    EXPECT_EQ(st.atime, 900000000);
    EXPECT_FALSE(st.readOnly);
    ASSERT_EQ(plat::SetReadOnly("F:\\DATA.BIN", true), 0);
    ASSERT_EQ(plat::StatPath("F:\\DATA.BIN", st), 0);
    EXPECT_TRUE(st.readOnly);
    ASSERT_EQ(plat::SetReadOnly("F:\\DATA.BIN", false), 0);
    ASSERT_EQ(plat::StatPath("F:\\DATA.BIN", st), 0);
    EXPECT_FALSE(st.readOnly);
    EXPECT_EQ(plat::StatPath("F:\\MISSING", st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatFiles, FoldersAndRemoval) {
    ASSERT_EQ(plat::MakeFolder("F:\\VYSTUPNI"), 0);
    EXPECT_EQ(plat::MakeFolder("F:\\vystupni\\"), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(plat::MakeFolder("F:\\vystupni\\ODSTAVEN\\"), 0);
    plat::FileStat st;
    ASSERT_EQ(plat::StatPath("F:\\VYSTUPNI\\odstaven\\", st), 0);
    EXPECT_TRUE(st.isFolder);
    EXPECT_EQ(plat::RemoveFile("F:\\VYSTUPNI\\ODSTAVEN"), -1);
    EXPECT_EQ(errno, EISDIR);

    zeqtest::WriteText(tmp.file("VYSTUPNI/ODSTAVEN/A.ZAS"), "cover");
    EXPECT_EQ(plat::RemoveFolder("F:\\VYSTUPNI\\ODSTAVEN\\"), -1);   // not empty
    ASSERT_EQ(plat::SetReadOnly("F:\\VYSTUPNI\\ODSTAVEN\\a.zas", true), 0);
    // unlink looks at the rights on the folder, not on the file, so the system alone would remove
    // a read-only file. RemoveFile has to test the mark and report EACCES itself.
    EXPECT_EQ(plat::RemoveFile("F:\\VYSTUPNI\\ODSTAVEN\\a.zas"), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(zeqtest::Exists(tmp.file("VYSTUPNI/ODSTAVEN/A.ZAS")));
    ASSERT_EQ(plat::SetReadOnly("F:\\VYSTUPNI\\ODSTAVEN\\a.zas", false), 0);
    EXPECT_EQ(plat::RemoveFile("F:\\VYSTUPNI\\ODSTAVEN\\a.zas"), 0);
    EXPECT_EQ(plat::RemoveFile("F:\\VYSTUPNI\\ODSTAVEN\\a.zas"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(plat::RemoveFolder("F:\\VYSTUPNI\\ODSTAVEN\\"), 0);
    EXPECT_FALSE(zeqtest::Exists(tmp.file("VYSTUPNI/ODSTAVEN")));
}

TEST_F(PlatFiles, RenameReplacesAndCanChangeCase) {
    zeqtest::WriteText(tmp.file("a.txt"), "A");
    zeqtest::WriteText(tmp.file("mzeq.hes"), "old");
    ASSERT_EQ(plat::RenameFile("F:\\A.TXT", "F:\\a.txtxx"), 0);
    EXPECT_EQ(zeqtest::ReadText(tmp.file("a.txtxx")), "A");
    EXPECT_FALSE(zeqtest::Exists(tmp.file("a.txt")));

    // Renamed over an existing file of another case: that file is replaced,
    // no second variant appears.
    zeqtest::WriteText(tmp.file("mzeq.hes.tmp"), "new");
    ASSERT_EQ(plat::RenameFile("F:\\mzeq.hes.tmp", "F:\\MZEQ.HES"), 0);
    EXPECT_EQ(zeqtest::ReadText(tmp.file("mzeq.hes")), "new");
    EXPECT_FALSE(zeqtest::Exists(tmp.file("MZEQ.HES")));
    EXPECT_FALSE(zeqtest::Exists(tmp.file("mzeq.hes.tmp")));

    // A read-only target stays.
    zeqtest::WriteText(tmp.file("mzeq.hes.tmp"), "newer");
    ASSERT_EQ(plat::SetReadOnly("F:\\MZEQ.HES", true), 0);
    // rename would likewise replace a read-only target without asking, so the refusal has to come
    // before it; both files keep their text.
    EXPECT_EQ(plat::RenameFile("F:\\mzeq.hes.tmp", "F:\\MZEQ.HES"), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(zeqtest::ReadText(tmp.file("mzeq.hes")), "new");
    EXPECT_EQ(zeqtest::ReadText(tmp.file("mzeq.hes.tmp")), "newer");
    ASSERT_EQ(plat::SetReadOnly("F:\\MZEQ.HES", false), 0);

    // MZEQ.HES resolves to the source itself here. Used as the target, that existing spelling
    // would make the rename do nothing, so the requested one must be taken when both names are the
    // same file.
    ASSERT_EQ(plat::RenameFile("F:\\mzeq.hes", "F:\\MZEQ.HES"), 0);   // a change of case only
    EXPECT_TRUE(zeqtest::Exists(tmp.file("MZEQ.HES")));
    EXPECT_FALSE(zeqtest::Exists(tmp.file("mzeq.hes")));
    EXPECT_EQ(plat::RenameFile("F:\\MZEQ.HES", "F:\\mzeq.hes\\"), -1);   // not a folder
    EXPECT_EQ(zeqtest::ReadText(tmp.file("MZEQ.HES")), "new");
    EXPECT_EQ(plat::RenameFile("F:\\none", "F:\\other"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatFiles, CopyKeepsTheTimeAndNeverCopiesOntoItself) {
    const std::string content = "consignment body\n";
    zeqtest::WriteText(tmp.file("src.dat"), content);
    ASSERT_EQ(plat::SetFileTimes("F:\\SRC.DAT", 1200000000, 1234567890), 0);
    // A hard link has a different name but the same inode, so comparing paths would not reveal
    // that source and target are one file.
    ASSERT_EQ(link(tmp.file("src.dat").c_str(), tmp.file("hard.dat").c_str()), 0);
    ASSERT_EQ(symlink(tmp.file("src.dat").c_str(), tmp.file("soft.dat").c_str()), 0);

    for (const char* target : {"F:\\src.dat", "F:\\SRC.DAT", "F:\\hard.dat", "F:\\SOFT.DAT"}) {
        errno = 0;
        EXPECT_EQ(plat::CopyFileKeepTime("F:\\src.dat", target), -1) << target;
        EXPECT_EQ(errno, EINVAL) << target;
        // Opening the target with truncation before finding that it is the same file would have
        // emptied the source.
        EXPECT_EQ(zeqtest::ReadText(tmp.file("src.dat")), content) << target;
    }
    EXPECT_EQ(MtimeOf(tmp.file("src.dat")), 1234567890);

    // Onto a longer existing file: the copy is exact.
    zeqtest::WriteText(tmp.file("dst.dat"), std::string(1000, 'z'));
    // The source has 17 bytes and the target 1000, so z would remain at the end if the target were
    // not cut.
    ASSERT_EQ(plat::CopyFileKeepTime("F:\\SRC.DAT", "F:\\DST.DAT"), 0);
    EXPECT_EQ(zeqtest::ReadText(tmp.file("dst.dat")), content);
    EXPECT_EQ(MtimeOf(tmp.file("dst.dat")), 1234567890);

    // A new file of some size.
    std::vector<uint8_t> big(300000);
    // i * 7 alone repeats after 256 bytes; the i / 251 term shifts it, so byte 0 is 0 but byte 256
    // is 1. A block written at a wrong offset is thus likely to show.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
    zeqtest::WriteBytes(tmp.file("big.bin"), big);
    ASSERT_EQ(plat::CopyFileKeepTime("F:\\big.bin", "F:\\COPY.BIN"), 0);
    EXPECT_EQ(zeqtest::ReadBytes(tmp.file("COPY.BIN")), big);
    EXPECT_EQ(MtimeOf(tmp.file("COPY.BIN")), MtimeOf(tmp.file("big.bin")));

    // Missing source: nothing is created.
    EXPECT_EQ(plat::CopyFileKeepTime("F:\\none.dat", "F:\\new.dat"), -1);
    EXPECT_FALSE(zeqtest::Exists(tmp.file("new.dat")));
    EXPECT_EQ(plat::CopyFileKeepTime("F:\\", "F:\\new.dat"), -1);
    EXPECT_FALSE(zeqtest::Exists(tmp.file("new.dat")));
}

TEST_F(PlatFiles, ReadOnlyFilesAreNotWrittenWhoeverRunsUs) {
    // The read-only mark protects a file from writes as it does on Windows,
    // also for a process of the superuser, which the system would let write.
    zeqtest::WriteText(tmp.file("locked.dat"), "keep");
    ASSERT_EQ(plat::SetReadOnly("F:\\LOCKED.DAT", true), 0);
    zeqtest::WriteText(tmp.file("source.dat"), "other");
    // O_RDONLY | O_TRUNC belongs here because it empties the file although its access mode is for
    // reading; a test of the access mode alone would let it through.
    const int writing[] = {O_WRONLY, O_RDWR, O_WRONLY | O_APPEND, O_RDWR | O_CREAT, O_WRONLY | O_TRUNC,
                           O_RDONLY | O_TRUNC, O_WRONLY | plat::kOpenText};
    for (int flags : writing) {
        errno = 0;
        EXPECT_EQ(plat::OpenFile("F:\\locked.dat", flags), -1) << std::hex << flags;
        EXPECT_EQ(errno, EACCES) << std::hex << flags;
    }
    // An exclusive creation reports the name as taken, as for any file.
    errno = 0;
    EXPECT_EQ(plat::OpenFile("F:\\LOCKED.DAT", O_RDWR | O_CREAT | O_EXCL), -1);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_EQ(plat::CopyFileKeepTime("F:\\SOURCE.DAT", "F:\\LOCKED.DAT"), -1);
    EXPECT_EQ(errno, EACCES);
    // Besides the copy, this covers the O_TRUNC opens above: a refusal after the truncation would
    // leave the file empty.
    EXPECT_EQ(zeqtest::ReadText(tmp.file("locked.dat")), "keep");
    // Reading is fine, and so is a link to it that is read.
    int h = plat::OpenFile("F:\\LOCKED.DAT", O_RDONLY);
    ASSERT_GT(h, 2);
    plat::CloseFile(h);
    ASSERT_EQ(symlink(tmp.file("locked.dat").c_str(), tmp.file("link.dat").c_str()), 0);
    EXPECT_EQ(plat::OpenFile("F:\\LINK.DAT", O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    // A new file created read-only may be written through the handle that
    // created it.
    h = plat::OpenFile("F:\\NEW.DAT", O_RDWR | O_CREAT | O_EXCL, 0444);
    ASSERT_GT(h, 2);
    EXPECT_EQ(plat::WriteFile(h, "abc", 3), 3);
    plat::CloseFile(h);
    EXPECT_EQ(zeqtest::ReadText(tmp.file("NEW.DAT")), "abc");
    // Cleared again, it is written as any other.
    ASSERT_EQ(plat::SetReadOnly("F:\\LOCKED.DAT", false), 0);
    h = plat::OpenFile("F:\\LOCKED.DAT", O_WRONLY | O_TRUNC);
    ASSERT_GT(h, 2);
    plat::CloseFile(h);
    EXPECT_EQ(zeqtest::ReadText(tmp.file("locked.dat")), "");
}

// Counts directory entries, so ., .. and the descriptor opened for the listing are included. These
// are the same at each call, which makes the number fit for comparing but not as an absolute
// count.
int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(PlatFiles, FailuresKeepTheirErrorAndLeakNoHandle) {
    zeqtest::WriteText(tmp.file("present.dat"), "data");
    zeqtest::WriteText(tmp.file("locked.dat"), "ro");
    ASSERT_EQ(chmod(tmp.file("locked.dat").c_str(), 0444), 0);
    ASSERT_EQ(mkdir(tmp.file("Folder").c_str(), 0777), 0);
    // Opened before the baseline is taken, so it counts in both totals. Text mode lets the failing
    // write below be one that needs line ends translated.
    int ro = plat::OpenFile("F:\\PRESENT.DAT", O_RDONLY | plat::kOpenText);
    ASSERT_GT(ro, 2);
    struct Case {
        const char* what;
        std::function<int()> call;   // the call's result (-1 or false as 0 on failure)
        int err;
    };
    const Case cases[] = {
        {"open missing", [] { return plat::OpenFile("F:\\MISSING.DAT", O_RDONLY); }, ENOENT},
        {"open in a missing folder", [] { return plat::OpenFile("F:\\NONE\\X.DAT", O_RDWR | O_CREAT); }, ENOENT},
        {"open unmapped drive", [] { return plat::OpenFile("Q:\\X.DAT", O_RDONLY); }, ENOENT},
        {"open folder to write", [] { return plat::OpenFile("F:\\FOLDER", O_WRONLY); }, EISDIR},
        {"open existing exclusively", [] { return plat::OpenFile("F:\\present.dat", O_RDWR | O_CREAT | O_EXCL); }, EEXIST},
        {"open below a file", [] { return plat::OpenFile("F:\\PRESENT.DAT\\X", O_RDONLY); }, ENOTDIR},
        {"copy missing", [] { return plat::CopyFileKeepTime("F:\\MISSING.DAT", "F:\\COPY1.DAT"); }, ENOENT},
        {"copy onto itself", [] { return plat::CopyFileKeepTime("F:\\present.dat", "F:\\PRESENT.DAT"); }, EINVAL},
        {"copy a folder", [] { return plat::CopyFileKeepTime("F:\\FOLDER", "F:\\COPY2.DAT"); }, EISDIR},
        {"copy into a missing folder", [] { return plat::CopyFileKeepTime("F:\\present.dat", "F:\\NONE\\C.DAT"); }, ENOENT},
        {"copy onto a folder", [] { return plat::CopyFileKeepTime("F:\\present.dat", "F:\\FOLDER"); }, EISDIR},
        {"rename missing", [] { return plat::RenameFile("F:\\MISSING.DAT", "F:\\OTHER.DAT"); }, ENOENT},
        {"remove read-only", [] { return plat::RemoveFile("F:\\LOCKED.DAT"); }, EACCES},
        {"remove missing", [] { return plat::RemoveFile("F:\\MISSING.DAT"); }, ENOENT},
        {"remove folder as file", [] { return plat::RemoveFile("F:\\FOLDER"); }, EISDIR},
        {"make existing folder", [] { return plat::MakeFolder("F:\\folder"); }, EEXIST},
        {"stat missing", [] {
             plat::FileStat st;
             return plat::StatPath("F:\\MISSING.DAT", st);
         }, ENOENT},
        {"search a file as folder", [] {
             std::vector<plat::DirEntry> e;
             return plat::SearchFolder("F:\\PRESENT.DAT\\*.*", e) ? 0 : -1;
         }, ENOTDIR},
        {"search missing folder", [] {
             std::vector<plat::DirEntry> e;
             return plat::SearchFolder("F:\\NONE\\*.*", e) ? 0 : -1;
         }, ENOENT},
        {"text write to a read-only handle", [ro] { return static_cast<int>(plat::WriteFile(ro, "a\nb\n", 4)); }, EBADF},
        {"read a closed handle", [] {
             char c;
             return static_cast<int>(plat::ReadFile(1000, &c, 1));
         }, EBADF},
        {"close a closed handle", [] { return plat::CloseFile(1000); }, EBADF},
        {"set times of missing", [] { return plat::SetFileTimes("F:\\MISSING.DAT", 1, 1); }, ENOENT},
    };
    const int before = OpenDescriptors();
    // With 50 rounds a handle lost on one path adds 50 to the count.
    for (int round = 0; round < 50; ++round) {
        for (const Case& c : cases) {
            // Success does not reset errno, so without this a value from the row before could pass
            // for the right one.
            errno = 0;
            ASSERT_EQ(c.call(), -1) << c.what;
            ASSERT_EQ(errno, c.err) << c.what << ": " << strerror(errno);
        }
    }
    EXPECT_EQ(OpenDescriptors(), before);
    plat::CloseFile(ro);
    // Nothing was left behind by the failed copies.
    std::vector<plat::DirEntry> left;
    ASSERT_TRUE(plat::SearchFolder("F:\\*.*", left));
    std::vector<std::string> names;
    for (const auto& e : left) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "Folder", "locked.dat", "present.dat"}));
    EXPECT_EQ(zeqtest::ReadText(tmp.file("present.dat")), "data");
}

// Local time of Prague: CET/CEST, with the European change dates.
class PlatDosTime : public ::testing::Test {
protected:
    // The text of TZ is copied before setenv, which may replace the storage getenv points to.
    // hadTz tells an unset variable from an empty one, so TearDown can restore either state.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz) savedTz = tz;
        hadTz = tz != nullptr;
        setenv("TZ", "Europe/Prague", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz)
            setenv("TZ", savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Fields from the top: seven bits of years since 1980, four of month, five of day, five of
    // hour, six of minute, five of seconds halved. 1.1.1980 0:00 gives 1 << 21 plus 1 << 16, which
    // is 0x00210000. Nothing is checked, so the tests can also build dates that do not exist.
    static uint32_t Pack(int y, int mo, int d, int h, int mi, int s) {
        return (static_cast<uint32_t>(y - 1980) << 25) | (static_cast<uint32_t>(mo) << 21) |
               (static_cast<uint32_t>(d) << 16) | (static_cast<uint32_t>(h) << 11) | (static_cast<uint32_t>(mi) << 5) |
               static_cast<uint32_t>(s / 2);
    }
    std::string savedTz;
    bool hadTz = false;
};

TEST_F(PlatDosTime, KnownValues) {
    struct Case {
        int64_t t;      // seconds since the epoch
        uint32_t dos;   // packed local time in Prague
    };
    // The first row adds up as 119 << 25, 12 << 21 and 31 << 16 for the date, giving 0xEF9F0000,
    // and 23 << 11, 59 << 5 and 29 for the time, giving 0xBF7D. At the spring change two seconds
    // of real time move the packed clock from 1:59:58 to 3:00:00.
    const Case cases[] = {
        {4102441198, 0xEF9FBF7D},                  // 31.12.2099 23:59:58 CET: "never"
        {315529200, 0x00210000},                   // 1.1.1980 0:00:00 CET
        {1711846798, Pack(2024, 3, 31, 1, 59, 58)},  // last CET second pair before the change
        {1711846800, Pack(2024, 3, 31, 3, 0, 0)},    // first CEST second
        {1729990798, Pack(2024, 10, 27, 2, 59, 58)}, // 00:59:58 UTC, still CEST
        {1729994400, Pack(2024, 10, 27, 3, 0, 0)},   // 02:00 UTC, CET again
        {951782400, Pack(2000, 2, 29, 1, 0, 0)},
        {1234567891, Pack(2009, 2, 14, 0, 31, 30)},  // odd second rounds down
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat::ToDosTime(c.t), c.dos) << c.t;
        // Seconds are stored in pairs, so the way back clears the lowest bit: 1234567891 returns
        // as 1234567890. The time 2:59:58 on 27 October occurs twice, and this table expects the
        // summer one.
        EXPECT_EQ(plat::FromDosTime(c.dos), c.t & ~int64_t{1}) << std::hex << c.dos;
    }
    EXPECT_EQ(plat::ToDosTime(plat::FromDosTime(0xEF9FBF7D)), 0xEF9FBF7Du);
}

TEST_F(PlatDosTime, OutOfRangeAndInvalidValues) {
    EXPECT_EQ(plat::ToDosTime(315529199), 0u);    // 31.12.1979 23:59:59 local
    EXPECT_EQ(plat::ToDosTime(0), 0u);
    // Seven bits of years end at 1980 + 127 = 2107. One second earlier is still valid, and past
    // the edge the result is 0, not a year wrapped round to 1980.
    EXPECT_EQ(plat::ToDosTime(4354815600), 0u);   // 1.1.2108 local
    EXPECT_NE(plat::ToDosTime(4354815599), 0u);   // 31.12.2107 23:59:59 local
    EXPECT_EQ(plat::ToDosTime(INT64_MAX), 0u);
    EXPECT_EQ(plat::ToDosTime(INT64_MIN), 0u);
    // The wrong values still fit their bit fields: 13 in four bits, 24 in five, 60 in six, and 60
    // seconds as 30 in five. They do not spill over, so FromDosTime has to check each range and
    // the length of the month. The mask in the last row clears bits 16 to 20, the day.
    const uint32_t bad[] = {
        0,                               // 1980-00-00, the empty time of a new record
        Pack(2024, 13, 1, 0, 0, 0),
        Pack(2023, 2, 29, 12, 0, 0),
        Pack(2024, 4, 31, 12, 0, 0),
        Pack(2100, 2, 29, 12, 0, 0),
        Pack(2024, 1, 1, 24, 0, 0),
        Pack(2024, 1, 1, 12, 60, 0),
        Pack(2024, 1, 1, 12, 0, 60),
        (Pack(2024, 1, 1, 0, 0, 0) & 0xFFE0FFFFu),   // day 0
    };
    for (uint32_t p : bad) EXPECT_EQ(plat::FromDosTime(p), -1) << std::hex << p;
    // 2024 is a leap year by 4 and 2000 by 400, while 2100, refused above, is divisible by 100 and
    // not by 400.
    EXPECT_NE(plat::FromDosTime(Pack(2024, 2, 29, 12, 0, 0)), -1);
    EXPECT_NE(plat::FromDosTime(Pack(2000, 2, 29, 12, 0, 0)), -1);
    EXPECT_EQ(plat::FromDosTime(Pack(2107, 12, 31, 23, 59, 58)), 4354815598);
}

TEST_F(PlatDosTime, RoundTripAcrossDaylightSavingChanges) {
    // Two-second steps through four hours around each change of 2024 and of
    // a later year that only the zone's rule gives.
    const int64_t starts[] = {1711843200, 1729987200, 4109875200, 4128624000};
    // Each start lies one hour before its change: 1711843200 plus 3600 is 1711846800, the first
    // summer second of 2024.
    for (int64_t start : starts) {
        for (int64_t t = start; t < start + 4 * 3600; t += 2) {
            uint32_t p = plat::ToDosTime(t);
            ASSERT_NE(p, 0u) << t;
            int64_t back = plat::FromDosTime(p);
            // The repeated hour of autumn may come back as its other instance.
            if (back != t) {
                // From 2:00 to 2:59 in autumn one packed value stands for two instants an hour
                // apart, so the way back cannot tell which was meant.
                ASSERT_TRUE(back == t - 3600 || back == t + 3600) << t;
            }
            ASSERT_EQ(plat::ToDosTime(back), p) << t;
        }
    }
    // A local time that the spring change skips still gives a time.
    int64_t skipped = plat::FromDosTime(Pack(2024, 3, 31, 2, 30, 0));
    // 2:30 does not exist that night, as the clock goes from 2:00 to 3:00. The test leaves open
    // which instant is chosen and asks just for something other than -1.
    EXPECT_NE(skipped, -1);
}

// Python's zoneinfo and zipfile as the oracle, for every day from 1.1.1980
// to 31.12.2107, at a time of day that changes from day to day.
TEST_F(PlatDosTime, AgreesWithPythonForEveryDay) {
    // For each day the script prints the instant and the value that zipfile packs into a zip
    // header, where time and date are little-endian 16-bit words at offsets 10 and 12. The hour is
    // 4 + n % 20, so 4 to 23, which stays clear of the skipped and repeated hour between 2 and 3.
    const char* script =
        "import datetime, struct, zipfile\n"
        "from zoneinfo import ZoneInfo\n"
        "tz = ZoneInfo('Europe/Prague')\n"
        "d = datetime.date(1980, 1, 1)\n"
        "end = datetime.date(2107, 12, 31)\n"
        "out = []\n"
        "while d <= end:\n"
        "    n = d.toordinal()\n"
        "    dt = datetime.datetime(d.year, d.month, d.day, 4 + n % 20, n % 60, (n * 7) % 60, tzinfo=tz)\n"
        "    zi = zipfile.ZipInfo('x', date_time=dt.timetuple()[:6])\n"
        "    zi.CRC = zi.compress_size = zi.file_size = 0\n"
        "    h = zi.FileHeader()\n"
        "    dostime, dosdate = struct.unpack_from('<HH', h, 10)\n"
        "    out.append('%d %d' % (int(dt.timestamp()), dosdate << 16 | dostime))\n"
        "    d += datetime.timedelta(days=1)\n"
        "print('\\n'.join(out))\n";
    zeqtest::RunResult r = zeqtest::Run({zeqtest::kPython, "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    int64_t t;
    uint32_t dos;
    int days = 0, wrong = 0;
    // The loop also ends at text that is not a number, so the count of days after it is what shows
    // that the whole output was read.
    while (in >> t >> dos) {
        ++days;
        if (plat::ToDosTime(t) != dos || plat::FromDosTime(dos) != (t & ~int64_t{1})) {
            if (++wrong < 10) ADD_FAILURE() << t << " " << std::hex << dos << " got " << plat::ToDosTime(t);
        }
    }
    EXPECT_EQ(days, 46751);   // 128 years, 31 of them leap years (2100 is not)
    EXPECT_EQ(wrong, 0);
}

}  // namespace
