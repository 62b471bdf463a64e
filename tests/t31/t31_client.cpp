/*
 * Runs the modem harness as a child process and reads its standard output through a pipe. The
 * constructor returns once the pty paths are announced or the wait has ended, so callers check
 * ok() first. It shares buffered_ with output(), which therefore still sees whatever followed the
 * PTY lines. The destructor stops the child and waits for it.
 */
#include "tests/t31/t31_client.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zeqtest {

T31Harness::T31Harness(const std::string& harnessPath, const std::string& link,
                       const std::string& peer, const std::string& extra) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {harnessPath, "--link", link, "--peer", peer};
    // Splits at spaces without any quoting, so an argument cannot contain one; repeated spaces add
    // no empty arguments.
    if (!extra.empty()) {
        size_t s = 0;
        while (s < extra.size()) {
            size_t e = extra.find(' ', s);
            if (e == std::string::npos) e = extra.size();
            if (e > s) args.push_back(extra.substr(s, e - s));
            s = e + 1;
        }
    }
    pid_ = fork();
    if (pid_ == 0) {
        // The copy made by dup2 does not inherit close-on-exec, so it survives execv.
        dup2(p[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held this write end, read would not report the end of output when the child
    // exits.
    close(p[1]);
    out_ = p[0];
    // Wait up to 5 s for "PTY <path>\n" (and "PTY2 <path>\n" with a second
    // modem).
    const bool two = peer == "t31";
    for (int i = 0; i < 50 && (slave_.empty() || (two && slave2_.empty())); i++) {
        pollfd f{out_, POLLIN, 0};
        if (poll(&f, 1, 100) > 0) {
            char b[256];
            ssize_t n = read(out_, b, sizeof b);
            if (n <= 0) break;
            buffered_.append(b, static_cast<size_t>(n));
            size_t nl = buffered_.find('\n');
            while (nl != std::string::npos && (buffered_.rfind("PTY ", 0) == 0 || buffered_.rfind("PTY2 ", 0) == 0)) {
                // For "PTY /dev/pts/5" the newline is at 14, so substr(4, 10) gives the path.
                if (buffered_.rfind("PTY ", 0) == 0) slave_ = buffered_.substr(4, nl - 4);
                else slave2_ = buffered_.substr(5, nl - 5);
                buffered_.erase(0, nl + 1);
                nl = buffered_.find('\n');
            }
        }
    }
}

// Never waits, as the poll timeout is 0. The text is not consumed: a later call returns it again
// with any new output added.
std::string T31Harness::output() {
    for (;;) {
        pollfd f{out_, POLLIN, 0};
        if (out_ < 0 || poll(&f, 1, 0) <= 0) break;
        char b[256];
        ssize_t n = read(out_, b, sizeof b);
        if (n <= 0) break;
        buffered_.append(b, static_cast<size_t>(n));
    }
    return buffered_;
}

T31Harness::~T31Harness() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int st;
        waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) close(out_);
}

}  // namespace zeqtest
