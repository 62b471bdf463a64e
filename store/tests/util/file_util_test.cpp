/*
 * Checks the file helpers against real files in a temporary folder: path handling, existence and
 * sizes, making and deleting trees, copying, searching and byte-range locks. The tests create and
 * inspect files by their Linux paths but call the helpers with DOS paths, so the translation and
 * the search without regard to case are tested along the way. Log lines are caught through
 * DisplayHook, and a test that expects some first sets DebugMask. Child processes are used where a
 * limit or a lock has to belong to another process.
 */
#include "store/util/file_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/util/log.h"
#include "tests/fixtures/testfix.h"

// Handed to posix_spawn, so that the Python child gets the same environment.
extern char** environ;

namespace {

std::vector<std::string> g_lines;
// DisplayHook is a plain function pointer without a context, so the lines go into a global that
// SetUp clears.
void Hook(const char* line) { g_lines.push_back(line); }

class FileUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // File times are compared as packed local times, so the zone has to be fixed first.
        tzset();
        g_lines.clear();
        DisplayHook = Hook;
        LogSink = NullLogSink;
        DebugMask = 0;
        ClearTraceState();
        root_ = dir_.dos();   // "\tmp\zeq-...\"
    }
    void TearDown() override {
        DisplayHook = nullptr;
        LogSink = nullptr;
        DebugMask = 0;
    }
    void Write(const std::string& rel, const std::string& text) { zeqtest::WriteText(dir_.file(rel), text); }
    // A failed ASSERT here leaves only this helper; the test itself goes on.
    void Mkdir(const std::string& rel) { ASSERT_EQ(mkdir(dir_.file(rel).c_str(), 0755), 0) << rel; }
    // Plain joining works because root_ ends with a backslash.
    std::string Dos(const std::string& rel) { return root_ + rel; }

    zeqtest::TempDir dir_{"zeq-fu"};
    std::string root_;
};

// Restores the process's current folder.
class CurrentFolderGuard {
public:
    CurrentFolderGuard() : saved_(plat::CurrentDosFolder()) {}
    // Runs also when a failed ASSERT leaves the test early.
    ~CurrentFolderGuard() { plat::SetCurrentFolder(saved_); }
private:
    std::string saved_;
};

TEST_F(FileUtilTest, NormalizePathTable) {
    // Created before the folder changes. It is destroyed before the fixture, so the process has
    // left the temporary folder by the time that goes away.
    CurrentFolderGuard guard;
    ASSERT_TRUE(plat::SetCurrentFolder(dir_.dos()));
    std::string cwd = plat::CurrentDosFolder();
    ASSERT_FALSE(cwd.empty());
    std::string parent = cwd.substr(0, cwd.rfind('\\'));
    // 3 + 124 = 127 characters, the longest path that is accepted.
    std::string at127 = "C:\\" + std::string(124, 'a');
    // A relative path is completed with the current folder, and an empty one gives that folder
    // itself. A ".." at the root is dropped, and a closing backslash is kept. In the
    // "srv:vol/name" form only the slash after the volume is converted; a later one stays as it
    // is.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", cwd + "\\"},
        {"a\\b.txt", cwd + "\\a\\b.txt"},
        {"sub\\", cwd + "\\sub\\"},
        {"..\\x", parent + "\\x"},
        {".\\x\\.\\y", cwd + "\\x\\y"},
        {"C:\\a\\b\\..\\.\\c\\x.zas", "C:\\a\\c\\x.zas"},
        {"C:\\a\\b\\..\\", "C:\\a\\"},
        {"C:\\a\\..", "C:\\"},
        {"C:\\..\\x", "C:\\x"},
        {"C:/a/b", "C:\\a\\b"},
        {"srv:vol/name", "\\\\srv\\vol\\name"},
        {"srv:vol/dir/name", "\\\\srv\\vol\\dir/name"},
        {"\\\\srv\\vol\\a\\..\\b", "\\\\srv\\vol\\b"},
        {"\\tmp\\x\\.\\y\\", "\\tmp\\x\\y\\"},
        {"/tmp/x", "\\tmp\\x"},
        {"\\..\\tmp", "\\tmp"},
        {at127, at127},
        {at127 + "b", ""},                          // 128 characters: refused
        {std::string(200, 'r'), ""},                // too long after the current folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(std::string(NormalizePath(c.in.c_str())), c.out);
    }
}

TEST_F(FileUtilTest, TooLongPathIsLogged) {
    DebugMask = LOG_GENERAL;
    // 133 characters, over the limit of 127.
    std::string path = "C:\\" + std::string(130, 'z');
    EXPECT_STREQ(NormalizePath(path.c_str()), "");
    ASSERT_EQ(g_lines.size(), 1u);
    // rfind with position 0 matches only at the start of the line, so the text after the prefix is
    // left open.
    EXPECT_EQ(g_lines[0].rfind("!***! NormalizePath: ", 0), 0u);
}

TEST_F(FileUtilTest, SplittingTable) {
    // Only the last dot of the name starts the extension, and a dot in a folder name does not
    // count. A path without a folder gives "./". Without an extension FileExtension gives an empty
    // text, but SplitPathExt gives a lone dot.
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
        const char* base;
        const char* ext;
        const char* dotExt;
    } cases[] = {
        {"C:\\dir\\File.Zas", "C:\\dir\\", "File.Zas", "File", "Zas", ".Zas"},
        {"name", "./", "name", "name", "", "."},
        {"C:\\dir\\", "C:\\dir\\", "", "", "", "."},
        {"a.b.c", "./", "a.b.c", "a.b", "c", ".c"},
        {"C:\\d.x\\file", "C:\\d.x\\", "file", "file", "", "."},
        {"\\\\srv\\vol\\00AB12CD.ZAS", "\\\\srv\\vol\\", "00AB12CD.ZAS", "00AB12CD", "ZAS", ".ZAS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char folder[kDosPathSize], name[kDosPathSize], base[kDosPathSize], ext[kDosPathSize];
        SplitPath(c.path, folder, name);
        EXPECT_STREQ(folder, c.folder);
        EXPECT_STREQ(name, c.name);
        // These helpers return the text they produce, so the result can be checked directly.
        EXPECT_STREQ(FileNamePart(name, c.path), c.name);
        EXPECT_STREQ(BaseName(base, c.path), c.base);
        EXPECT_STREQ(FileExtension(ext, c.path), c.ext);
        SplitPathExt(c.path, folder, base, ext);
        EXPECT_STREQ(folder, c.folder);
        EXPECT_STREQ(base, c.base);
        EXPECT_STREQ(ext, c.dotExt);
    }
    char lower[kDosPathSize];
    EXPECT_STREQ(BaseNameLower(lower, "C:\\X\\00AB12CD.ZAS"), "00ab12cd");

    std::string longPath(140, 'p');
    // Filled beforehand, so the empty texts below prove that SplitPath cleared both buffers.
    char folder[kDosPathSize] = "x", name[kDosPathSize] = "y";
    SplitPath(longPath.c_str(), folder, name);   // refused, not cut
    EXPECT_STREQ(folder, "");
    EXPECT_STREQ(name, "");
}

TEST_F(FileUtilTest, BackslashHelpers) {
    char p[kDosPathSize] = "C:\\a";
    EXPECT_STREQ(AppendBackslash(p), "C:\\a\\");
    // A second call adds nothing.
    EXPECT_STREQ(AppendBackslash(p), "C:\\a\\");
    char empty[kDosPathSize] = "";
    // An empty path stays empty, since a lone backslash would name the root folder.
    EXPECT_STREQ(AppendBackslash(empty), "");
    EXPECT_EQ(StripBackslash(p), 1);
    EXPECT_STREQ(p, "C:\\a");
    EXPECT_EQ(StripBackslash(p), 0);
    char root[kDosPathSize] = "C:\\";
    // The backslash of a drive root stays, because "C:" alone means the current folder of that
    // drive, not its root.
    EXPECT_EQ(StripBackslashIfLong(root), 0);
    EXPECT_STREQ(root, "C:\\");
    char longer[kDosPathSize] = "C:\\x\\";
    EXPECT_EQ(StripBackslashIfLong(longer), 1);
    EXPECT_STREQ(longer, "C:\\x");
}

TEST_F(FileUtilTest, ExistenceSizesAndTimes) {
    Mkdir("Temp");
    Write("mszeq.ini", "[gzeqpc1]\r\n");
    std::string folder = Dos("temp\\");
    EXPECT_EQ(FolderExists(folder.c_str()), 1);
    // The caller's text must still end in a backslash after the call.
    EXPECT_EQ(folder.back(), '\\');
    EXPECT_EQ(FolderExists(Dos("TEMP").c_str()), 1);
    EXPECT_EQ(FolderExists(Dos("mszeq.ini").c_str()), 0);
    EXPECT_EQ(FileExists(Dos("MSZEQ.INI").c_str()), 1);   // found without regard to case
    EXPECT_EQ(FileExists(Dos("temp").c_str()), 0);
    EXPECT_EQ(FileExists(Dos("chybi.ini").c_str()), 0);

    uint32_t size = 0, time = 0;
    EXPECT_EQ(StatFile(Dos("mszeq.ini").c_str(), &size, &time), 1);
    // 9 characters and the line end of 2.
    EXPECT_EQ(size, 11u);
    // A folder does not count as a file here.
    EXPECT_EQ(StatFile(Dos("temp").c_str(), &size, &time), 0);
    EXPECT_EQ(StatFile(Dos("chybi").c_str(), &size, &time), 0);
    EXPECT_EQ(FileSizeByName(Dos("mszeq.ini").c_str()), 11);
    EXPECT_EQ(FileSizeByName(Dos("chybi").c_str()), -1);

    // Starts with another value, so the comparison below shows that the call really stored the
    // time.
    uint32_t packed = 0xEF9FBF7D - 0x10000;   // 30.12.2099 23:59:58
    EXPECT_EQ(SetFileDosTime(Dos("mszeq.ini").c_str(), 0x2D984C20), 0);   // 24.12.2002 09:33:00
    EXPECT_EQ(GetFileDosTime(Dos("mszeq.ini").c_str(), &packed), 0);
    EXPECT_EQ(packed, 0x2D984C20u);
    EXPECT_EQ(StatFile(Dos("mszeq.ini").c_str(), &size, &time), 1);
    EXPECT_EQ(time, 0x2D984C20u);
    EXPECT_EQ(GetFileDosTime(Dos("chybi").c_str(), &packed), -1);
    EXPECT_EQ(SetFileDosTime(Dos("chybi").c_str(), 0x2D984C20), -1);

    int h = plat::OpenFile(Dos("mszeq.ini"), O_RDWR);
    ASSERT_GT(h, 0);
    // Moves off the start, so a length found by seeking without going back would show up below.
    ASSERT_EQ(plat::SeekFile(h, 3, SEEK_SET), 3);
    EXPECT_EQ(FileLength(h), 11);
    EXPECT_EQ(plat::SeekFile(h, 0, SEEK_CUR), 3);   // position kept
    EXPECT_EQ(FileSizeByHandle(h), 11);
    EXPECT_EQ(TruncateFile(h, 4), 0);
    EXPECT_EQ(FileLength(h), 4);
    plat::CloseFile(h);
    EXPECT_EQ(CanAllocate(4096), 1);
}

TEST_F(FileUtilTest, MakeDirsCreatesParents) {
    std::string deep = Dos("post\\Gate\\vystupni\\odstaven\\");
    EXPECT_EQ(MakeDirs(deep.c_str()), 0);
    EXPECT_EQ(FolderExists(deep.c_str()), 1);
    EXPECT_EQ(MakeDirs(deep.c_str()), 0);                      // exists already
    // The parts that exist are spelled differently here. The next check looks under the old names,
    // which shows that no second "POST" tree was made beside the first.
    EXPECT_EQ(MakeDirs(Dos("POST\\GATE\\nezaraz").c_str()), 0);  // existing parts found without case
    EXPECT_TRUE(zeqtest::Exists(dir_.file("post/Gate/nezaraz")));
    Write("soubor", "x");
    EXPECT_EQ(MakeDirs(Dos("soubor\\pod").c_str()), -1);       // a file in the way
    std::string tooLong = root_ + std::string(140, 'd');
    EXPECT_EQ(MakeDirs(tooLong.c_str()), -1);
}

TEST_F(FileUtilTest, DeleteTreeRemovesEverything) {
    Mkdir("strom");
    Mkdir("strom/a");
    Mkdir("strom/a/b");
    Write("strom/x.zas", "1");
    Write("strom/a/y.adr", "2");
    Write("strom/a/b/z.sou", "3");
    // A file whose name starts with a dot must be found too, or its folder would not be empty and
    // could not be removed.
    Write("strom/.skryty", "4");
    EXPECT_EQ(DeleteTree(Dos("strom").c_str()), 0);
    EXPECT_FALSE(zeqtest::Exists(dir_.file("strom")));
    Mkdir("strom2");
    // A closing backslash makes no difference.
    EXPECT_EQ(DeleteTree(Dos("strom2\\").c_str()), 0);
    EXPECT_FALSE(zeqtest::Exists(dir_.file("strom2")));
    EXPECT_EQ(DeleteTree(Dos("chybi").c_str()), -1);
}

TEST_F(FileUtilTest, DeleteTreeKeepsAFolderWithAReadOnlyFile) {
    DebugMask = LOG_FILES;
    Mkdir("strom");
    Mkdir("strom/a");
    Write("strom/a/cteni.zas", "1");
    Write("strom/jiny.zas", "2");
    // A read-only file must survive, and with it the folders above it, while the files beside it
    // are still deleted.
    ASSERT_EQ(plat::SetReadOnly(Dos("strom\\a\\cteni.zas"), true), 0);
    EXPECT_EQ(DeleteTree(Dos("strom").c_str()), -1);
    EXPECT_TRUE(zeqtest::Exists(dir_.file("strom/a/cteni.zas")));
    EXPECT_FALSE(zeqtest::Exists(dir_.file("strom/jiny.zas")));   // the rest goes
    // Only the file is reported. The folders that have to stay because of it add no lines of their
    // own.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].rfind("!***! Nemohu smazat soubor " + Dos("strom\\a\\cteni.zas") + " chyba ", 0), 0u)
        << g_lines[0];
}

TEST_F(FileUtilTest, DeleteTreeNeverFollowsLinks) {
    Mkdir("venku");
    Write("venku/cenny.dat", "keep");
    Mkdir("strom");
    // One link to a folder, one to a file and one to nothing. Each must be removed as a link:
    // following the first would empty a folder outside the tree, and the last has no target that
    // could be examined.
    ASSERT_EQ(symlink(dir_.file("venku").c_str(), dir_.file("strom/odkaz").c_str()), 0);
    ASSERT_EQ(symlink(dir_.file("venku/cenny.dat").c_str(), dir_.file("strom/soubor").c_str()), 0);
    ASSERT_EQ(symlink(dir_.file("nikde").c_str(), dir_.file("strom/mrtvy").c_str()), 0);
    EXPECT_EQ(DeleteTree(Dos("strom").c_str()), 0);
    EXPECT_FALSE(zeqtest::Exists(dir_.file("strom")));
    EXPECT_EQ(zeqtest::ReadText(dir_.file("venku/cenny.dat")), "keep");
}

TEST_F(FileUtilTest, DeleteByMask) {
    DebugMask = LOG_FILES;
    Write("1.zas", "a");
    Write("2.ZAS", "b");
    Write("3.adr", "c");
    Mkdir("4.zas");
    EXPECT_EQ(DeleteByMask(Dos("*.zas").c_str()), 0);
    EXPECT_FALSE(zeqtest::Exists(dir_.file("1.zas")));
    EXPECT_FALSE(zeqtest::Exists(dir_.file("2.ZAS")));
    EXPECT_TRUE(zeqtest::Exists(dir_.file("3.adr")));
    EXPECT_TRUE(zeqtest::Exists(dir_.file("4.zas")));   // folders stay
    // One line for each deleted file, and none for the folder that also matches the mask.
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "!***! Mazu using mask " + Dos("1.zas") + " 0 0\n");

    Write("5.adr", "d");
    // Read-only files withstand deletion by mask as well.
    ASSERT_EQ(plat::SetReadOnly(Dos("3.adr"), true), 0);
    EXPECT_EQ(DeleteByMask(Dos("*.adr").c_str()), 1);   // one failed, the other still goes
    EXPECT_TRUE(zeqtest::Exists(dir_.file("3.adr")));
    EXPECT_FALSE(zeqtest::Exists(dir_.file("5.adr")));
}

TEST_F(FileUtilTest, MoveFileByCopyResults) {
    Write("zdroj.dat", "obsah");
    Mkdir("cil");
    // The results seen here are 0 for a finished move, 1 for a missing source, 2 for a target that
    // is refused or cannot be created, and 3 for a copy that fails on the way. The source is
    // deleted only after success.
    EXPECT_EQ(MoveFileByCopy(Dos("zdroj.dat").c_str(), Dos("cil\\kopie.dat").c_str()), 0);
    EXPECT_FALSE(zeqtest::Exists(dir_.file("zdroj.dat")));
    EXPECT_EQ(zeqtest::ReadText(dir_.file("cil/kopie.dat")), "obsah");

    EXPECT_EQ(MoveFileByCopy(Dos("chybi.dat").c_str(), Dos("cil\\x.dat").c_str()), 1);
    EXPECT_EQ(MoveFileByCopy(Dos("cil\\kopie.dat").c_str(), Dos("nikde\\x.dat").c_str()), 2);
    EXPECT_EQ(zeqtest::ReadText(dir_.file("cil/kopie.dat")), "obsah");

    // Onto itself (by another spelling): refused, the file keeps its data.
    EXPECT_EQ(MoveFileByCopy(Dos("cil\\kopie.dat").c_str(), Dos("CIL\\KOPIE.DAT").c_str()), 2);
    EXPECT_EQ(zeqtest::ReadText(dir_.file("cil/kopie.dat")), "obsah");

    // A source that cannot be read: error 3, no target left behind.
    Mkdir("slozka");
    EXPECT_EQ(MoveFileByCopy(Dos("slozka").c_str(), Dos("cil\\z.dat").c_str()), 3);
    EXPECT_FALSE(zeqtest::Exists(dir_.file("cil/z.dat")));
    EXPECT_TRUE(zeqtest::Exists(dir_.file("slozka")));
}

TEST_F(FileUtilTest, MoveFileByCopyLeavesNoPartialTarget) {
    // The copy fails part-way (a file size limit makes writes past 8 KiB
    // fail): the partial target goes, the source stays whole.
    std::string data(100000, 'd');
    Write("velky.dat", data);
    // The limit applies to a whole process, so it is set in a child and does not disturb the other
    // tests.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends the process. When it is ignored, the write returns an error
        // instead, and the copy gets the chance to remove its partial target.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit{8192, 8192};
        setrlimit(RLIMIT_FSIZE, &limit);
        int rc = MoveFileByCopy(Dos("velky.dat").c_str(), Dos("cil.dat").c_str());
        // Passes the result on as the exit status. _exit runs no destructors or exit handlers, so
        // the child does not touch the temporary folder that the parent still needs.
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the child ended by itself and not through a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_FALSE(zeqtest::Exists(dir_.file("cil.dat")));
    EXPECT_EQ(zeqtest::ReadText(dir_.file("velky.dat")), data);
}

TEST_F(FileUtilTest, SearchesAreSortedAndTraced) {
    // Created out of order, so the sorted names below cannot simply follow the order of creation.
    Write("b.zas", "bb");
    Write("A.zas", "a");
    Write("c.adr", "ccc");
    ASSERT_EQ(SetFileDosTime(Dos("b.zas").c_str(), 0x2D984C20), 0);
    DebugMask = LOG_FILES;

    FindRecord r;
    ASSERT_EQ(FindFirst(Dos("*.zas").c_str(), &r), 0);
    // The name is copied, since FindNext writes the next match into the same record.
    std::vector<std::string> names{r.name};
    std::vector<uint32_t> sizes{r.size};
    uint32_t bTime = 0;
    while (FindNext(&r) == 0) {
        names.push_back(r.name);
        sizes.push_back(r.size);
        if (names.back() == "b.zas") bTime = r.time;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A.zas", "b.zas"}));
    EXPECT_EQ(sizes, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(bTime, 0x2D984C20u);
    // Running to the end closes the search, so no FindClose is needed after the loop.
    EXPECT_EQ(r.handle, -1);   // closed at the end
    // A search that runs alone leaves no trace, even with the mask set.
    EXPECT_TRUE(g_lines.empty());

    EXPECT_EQ(FindFirst(Dos("*.xyz").c_str(), &r), -1);
    // A search without a match leaves nothing to close.
    EXPECT_EQ(r.handle, -1);

    // Two searches at once: an FO_ pair; closing both then logs FC_ lines.
    FindRecord a, b;
    std::string maskA = Dos("*.zas"), maskB = Dos("*.adr");
    ASSERT_EQ(FindFirst(maskA.c_str(), &a), 0);
    ASSERT_EQ(FindFirst(maskB.c_str(), &b), 0);
    EXPECT_EQ(b.data.attrib & kDosAttrFolder, 0u);
    FindClose(&b);
    FindClose(&a);
    // The count of 4 below shows that this repeated call logs nothing: two lines for opening and
    // two for closing.
    FindClose(&a);   // a closed search stays closed
    ASSERT_EQ(g_lines.size(), 4u);
    EXPECT_EQ(g_lines[0].rfind("!***! FO_", 0), 0u);
    EXPECT_NE(g_lines[0].find(maskA), std::string::npos);
    EXPECT_NE(g_lines[1].find(maskB), std::string::npos);
    EXPECT_EQ(g_lines[2].rfind("!***! FC_", 0), 0u);
    EXPECT_EQ(g_lines[3].rfind("!***! FC_", 0), 0u);
}

// A Python process holding (or trying) a byte-range lock through fcntl.
class PythonLocker {
public:
    // Starts the child, which tries the lock once, prints the outcome and then waits on its input.
    // A separate process is needed because the fcntl locks of one process do not conflict with
    // each other. The script's lockf takes the length before the start, hence the swapped argument
    // numbers.
    PythonLocker(const std::string& path, int start, int length) {
        static const char* kScript = R"PY(
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, int(sys.argv[3]), int(sys.argv[2]))
    print("locked", flush=True)
except OSError:
    print("busy", flush=True)
sys.stdin.read()
)PY";
        // The first pipe feeds the child's input, and the second carries its answer back.
        int in[2], out[2];
        // The members keep their -1 here, so Answer gives an empty text and Release has nothing to
        // do.
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // If the child kept the writing end of its own input, it would never see the end of it and
        // would not exit.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string s = std::to_string(start), l = std::to_string(length);
        const char* argv[] = {zeqtest::kPython, "-c", kScript, path.c_str(), s.c_str(), l.c_str(), nullptr};
        // posix_spawn returns an error number, not -1, so anything but 0 means that no child was
        // started.
        if (posix_spawn(&pid_, zeqtest::kPython, &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        // The parent gives up its copy of the writing end, so that a child that dies without an
        // answer ends the read in Answer.
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    // "locked" or "busy" once the child has tried.
    std::string Answer() {
        std::string line;
        char c;
        while (fromChild_ >= 0 && read(fromChild_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    ~PythonLocker() { Release(); }
    // Closing the pipe ends the child's read, the child exits, and its lock goes with it. Waiting
    // before closing would hang. After waitpid the lock is surely gone. The members are reset, so
    // a second call, such as the one from the destructor, does nothing.
    void Release() {
        if (toChild_ >= 0) close(toChild_);
        toChild_ = -1;
        if (pid_ > 0) {
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (fromChild_ >= 0) close(fromChild_);
        fromChild_ = -1;
    }
private:
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
};

TEST_F(FileUtilTest, RangeLockedByAnotherProcessIsRefused) {
    Write("mzeq.cnt", std::string(64, '\0'));
    std::string linuxPath = dir_.file("mzeq.cnt");
    // The child holds bytes 10 to 19.
    PythonLocker holder(linuxPath, 10, 10);
    // Waits until the lock is in place; without this the cases below could run before it.
    ASSERT_EQ(holder.Answer(), "locked");

    int h = plat::OpenFile(Dos("mzeq.cnt"), O_RDWR);
    ASSERT_GT(h, 0);
    // A position away from 0, to show later that locking does not move it.
    ASSERT_EQ(plat::SeekFile(h, 5, SEEK_SET), 5);
    // The second and third cases overlap the held range in a single byte, 10 and 19. The last two
    // end just before it and start just after it, and must succeed.
    struct Case {
        int offset, length, result;
    } cases[] = {{10, 10, 0}, {0, 11, 0}, {19, 5, 0}, {0, 10, 1}, {20, 4, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        EXPECT_EQ(LockBytes(h, c.offset, c.length), c.result);
        if (c.result) {
            // Given back at once, so that no case depends on the one before.
            EXPECT_EQ(UnlockBytes(h, c.offset, c.length), 1);
        }
    }
    EXPECT_EQ(plat::SeekFile(h, 0, SEEK_CUR), 5);   // position kept
    // Returns only after the child has ended, so the lock can be taken without a retry.
    holder.Release();
    EXPECT_EQ(LockBytes(h, 10, 10), 1);
    EXPECT_EQ(UnlockBytes(h, 10, 10), 1);
    plat::CloseFile(h);
}

TEST_F(FileUtilTest, ClosingAnotherHandleKeepsOurLock) {
    Write("mzeq.cnt", std::string(64, '\0'));
    int ours = plat::OpenFile(Dos("mzeq.cnt"), O_RDWR);
    ASSERT_GT(ours, 0);
    ASSERT_EQ(LockBytes(ours, 0, 4), 1);
    // The same file under another spelling.
    int other = plat::OpenFile(Dos("MZEQ.CNT"), O_RDWR);
    ASSERT_GT(other, 0);
    EXPECT_EQ(LockBytes(other, 0, 4), 0);   // handles of one process exclude each other too
    // With ordinary fcntl locks, closing any handle to a file drops all locks the process holds on
    // it. The child's answer shows that ours survives.
    plat::CloseFile(other);
    {
        // The block ends this child before the lock is released below.
        PythonLocker peer(dir_.file("mzeq.cnt"), 0, 4);
        EXPECT_EQ(peer.Answer(), "busy");
    }
    EXPECT_EQ(UnlockBytes(ours, 0, 4), 1);
    {
        PythonLocker peer(dir_.file("mzeq.cnt"), 0, 4);
        // Shows that the lock has really been released, and so that the "busy" above was due to
        // our handle.
        EXPECT_EQ(peer.Answer(), "locked");
    }
    plat::CloseFile(ours);
}

}  // namespace
