// The folder-name cache behind the case-insensitive path mapping must never
// give an answer that reading the folder would not give, whoever changed it.
#include "platform/dir_names.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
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

}  // namespace
