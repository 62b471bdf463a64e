// The folder-name cache behind the case-insensitive path mapping must never
// give an answer that reading the folder would not give, whoever changed it.
#include "platform/dir_names.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/dos_path.h"
#include "tests/fixtures/testfix.h"

namespace {

using zeqtest::TempDir;

// Runs fn in a child process (another writer of the post office).
template <typename Fn>
void InChild(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::string Find(const std::string& folder, const std::string& name) {
    std::string found;
    return plat::FindNameNoCase(folder, name, found) ? found : std::string("-");
}

// Finds the descriptor of the name cache's inotify queue and counts the
// watches it holds (there is no other inotify queue in this test).
int CacheWatches() {
    int watches = -1;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (struct dirent* e = readdir(d)) {
        char link[64] = {};
        std::string fd = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(fd.c_str(), link, sizeof link - 1) <= 0 || std::string(link) != "anon_inode:inotify") continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
        watches = 0;
        for (std::string line; std::getline(info, line);)
            if (line.rfind("inotify wd:", 0) == 0) ++watches;
    }
    closedir(d);
    return watches;
}

TEST(PlatDirNames, FollowsChangesByOtherProcesses) {
    TempDir tmp{"plat-names"};
    const std::string dir = tmp.path();
    EXPECT_EQ(Find(dir, "MZEQ.INI"), "-");   // the folder is now known

    // Each step is done by another process and must be seen at once.
    struct Step {
        const char* action;   // "+name" create, "-name" delete, "name>name" rename
        const char* lookup;
        const char* expected;
    };
    const Step steps[] = {
        {"+mzeq.ini", "MZEQ.INI", "mzeq.ini"},
        {"+MZEQ.ini", "mzeq.INI", "MZEQ.ini"},      // a variant first in byte order
        {"-MZEQ.ini", "Mzeq.Ini", "mzeq.ini"},
        {"mzeq.ini>MZEQ.EMI", "mzeq.ini", "-"},
        {"+x", "MZEQ.emi", "MZEQ.EMI"},
        {"MZEQ.EMI>other.dat", "mzeq.emi", "-"},
        {"+other.dat", "OTHER.DAT", "other.dat"},   // replaced over itself
        {"-other.dat", "OTHER.DAT", "-"},
    };
    for (const Step& s : steps) {
        std::string a = s.action;
        InChild([&] {
            size_t arrow = a.find('>');
            if (arrow != std::string::npos)
                return rename((dir + "/" + a.substr(0, arrow)).c_str(), (dir + "/" + a.substr(arrow + 1)).c_str()) == 0;
            std::string path = dir + "/" + a.substr(1);
            if (a[0] == '-') return unlink(path.c_str()) == 0;
            FILE* f = fopen(path.c_str(), "w");
            return f && fclose(f) == 0;
        });
        EXPECT_EQ(Find(dir, s.lookup), s.expected) << s.action;
    }
}

TEST(PlatDirNames, AChildLooksUpOnItsOwnAndLeavesTheParentCurrent) {
    TempDir tmp{"plat-names"};
    const std::string dir = tmp.path();
    zeqtest::WriteText(dir + "/A.ZAS", "");
    EXPECT_EQ(Find(dir, "a.zas"), "A.ZAS");
    // The child inherits the cache; its own look-ups and changes must not
    // take what the parent needs to see.
    InChild([&] {
        if (Find(dir, "A.zas") != "A.ZAS") return false;
        zeqtest::WriteText(dir + "/B.ZAS", "");
        if (Find(dir, "b.zas") != "B.ZAS") return false;
        return unlink((dir + "/A.ZAS").c_str()) == 0 && Find(dir, "a.zas") == "-";
    });
    EXPECT_EQ(Find(dir, "a.zas"), "-");
    EXPECT_EQ(Find(dir, "b.zas"), "B.ZAS");
}

TEST(PlatDirNames, FolderReplacedAtTheSamePath) {
    TempDir tmp{"plat-names"};
    const std::string dir = tmp.file("VSTUPNI");
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    zeqtest::WriteText(dir + "/OLD.ZAS", "");
    EXPECT_EQ(Find(dir, "old.zas"), "OLD.ZAS");
    ASSERT_EQ(unlink((dir + "/OLD.ZAS").c_str()), 0);
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    EXPECT_EQ(Find(dir, "old.zas"), "-");
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    zeqtest::WriteText(dir + "/NEW.ZAS", "");
    EXPECT_EQ(Find(dir, "new.zas"), "NEW.ZAS");
    EXPECT_EQ(Find(dir, "old.zas"), "-");
    // Renamed away and another put in its place.
    ASSERT_EQ(rename(dir.c_str(), tmp.file("vstupni.old").c_str()), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    EXPECT_EQ(Find(dir, "new.zas"), "-");
    EXPECT_EQ(Find(tmp.file("vstupni.old"), "new.zas"), "NEW.ZAS");
}

TEST(PlatDirNames, ManyFoldersAndTheCurrentFolder) {
    TempDir tmp{"plat-names"};
    // More folders than are kept: the oldest are read again when needed.
    for (int i = 0; i < 300; ++i) {
        std::string d = tmp.file("d" + std::to_string(i));
        ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
        zeqtest::WriteText(d + "/F" + std::to_string(i), "");
        ASSERT_EQ(Find(d, "f" + std::to_string(i)), "F" + std::to_string(i));
    }
    for (int i = 0; i < 300; i += 37) {
        std::string d = tmp.file("d" + std::to_string(i));
        zeqtest::WriteText(d + "/g", "");
        EXPECT_EQ(Find(d, "G"), "g");
        EXPECT_EQ(Find(d, "f" + std::to_string(i)), "F" + std::to_string(i));
    }
    // "" is the current folder, whichever it is at the time.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(tmp.file("d1").c_str()), 0);
    EXPECT_EQ(Find("", "f1"), "F1");
    ASSERT_EQ(chdir(tmp.file("d2").c_str()), 0);
    EXPECT_EQ(Find("", "f1"), "-");
    EXPECT_EQ(Find("", "f2"), "F2");
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(Find(tmp.file("none"), "x"), "-");
}

TEST(PlatDirNames, LargeFolderMapsEveryName) {
    TempDir tmp{"plat-names"};
    plat::SetDriveRoot('F', tmp.path());
    ASSERT_EQ(mkdir(tmp.file("vstupni").c_str(), 0777), 0);
    for (int i = 0; i < 3000; ++i) {
        char name[32];
        snprintf(name, sizeof name, "%08x.zas", i);
        zeqtest::WriteText(tmp.file("vstupni/") + name, "");
    }
    for (int i = 0; i < 3000; i += 7) {
        char dos[48];
        snprintf(dos, sizeof dos, "F:\\VSTUPNI\\%08X.ZAS", i);
        char expected[32];
        snprintf(expected, sizeof expected, "/vstupni/%08x.zas", i);
        ASSERT_EQ(plat::MapPath(dos), tmp.path() + expected);
    }
    plat::ClearDriveRoots();
}

TEST(PlatDirNames, NamesSwappedInOneStepByAnotherProcess) {
    TempDir tmp{"plat-names"};
    const std::string one = tmp.file("one"), two = tmp.file("two");
    ASSERT_EQ(mkdir(one.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(two.c_str(), 0777), 0);
    for (const std::string& p : {one + "/a.zas", one + "/b.zas", two + "/c.zas"}) zeqtest::WriteText(p, "");
    EXPECT_EQ(Find(one, "A.ZAS"), "a.zas");
    EXPECT_EQ(Find(two, "C.ZAS"), "c.zas");
    // Exchanging two names (renameat2 RENAME_EXCHANGE, as tools that swap a
    // file in atomically do) keeps both names: within one folder and across two.
    InChild([&] {
        return renameat2(AT_FDCWD, (one + "/a.zas").c_str(), AT_FDCWD, (one + "/b.zas").c_str(), RENAME_EXCHANGE) == 0;
    });
    EXPECT_EQ(Find(one, "A.ZAS"), "a.zas");
    EXPECT_EQ(Find(one, "B.ZAS"), "b.zas");
    InChild([&] {
        return renameat2(AT_FDCWD, (one + "/a.zas").c_str(), AT_FDCWD, (two + "/c.zas").c_str(), RENAME_EXCHANGE) == 0;
    });
    EXPECT_EQ(Find(one, "A.ZAS"), "a.zas");
    EXPECT_EQ(Find(two, "C.ZAS"), "c.zas");
    // A plain rename away still removes the name.
    InChild([&] { return rename((one + "/b.zas").c_str(), (two + "/B.ZAS").c_str()) == 0; });
    EXPECT_EQ(Find(one, "b.zas"), "-");
    EXPECT_EQ(Find(two, "b.zas"), "B.ZAS");
}

TEST(PlatDirNames, ManyNamesRenamedAwayBetweenLookUps) {
    TempDir tmp{"plat-names"};
    const std::string in = tmp.file("in"), out = tmp.file("out");
    ASSERT_EQ(mkdir(in.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
    // More than the cache checks one by one: the folder is read again.
    const int count = 10000;
    for (int i = 0; i < count; ++i) zeqtest::WriteText(in + "/F" + std::to_string(i), "");
    EXPECT_EQ(Find(in, "f0"), "F0");
    for (int i = 0; i < count; i += 2)
        ASSERT_EQ(rename((in + "/F" + std::to_string(i)).c_str(), (out + "/F" + std::to_string(i)).c_str()), 0);
    for (int i = 0; i < count; i += 101) {
        EXPECT_EQ(Find(in, "f" + std::to_string(i)), i % 2 ? "F" + std::to_string(i) : "-") << i;
        EXPECT_EQ(Find(out, "f" + std::to_string(i)), i % 2 ? "-" : "F" + std::to_string(i)) << i;
    }
}

TEST(PlatDirNames, QueueOverflowLosesNothing) {
    // More changes between two look-ups than the kernel queues: the events
    // beyond the limit are lost, so what was kept must be read again.
    long limit = 16384;
    if (FILE* f = fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        if (fscanf(f, "%ld", &limit) != 1) limit = 16384;
        fclose(f);
    }
    const long count = std::min(limit + 64, 300000L);
    TempDir tmp{"plat-names"};
    const std::string dir = tmp.path();
    zeqtest::WriteText(dir + "/KEEP.ZAS", "");
    ASSERT_EQ(mkdir(tmp.file("other").c_str(), 0777), 0);
    EXPECT_EQ(Find(tmp.file("other"), "x"), "-");
    EXPECT_EQ(Find(dir, "keep.zas"), "KEEP.ZAS");
    EXPECT_GE(CacheWatches(), 2);
    for (long i = 0; i < count; ++i) {
        int fd = open((dir + "/N" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0666);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    ASSERT_EQ(unlink((dir + "/KEEP.ZAS").c_str()), 0);
    EXPECT_EQ(Find(dir, "n" + std::to_string(count - 1)), "N" + std::to_string(count - 1));
    EXPECT_EQ(CacheWatches(), 1);   // started afresh: only this folder is known
    EXPECT_EQ(Find(dir, "n0"), "N0");
    EXPECT_EQ(Find(dir, "keep.zas"), "-");
    // And changes after it are followed again.
    zeqtest::WriteText(dir + "/after", "");
    EXPECT_EQ(Find(dir, "AFTER"), "after");
    ASSERT_EQ(unlink((dir + "/N0").c_str()), 0);
    EXPECT_EQ(Find(dir, "n0"), "-");
}

TEST(PlatDirNames, FoldersMovedAwayHoldNoWatchesBeyondTheCache) {
    TempDir tmp{"plat-names"};
    for (int i = 0; i < 400; ++i) {
        std::string d = tmp.file("d" + std::to_string(i));
        ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
        ASSERT_EQ(Find(d, "x"), "-");
        ASSERT_EQ(rename(d.c_str(), tmp.file("moved" + std::to_string(i)).c_str()), 0);
    }
    EXPECT_EQ(Find(tmp.path(), "D0"), "-");
    // The cache is full (so it is in use), and holds no more than it keeps.
    int watches = CacheWatches();
    EXPECT_GE(watches, 100);
    EXPECT_LE(watches, 130);
    // A moved folder is still known by its new name.
    zeqtest::WriteText(tmp.file("moved399/X"), "");
    EXPECT_EQ(Find(tmp.file("moved399"), "x"), "X");
}

TEST(PlatDirNames, PathThroughASymbolicLink) {
    TempDir tmp{"plat-names"};
    const std::string a = tmp.file("a"), b = tmp.file("b"), link = tmp.file("po");
    ASSERT_EQ(mkdir(a.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0777), 0);
    zeqtest::WriteText(a + "/ONE", "");
    zeqtest::WriteText(b + "/one", "");
    ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
    EXPECT_EQ(Find(link, "one"), "ONE");
    EXPECT_EQ(Find(a, "one"), "ONE");
    InChild([&] { return rename((a + "/ONE").c_str(), (a + "/Two").c_str()) == 0; });
    EXPECT_EQ(Find(link, "one"), "-");
    EXPECT_EQ(Find(link, "TWO"), "Two");
    // The link now leads elsewhere: the answers follow it.
    InChild([&] {
        std::string next = tmp.file("po.new");
        return symlink(b.c_str(), next.c_str()) == 0 && rename(next.c_str(), link.c_str()) == 0;
    });
    EXPECT_EQ(Find(link, "ONE"), "one");
    EXPECT_EQ(Find(link, "two"), "-");
    EXPECT_EQ(Find(a, "two"), "Two");
}

// Writes text to a file of /proc; false when it cannot.
bool WriteProc(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

TEST(PlatDirNames, WatchLimitReached) {
    TempDir tmp{"plat-names"};
    for (int i = 0; i < 8; ++i) {
        std::string d = tmp.file("d" + std::to_string(i));
        ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
        zeqtest::WriteText(d + "/NAME" + std::to_string(i), "");
    }
    // A child in a user namespace of its own, where the limit of watches can
    // be set low (the limit counts per namespace) without touching anyone else.
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWUSER) != 0) _exit(77);
        WriteProc("/proc/self/setgroups", "deny");
        if (!WriteProc("/proc/self/uid_map", "0 0 1") || !WriteProc("/proc/self/gid_map", "0 0 1") ||
            !WriteProc("/proc/sys/user/max_inotify_watches", "3"))
            _exit(77);
        int wrong = 0;
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 8; ++i) {
                std::string d = tmp.file("d" + std::to_string(i)), n = std::to_string(i);
                // Each round renames the file, so that an answer kept from a
                // folder without a watch would show.
                std::string now = (round % 2 ? "name" : "NAME") + n;
                if (Find(d, "Name" + n) != now) ++wrong;
                if (Find(d, "Other" + n) != "-") ++wrong;
                std::string next = (round % 2 ? "NAME" : "name") + n;
                if (rename((d + "/" + now).c_str(), (d + "/" + next).c_str()) != 0) ++wrong;
            }
        }
        _exit(wrong == 0 && CacheWatches() == 3 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace to set a limit of watches in";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
