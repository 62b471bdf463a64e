// Starting the class-1 fax modem harness from a test and talking to it.
#pragma once

#include <string>

#include <sys/types.h>

namespace zeqtest {

// Runs t31harness with its slave linked at `link`; the destructor stops it.
class T31Harness {
public:
    T31Harness(const std::string& harnessPath, const std::string& link,
               const std::string& peer = "none", const std::string& extra = "");
    ~T31Harness();
    T31Harness(const T31Harness&) = delete;
    T31Harness& operator=(const T31Harness&) = delete;
    bool ok() const { return pid_ > 0 && !slave_.empty(); }
    const std::string& slave() const { return slave_; }
    // The second modem's pty (peer "t31").
    const std::string& slave2() const { return slave2_; }
    // What the harness printed on its standard output so far (FAX-DONE lines).
    std::string output();
private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string slave_, slave2_;
    std::string buffered_;
};

}  // namespace zeqtest
