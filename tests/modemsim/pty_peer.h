// A peer program (lrzsz's sz or rz) with its standard input and output on a
// pty; ended by its process id when the object goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace modemsim {

class PtyPeer {
public:
    PtyPeer() = default;
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;
    // Starts argv (looked up on PATH) in folder (unless empty), its standard
    // error into errFile: truncated, or appended to with appendErrors.
    bool Start(const std::string& pty, const std::vector<std::string>& argv, const std::string& errFile,
               const std::string& folder = "", bool appendErrors = false);
    // Exit status, or -1 when it did not end within ms (it then runs on);
    // looks every stepMs.
    int Wait(int ms, int stepMs = 10);
    // Exit status, or -1 when it did not end within ms (it is then ended).
    int WaitOrEnd(int ms, int stepMs = 5);
    void Signal(int sig);
private:
    void End();
    pid_t pid_ = -1;
};

}  // namespace modemsim
