// The set-up wizard's "Vyhledat" (the client library's search of the disks
// for mail directories, every folder shown in the wizard as it is searched)
// against `find <root> -iname mzeq.emi` on the same tree.  Two trees: a
// generated one of 10,000 folders (10 x 10 x 100) with MZEQ.EMI in 50 of
// them in mixed case, and a real one (the folders of /usr/share, not
// followed into links).  The two alternate over the rounds; each prints its
// best and median time, the ratio ours / find, and whether both found the
// same directories.
//
//   wizard_search_bench [rounds]   (default 7)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "login/core/dialog_service.h"
#include "login/core/settings.h"
#include "login/core/wizard.h"
#include "platform/msgloop/message_loop.h"

// Times two ways of finding the directories that hold a mzeq.emi file, the wizard's own search and
// a spawned find process. main points the program's environment at a scratch directory, creates
// the Qt application and the shared mail settings, and hands first the generated tree and then the
// real one to Bench. Bench runs Ours and Find in turn on the same root, sorts the times and
// compares the two sets of directory names. Ours passes its root through an environment variable,
// so the root is state of the whole process and the searches have to run one after another.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void MakeDirs(const std::string& path) {
    // Each prefix that ends before a slash or at the end of the path is made in turn: "/a/b" makes
    // "/a", then "/a/b". Starting at 1 skips the leading slash. The result of mkdir is not looked
    // at, so folders that already exist are passed over.
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

std::string Generate(const std::string& root) {
    const char* cases[] = {"MZEQ.EMI", "mzeq.emi", "Mzeq.Emi", "mZeQ.eMi"};
    int n = 0;
    for (int a = 0; a < 10; ++a)
        for (int b = 0; b < 10; ++b)
            for (int c = 0; c < 100; ++c, ++n) {
                std::string dir = root + "/p" + std::to_string(a) + "/u" + std::to_string(b) + "/f" + std::to_string(c);
                MakeDirs(dir);
                // True for n = 17, 217, ... 9817, which is 50 of the 10,000 folders. The spelling
                // goes round with n / 200: 17 takes the first, 217 the second, and 817 the first
                // again.
                if (n % 200 == 17) {
                    FILE* f = std::fopen((dir + "/" + cases[(n / 200) % 4]).c_str(), "wb");
                    if (!f) std::abort();
                    std::fputs("Type=RM\r\n", f);
                    std::fclose(f);
                }
            }
    return root;
}

std::set<std::string> Find(const std::string& root) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string r = root;
    char find[] = "find", iname[] = "-iname", name[] = "mzeq.emi";
    char* argv[] = {find, r.data(), iname, name, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its copy of the write end, or read would never report the end of
    // the output and the loop below would hang.
    close(fds[1]);
    std::string out;
    char buf[65536];
    ssize_t k;
    while ((k = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(k));
    close(fds[0]);
    int status = 0;
    // Reaped only after the pipe is drained; waiting first could block for good with find stuck on
    // a full pipe.
    waitpid(pid, &status, 0);
    std::set<std::string> dirs;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // For a last line without a newline, end is npos and the length is larger than what is
        // left, so substr takes the rest.
        std::string line = out.substr(start, end - start);
        size_t slash = line.rfind('/');
        struct stat st {};
        // find also prints folders and links of that name; lstat does not follow links, so only
        // regular files count.
        if (slash != std::string::npos && lstat(line.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            dirs.insert(line.substr(0, slash));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return dirs;
}

std::set<std::string> Ours(const std::string& root) {
    setenv("ZEQ_KALVEX32_SEARCH_ROOTS", root.c_str(), 1);
    zeqlogin::SetupWizard w;
    w.SearchDirectories();
    std::set<std::string> dirs;
    for (const QString& d : w.FoundDirectories()) dirs.insert(d.toStdString());
    return dirs;
}

void Bench(const char* what, const std::string& root, int rounds) {
    std::vector<double> ours, peer;
    std::set<std::string> a, b;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        a = Ours(root);
        auto t1 = Clock::now();
        b = Find(root);
        auto t2 = Clock::now();
        ours.push_back(Seconds(t1 - t0));
        peer.push_back(Seconds(t2 - t1));
    }
    // Once sorted, index 0 is the best time and size / 2 the median: index 3 of 7 rounds, the
    // upper middle one for an even number. At least one round is needed.
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    std::printf("%-28s ours best %.3f s median %.3f s | find best %.3f s median %.3f s | ratio best %.2f median %.2f"
                " | found %zu / %zu %s\n",
                what, ours[0], ours[ours.size() / 2], peer[0], peer[peer.size() / 2], ours[0] / peer[0],
                ours[ours.size() / 2] / peer[peer.size() / 2], a.size(), b.size(), a == b ? "same" : "DIFFERENT");
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    // atoi gives 0 for text that is no number; raising it to 1 keeps ours[0] and peer[0] in Bench
    // valid.
    if (rounds < 1) rounds = 1;
    // Has to be set before the QApplication is constructed, which is when Qt picks its platform
    // plugin.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char templ[] = "/tmp/zeq-search-bench-XXXXXX";
    if (!mkdtemp(templ)) return 1;
    std::string base = templ;
    setenv("ZEQ_WINDOWS_DIR", (base + "/win").c_str(), 1);
    setenv("ZEQ_KALVEX32_STATE", (base + "/k32").c_str(), 1);
    setenv("ZEQ_GATEWAY_LIBRARY", "/nonexistent/libgzeqrm95.so", 1);
    MakeDirs(base + "/win");
    MakeDirs(base + "/k32");
    QApplication app(argc, argv);
    zeqlogin::SetDialogService(std::make_unique<zeqlogin::ScriptedDialogService>());
    zeqlogin::Shared().mailIni = std::make_unique<zeqlogin::IniFile>("MAILZEQ.INI");
    std::string tree = Generate(base + "/tree");
    Bench("generated, 10,000 folders", tree, rounds);
    Bench("real, /usr/share", "/usr/share", rounds);
    zeqlogin::Shared().mailIni.reset();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    return 0;
}
