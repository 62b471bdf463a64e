// DOS path mapping, the name check, wildcards and directory searches.
#include "platform/dos_path.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "tests/fixtures/testfix.h"

namespace {

using zeqtest::TempDir;

void MakeDir(const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0) << p; }

// A small post-office tree whose names mix cases the way several writers do.
class PlatPathTree : public ::testing::Test {
protected:
    // The drive table lives outside the fixture, so it is cleared before this test adds its own
    // entry. mkdir makes one level at a time, so Post has to come before what lies below it.
    void SetUp() override {
        plat::ClearDriveRoots();
        MakeDir(tmp.file("Post"));
        zeqtest::WriteText(tmp.file("Post/mszeq.ini"), "[x]\n");
        MakeDir(tmp.file("Post/VYSTUPNI"));
        zeqtest::WriteText(tmp.file("Post/VYSTUPNI/00AB12CD.ZAS"), "cover");
        MakeDir(tmp.file("Post/vstupni"));
        MakeDir(tmp.file("Case"));
        for (const char* n : {"abc", "Abc", "ABC"}) zeqtest::WriteText(tmp.file(std::string("Case/") + n), n);
        plat::SetDriveRoot('F', tmp.path());
    }
    void TearDown() override { plat::ClearDriveRoots(); }
    TempDir tmp{"plat-path"};
};

// Each component is looked up by itself: an entry with the exact spelling wins, then the first in
// byte order that matches without case, and a component with no match stays as typed. For
// F:\case\aBc the candidates are ABC, Abc and abc; none is exact, and capitals sort before small
// letters, so ABC is taken.
TEST_F(PlatPathTree, MapsEachComponentWithoutRegardToCase) {
    struct Case {
        const char* dos;
        const char* linuxBelowRoot;   // expected, below the temporary root
    };
    const Case cases[] = {
        {"F:\\POST\\MSZEQ.INI", "/Post/mszeq.ini"},
        {"f:\\post\\mszeq.ini", "/Post/mszeq.ini"},
        {"F:/POST/Mszeq.Ini", "/Post/mszeq.ini"},
        {"F:\\\\POST\\\\MSZEQ.INI", "/Post/mszeq.ini"},
        {"F:\\post\\vystupni\\00ab12cd.zas", "/Post/VYSTUPNI/00AB12CD.ZAS"},
        {"F:\\Post\\Vystupni\\", "/Post/VYSTUPNI/"},
        {"F:\\POST\\VSTUPNI\\New.Txt", "/Post/vstupni/New.Txt"},        // new file keeps its spelling
        {"F:\\POST\\NOVY\\VSTUPNI\\A.ZAS", "/Post/NOVY/VSTUPNI/A.ZAS"},  // below a missing folder too
        {"F:\\case\\abc", "/Case/abc"},                                 // exact match wins
        {"F:\\case\\Abc", "/Case/Abc"},
        {"F:\\case\\ABC", "/Case/ABC"},
        {"F:\\case\\aBc", "/Case/ABC"},                                 // else first in byte order
        {"F:\\case\\abC", "/Case/ABC"},
        {"F:\\", "/"},
        {"F:", ""},
        {"F:post\\mszeq.ini", "/Post/mszeq.ini"},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(plat::MapPath(c.dos, out)) << c.dos;
        EXPECT_EQ(out, tmp.path() + c.linuxBelowRoot) << c.dos;
    }
    // A path from the Linux root in DOS form maps the same way.
    EXPECT_EQ(plat::MapPath(tmp.dos() + "POST\\VYSTUPNI\\00ab12cd.ZAS"), tmp.path() + "/Post/VYSTUPNI/00AB12CD.ZAS");
    EXPECT_EQ(plat::MapPath("\\"), "/");
}

TEST_F(PlatPathTree, DotComponentsResolveWithinTheDrive) {
    // As on Windows, "." and ".." are taken by name, and no ".." leads above
    // the root of a drive (or of the Linux tree).
    struct Case {
        const char* dos;
        const char* linuxBelowRoot;
    };
    // Trace of the second row: POST is entered, the first .. leaves it, the next two find nothing
    // left to leave, and CASE\aBc is then looked up from the drive root, giving Case/ABC. NOVY
    // does not exist, yet NOVY\.. cancels out, so the removal has to work on the text and not ask
    // the disk.
    const Case cases[] = {
        {"F:\\..\\POST\\MSZEQ.INI", "/Post/mszeq.ini"},
        {"F:\\POST\\..\\..\\..\\CASE\\aBc", "/Case/ABC"},
        {"F:..\\post", "/Post"},
        {"F:\\POST\\.\\VYSTUPNI\\.\\00ab12cd.zas", "/Post/VYSTUPNI/00AB12CD.ZAS"},
        {"F:\\POST\\NOVY\\..\\MSZEQ.INI", "/Post/mszeq.ini"},   // through a folder not there
        {"F:\\POST\\NOVY\\DALSI\\..\\..\\vystupni\\", "/Post/VYSTUPNI/"},
        {"F:\\POST\\..", ""},
        {"F:\\POST\\..\\", "/"},
        {"F:\\..", ""},
        {"F:\\.\\", "/"},
        {"F:\\POST\\.", "/Post"},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(plat::MapPath(c.dos, out)) << c.dos;
        EXPECT_EQ(out, tmp.path() + c.linuxBelowRoot) << c.dos;
    }
    EXPECT_EQ(plat::MapPath("\\..\\..\\"), "/");
    EXPECT_EQ(plat::MapPath("/../.."), "/");
    EXPECT_EQ(plat::MapPath(tmp.dos() + "POST\\..\\CASE\\ABC"), tmp.path() + "/Case/ABC");
    // A drive mapped to the Linux root stays there too.
    plat::SetDriveRoot('R', "/");
    // A root of / must keep its slash. F:\.. gives the root path with nothing after it, but here
    // that would leave an empty string, which is how MapPath reports failure.
    EXPECT_EQ(plat::MapPath("R:\\..\\.."), "/");
    EXPECT_EQ(plat::MapPath("R:\\..\\..\\"), "/");
}

TEST_F(PlatPathTree, NamesWithBytesAbove127AndLongPaths) {
    // Names in the DOS code page (not UTF-8) keep their bytes; only ASCII
    // letters are matched without regard to case.
    zeqtest::WriteText(tmp.file("Post/\x8a\x9f" "abc.txt"), "cp");
    // The literals are split after \x9f because a hex escape runs on over further hex digits and
    // would swallow the letters A, B and C.
    EXPECT_EQ(plat::MapPath("F:\\POST\\\x8a\x9f" "ABC.TXT"), tmp.path() + "/Post/\x8a\x9f" "abc.txt");
    // Byte 0x9A has no file here and is not folded to 0x8A, so the whole name counts as new and
    // keeps its capitals.
    EXPECT_EQ(plat::MapPath("F:\\POST\\\x9a\x9f" "ABC.TXT"), tmp.path() + "/Post/\x9a\x9f" "ABC.TXT");
    // Paths longer than the system takes map, and the calls fail cleanly.
    const std::string longName(300, 'a');
    std::string deep = "F:\\POST";
    // 7 characters plus 500 times 9 make 4507, beyond the 4096 of Linux's PATH_MAX; the 300
    // letters of longName break the 255 limit of a single name instead.
    for (int i = 0; i < 500; ++i) deep += "\\abcdefgh";
    for (const std::string& p : {"F:\\POST\\" + longName, deep + "\\x.zas"}) {
        std::string out;
        ASSERT_TRUE(plat::MapPath(p, out));
        EXPECT_EQ(plat::OpenFile(p, O_RDWR | O_CREAT), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        std::vector<plat::DirEntry> found;
        EXPECT_FALSE(plat::SearchFolder(p + "\\*.*", found));
    }
}

TEST_F(PlatPathTree, RelativeDotComponents) {
    // SetCurrentFolder moves the whole process, so the starting folder is kept here and restored
    // at the end for the tests that follow.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_TRUE(plat::SetCurrentFolder("F:\\POST\\VYSTUPNI"));
    struct Case {
        const char* dos;
        const char* expected;
    };
    // A relative path stays relative, so a leading .. has nothing to cancel and is kept. In
    // ..\VSTUPNI\..\..\case the middle pair drops out, leaving two .. before Case. When nothing at
    // all is left, the answer is a single dot, not an empty string.
    const Case cases[] = {
        {"..\\MSZEQ.INI", "../mszeq.ini"},
        {".\\00ab12cd.zas", "00AB12CD.ZAS"},
        {"NOVY\\..\\00ab12cd.zas", "00AB12CD.ZAS"},
        {"..\\..\\CASE\\ABC", "../../Case/ABC"},
        {"..\\VSTUPNI\\..\\..\\case", "../../Case"},
        {".", "."},
        {"x\\..", "."},
    };
    for (const Case& c : cases) EXPECT_EQ(plat::MapPath(c.dos), c.expected) << c.dos;
    ASSERT_EQ(chdir(saved), 0);
}

TEST_F(PlatPathTree, FileCallsFindTheExistingSpelling) {
    // No O_CREAT here: the open can succeed only if the capitals lead to the existing mszeq.ini.
    int h = plat::OpenFile("F:\\POST\\MSZEQ.INI", O_WRONLY | O_TRUNC);
    ASSERT_GT(h, 0);
    ASSERT_EQ(plat::WriteFile(h, "new", 3), 3);
    ASSERT_EQ(plat::CloseFile(h), 0);
    EXPECT_EQ(zeqtest::ReadText(tmp.file("Post/mszeq.ini")), "new");
    EXPECT_FALSE(zeqtest::Exists(tmp.file("Post/MSZEQ.INI")));
    // Creating a file under another case of an existing name opens that file.
    h = plat::OpenFile("F:\\post\\Mszeq.INI", O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_GT(h, 0);
    plat::WriteFile(h, "+", 1);
    plat::CloseFile(h);
    EXPECT_EQ(zeqtest::ReadText(tmp.file("Post/mszeq.ini")), "new+");
}

TEST_F(PlatPathTree, UnmappedDriveAndBadPathsDoNotMap) {
    // The old text shows that a failed mapping also empties the result.
    std::string out = "stale";
    EXPECT_FALSE(plat::MapPath("Q:\\POST\\MSZEQ.INI", out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(plat::MapPath("Q:\\x"), "");
    EXPECT_FALSE(plat::MapPath("", out));
    // The explicit length keeps the NUL after POST inside the view; taken as a C string the path
    // would end at F:\POST, which maps.
    EXPECT_FALSE(plat::MapPath(std::string_view("F:\\POST\0\\x", 11), out));
    EXPECT_EQ(plat::OpenFile("Q:\\POST\\MSZEQ.INI", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    // Removing a table entry unmaps the drive.
    plat::SetDriveRoot('F', "");
    EXPECT_FALSE(plat::MapPath("F:\\POST", out));
}

TEST_F(PlatPathTree, DriveFromEnvironmentAndTableBeforeIt) {
    TempDir other{"plat-other"};
    ASSERT_EQ(setenv("ZEQ_DRIVE_E", (tmp.path() + "/").c_str(), 1), 0);
    EXPECT_EQ(plat::MapPath("E:\\POST\\MSZEQ.INI"), tmp.path() + "/Post/mszeq.ini");
    EXPECT_EQ(plat::MapPath("e:\\post"), tmp.path() + "/Post");
    plat::SetDriveRoot('e', other.path());
    // The other folder has no Post, so POST keeps its capitals; spelling and prefix both show that
    // the table wins over the environment. The entry set under a small e is found under a capital
    // one.
    EXPECT_EQ(plat::MapPath("E:\\POST"), other.path() + "/POST");
    plat::ClearDriveRoots();
    EXPECT_EQ(plat::MapPath("E:\\POST"), tmp.path() + "/Post");
    unsetenv("ZEQ_DRIVE_E");
    // Once the variable is gone the drive is unmapped, so its value is not held over from the
    // earlier calls.
    EXPECT_EQ(plat::MapPath("E:\\POST"), "");
}

TEST_F(PlatPathTree, ToDosPathPrefersTheMostSpecificDrive) {
    // G: lies inside F:, so a path below Post fits both roots and the longer one has to be chosen.
    plat::SetDriveRoot('G', tmp.path() + "/Post");
    EXPECT_EQ(plat::ToDosPath(tmp.path()), "F:\\");
    EXPECT_EQ(plat::ToDosPath(tmp.path() + "/"), "F:\\");
    EXPECT_EQ(plat::ToDosPath(tmp.path() + "/Case/abc"), "F:\\Case\\abc");
    EXPECT_EQ(plat::ToDosPath(tmp.path() + "/Post/VYSTUPNI"), "G:\\VYSTUPNI");
    EXPECT_EQ(plat::ToDosPath(tmp.path() + "//Post//"), "G:\\");
    // A sibling whose name only starts like the root is not below it.
    std::string sibling = tmp.path() + "x/y";
    // The sibling's path begins with every character of the root, but the next one is x and not a
    // slash. It matches no drive and just has its slashes turned round.
    std::string expected = sibling;
    for (char& ch : expected)
        if (ch == '/') ch = '\\';
    EXPECT_EQ(plat::ToDosPath(sibling), expected);
    plat::ClearDriveRoots();
    EXPECT_EQ(plat::ToDosPath("/usr/lib/"), "\\usr\\lib");
    EXPECT_EQ(plat::ToDosPath("/"), "\\");
}

TEST_F(PlatPathTree, DriveRootGivenThroughALink) {
    // The current folder comes back without links; it still maps to the drive.
    TempDir links{"plat-link"};
    const std::string link = links.file("po");
    ASSERT_EQ(symlink(tmp.path().c_str(), link.c_str()), 0);
    plat::ClearDriveRoots();
    plat::SetDriveRoot('H', link);
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_TRUE(plat::SetCurrentFolder("H:\\POST"));
    // getcwd returns the resolved path, which does not begin with the link's name, so the root has
    // to be compared in resolved form too. The next check still needs the form with the link.
    EXPECT_EQ(plat::CurrentDosFolder(), "H:\\Post");
    EXPECT_EQ(plat::ToDosPath(link + "/Case"), "H:\\Case");
    ASSERT_EQ(chdir(saved), 0);
}

TEST_F(PlatPathTree, CurrentFolderInDosForm) {
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_TRUE(plat::SetCurrentFolder("F:\\POST\\vystupni\\"));
    EXPECT_EQ(plat::CurrentDosFolder(), "F:\\Post\\VYSTUPNI");
    // Relative paths resolve from there, case-insensitively.
    EXPECT_EQ(plat::MapPath("00ab12cd.zas"), "00AB12CD.ZAS");
    EXPECT_EQ(plat::MapPath("..\\MSZEQ.INI"), "../mszeq.ini");
    plat::FileStat st;
    EXPECT_EQ(plat::StatPath("..\\MSZEQ.INI", st), 0);
    EXPECT_FALSE(plat::SetCurrentFolder("F:\\NOT-THERE"));
    EXPECT_FALSE(plat::SetCurrentFolder("Q:\\"));
    ASSERT_EQ(chdir(saved), 0);
}

TEST(PlatSafeName, Table) {
    struct Case {
        std::string name;
        bool safe;
    };
    // The length limit is met from both sides, 255 bytes accepted and 256 refused. Three dots are
    // an ordinary name, unlike . and .. which stand for folders.
    const Case cases[] = {
        {"00AB12CD.ZAS", true},
        {"mzeq.ini", true},
        {"g241298r.log", true},
        {"S1234567", true},
        {"name with spaces.txt", true},
        {"a.b.c", true},
        {"...", true},
        {".profile", true},
        {"\x8a\x9f\xe1.txt", true},   // letters of the DOS code page
        {std::string(255, 'x'), true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"\\", false},
        {"/etc", false},
        {"C:x", false},
        {"C:", false},
        {"..\\..\\mzeq.emi", false},
        {"a\tb", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"\x1b[2J", false},
        {"del\x7f", false},
        {"*.zas", false},
        {"a?c", false},
        {std::string(256, 'x'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(plat::IsSafeName(c.name), c.safe) << zeqtest::Hex({c.name.begin(), c.name.end()});
}

TEST(PlatWildcard, Table) {
    struct Case {
        const char* mask;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"*.zas", "00AB12CD.ZAS", true},
        {"*.ZAS", "00ab12cd.zas", true},
        {"*.zas", "a.b.zas", true},
        {"*.zas", "a.zas.bak", false},
        {"*.zas", "zas", false},
        {"*.zas", "x.za", false},
        {"g??????r.log", "g241298r.log", true},
        {"g??????r.log", "G241298R.LOG", true},
        {"g??????r.log", "g24129r.log", false},
        {"g??????r.log", "g2412988r.log", false},
        {"g??????r.log", "g241298d.log", false},
        {"*.*", "mzeq.ini", true},
        {"*.*", "mzeq", true},
        {"*.*", ".", true},
        {"*.*", "..", true},
        {"*", "anything.at.all", true},
        {"*", "", true},
        {"mzeq.*", "mzeq", true},
        {"mzeq.*", "MZEQ.EMI", true},
        {"mzeq.*", "mzeq.", true},
        {"mzeq.*", "mzeqx", false},
        {"mzeq.*", "mzeqx.emi", false},
        {"base.", "base", true},
        {"*.", "noext", true},
        {"*.", "has.ext", false},
        {"*.vs?", "x.vsa", true},
        {"*.vs?", "x.vs", true},
        {"*.vs?", "x.vsab", false},
        {"*.vs?", "x.v", false},
        {"a??", "a", true},
        {"a??.txt", "a.txt", true},
        {"a??.txt", "abcd.txt", false},
        {"?", "ab", false},
        {"a*b", "ab", true},
        {"a*b", "axxb", true},
        {"a*b", "axxbc", false},
        {"*a*a*a*a*", "aaaa", true},
        {"*a*a*a*a*", "aaa", false},
        {"00ab12cd.zas", "00AB12CD.ZAS", true},
        {"00ab12cd.zas", "00AB12CD.ZA", false},
        {"*.zas", "", false},
        {"", "", true},
        {"", "a", false},
        {"\x8a.txt", "\x8a.TXT", true},
        {"\x8a.txt", "\x9a.txt", false},   // only ASCII letters fold
    };
    for (const Case& c : cases) EXPECT_EQ(plat::WildcardMatch(c.mask, c.name), c.match) << c.mask << " ~ " << c.name;
}

TEST(PlatWildcard, ManyStarsStayFast) {
    std::string name(250, 'a');
    // The name holds no b, so every way of sharing it among the stars fails, and a matcher that
    // retried them all would not finish in reasonable time. Nothing is measured; the test would
    // simply hang.
    EXPECT_FALSE(plat::WildcardMatch("*a*a*a*a*a*a*a*a*a*a*a*a*b", name));
    EXPECT_TRUE(plat::WildcardMatch("*a*a*a*a*a*a*a*a*a*a*a*a*", name));
}

class PlatSearchTree : public PlatPathTree {
protected:
    void SetUp() override {
        // The base must run first: it clears the table and maps F:, and the searches below go
        // through that drive.
        PlatPathTree::SetUp();
        MakeDir(tmp.file("S"));
        for (const char* n : {"b.zas", "A.ZAS", "c.txt", "noext", "a.zasx"}) zeqtest::WriteText(tmp.file(std::string("S/") + n), n);
        MakeDir(tmp.file("S/Sub"));
    }
    std::vector<std::string> Names(const std::string& mask) {
        std::vector<plat::DirEntry> found;
        EXPECT_TRUE(plat::SearchFolder(mask, found)) << mask;
        std::vector<std::string> names;
        for (const auto& e : found) names.push_back(e.name);
        return names;
    }
};

TEST_F(PlatSearchTree, SortedByNameAndMatchedByMask) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Names("F:\\S\\*.zas"), (V{"A.ZAS", "b.zas"}));
    // Byte order puts capitals first, so Sub comes before a.zasx. The folder itself and its parent
    // are listed like other entries.
    EXPECT_EQ(Names("F:\\s\\*.*"), (V{".", "..", "A.ZAS", "Sub", "a.zasx", "b.zas", "c.txt", "noext"}));
    EXPECT_EQ(Names("F:\\S\\*."), (V{".", "..", "Sub", "noext"}));
    EXPECT_EQ(Names("F:\\S\\?.ZAS"), (V{"A.ZAS", "b.zas"}));
    EXPECT_EQ(Names("F:\\POST\\MSZEQ.INI"), (V{"mszeq.ini"}));
    EXPECT_EQ(Names("F:\\POST\\VYSTUPNI\\*.zas"), (V{"00AB12CD.ZAS"}));
    // A mask that matches nothing is a successful search with an empty list, since Names expects
    // true; so is the empty mask after a final backslash.
    EXPECT_EQ(Names("F:\\S\\*.pot"), V{});
    EXPECT_EQ(Names("F:\\S\\"), V{});
    EXPECT_EQ(Names("F:*.ini"), V{});
    EXPECT_EQ(Names("F:C*"), (V{"Case"}));
}

TEST_F(PlatSearchTree, EntriesCarrySizeKindAndTimes) {
    ASSERT_EQ(plat::SetFileTimes("F:\\S\\C.TXT", 1000000000, 1200000000), 0);
    ASSERT_EQ(plat::SetReadOnly("F:\\S\\c.txt", true), 0);
    std::vector<plat::DirEntry> found;
    ASSERT_TRUE(plat::SearchFolder("F:\\S\\*.*", found));
    // Fatal, because the indexes below rely on the sorted order: ., .., A.ZAS, Sub, a.zasx, b.zas,
    // c.txt, noext.
    ASSERT_EQ(found.size(), 8u);
    const plat::DirEntry& sub = found[3];
    EXPECT_EQ(sub.name, "Sub");
    EXPECT_TRUE(sub.isFolder);
    const plat::DirEntry& c = found[6];
    EXPECT_EQ(c.name, "c.txt");
    EXPECT_FALSE(c.isFolder);
    EXPECT_TRUE(c.readOnly);
    EXPECT_EQ(c.size, 5u);
    EXPECT_EQ(c.mtime, 1200000000);
    EXPECT_EQ(c.atime, 1000000000);
    EXPECT_FALSE(found[5].readOnly);
}

TEST_F(PlatSearchTree, LinksReportWhatTheyPointTo) {
    ASSERT_EQ(symlink(tmp.file("Post").c_str(), tmp.file("S/tolink").c_str()), 0);
    ASSERT_EQ(symlink(tmp.file("none").c_str(), tmp.file("S/dangling").c_str()), 0);
    std::vector<plat::DirEntry> found;
    // The name dangling does not contain link, so tolink is the one match. Its folder flag comes
    // from the target.
    ASSERT_TRUE(plat::SearchFolder("F:\\S\\*link*", found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "tolink");
    EXPECT_TRUE(found[0].isFolder);
    // A link with no target is still listed, but not as a folder. The vector is reused, so the
    // result has to replace the earlier one.
    ASSERT_TRUE(plat::SearchFolder("F:\\S\\DANGLING", found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "dangling");
    EXPECT_FALSE(found[0].isFolder);
}

TEST_F(PlatSearchTree, RelativeMaskAndMissingFolder) {
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_TRUE(plat::SetCurrentFolder("F:\\S"));
    EXPECT_EQ(Names("*.TXT"), std::vector<std::string>{"c.txt"});
    EXPECT_EQ(Names("SUB\\*.*"), (std::vector<std::string>{".", ".."}));
    ASSERT_EQ(chdir(saved), 0);
    // Starts with one entry to show that a failed search empties the list.
    std::vector<plat::DirEntry> found(1);
    EXPECT_FALSE(plat::SearchFolder("F:\\NONE\\*.*", found));
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(plat::SearchFolder("Q:\\*.*", found));
}

}  // namespace
