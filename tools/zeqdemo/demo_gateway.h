// What the steps of part one share: texts in the mail system's code page,
// the office worked on, and the gateways as processes of their own (zeqgate,
// which loads libgzeqrm95.so by name as the sign-in program does).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <poll.h>

#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "tools/zeqdemo/demo_steps.h"

namespace zeqdemo {

// A text of the sources (UTF-8) in the mail system's code page, Latin-2.
std::string Stored(const char* utf8);
// A stored text (Latin-2) for the terminal (UTF-8).
std::string Shown(const std::string& latin2);
// A DOS path in Linux form.
std::string Linux(const std::string& dos);
// A length-prefixed field of at most max characters.
void SetShort(uint8_t* field, size_t max, const std::string& text);
ParticipantRecord Participant(const std::string& name, const std::string& office, char kind, uint32_t id);
// A consignment of a user of from (sender, senderName) to addressee, written
// into from's output folder: d.base and d.cover are set, the files written
// (WriteDemoConsignment).
bool WriteLetter(const ExchangeOffice& from, DemoConsignment& d, const std::string& subject, uint32_t sender,
                 const std::string& senderName, const ParticipantRecord& addressee);

// The office's configuration, home folder and cipher modes in force while
// one of the two offices is worked on; the previous ones come back.
class OfficeInUse {
public:
    explicit OfficeInUse(const ExchangeOffice& o);
    ~OfficeInUse();
    OfficeInUse(const OfficeInUse&) = delete;
    OfficeInUse& operator=(const OfficeInUse&) = delete;

private:
    PostOfficeConfig* config_;
    char home_[sizeof HomeFolder];
    uint8_t read_, write_;
};

// A gateway process: zeqgate with its output in a file.
struct Gateway {
    pid_t pid = -1;
    int status = -1;
    std::string output;   // Linux path of its output

    bool Start(const std::vector<std::string>& args);
    bool Ended();
    bool WaitEnd(int ms);
    // Asks the gateway to end (zeqgate passes it to ExitGate), then ends it.
    void Stop();
    std::string Text() const;
    ~Gateway() { Stop(); }
};

std::string ZeqgatePath();
// What a gateway's output says about a text (UTF-8) it must hold.
bool Says(const std::string& output, const std::string& text);
// Quotes a gateway's log line holding text, for the terminal.
std::string LineWith(const std::string& output, const std::string& text);
// The last lines of a gateway's output, for a step that failed.
void ShowTail(const std::string& output);

template <class F>
bool WaitFor(int ms, F condition) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        poll(nullptr, 0, 20);
    }
    return true;
}

}  // namespace zeqdemo
