/*
 * Runs a program with a pty as its standard input and output and follows it by process id until
 * its exit is collected. The methods share pid_: it is positive while a child is still to be
 * collected and -1 otherwise. Wait and End both reset it, so later calls of Wait, Signal or End
 * leave the old process id alone.
 */
#include "tests/modemsim/pty_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace modemsim {

PtyPeer::~PtyPeer() { End(); }

bool PtyPeer::Start(const std::string& pty, const std::vector<std::string>& argv, const std::string& errFile,
                    const std::string& folder, bool appendErrors) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
    // The child performs these actions in order, so a relative pty or errFile path is looked up in
    // folder, after the change of directory.
    posix_spawn_file_actions_addopen(&fa, 0, pty.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(),
                                     O_WRONLY | O_CREAT | (appendErrors ? O_APPEND : O_TRUNC), 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return rc == 0;
}

int PtyPeer::Wait(int ms, int stepMs) {
    for (int waited = 0; pid_ > 0 && waited <= ms; waited += stepMs) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            // A child ended by a signal gives 128 plus the signal number, as in a shell: SIGKILL
            // (9) gives 137.
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (waited < ms) std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return -1;
}

int PtyPeer::WaitOrEnd(int ms, int stepMs) {
    int rc = Wait(ms, stepMs);
    End();
    return rc;
}

void PtyPeer::Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

void PtyPeer::End() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

}  // namespace modemsim
