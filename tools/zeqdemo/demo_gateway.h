// What the steps of part one share to run the offices' gateways and to look
// at what they did: the office in use, a zeqgate process with its output in
// a file, waits for a condition, and the texts shown (the sources are UTF-8,
// the store keeps Latin-2).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>

#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "tools/zeqdemo/demo_steps.h"

namespace zeqdemo {

// The office's configuration, home folder and cipher modes in force while
// one of the offices is worked on; the previous ones come back.
class OfficeInUse {
public:
    explicit OfficeInUse(const ExchangeOffice& o)
        : config_(PostOfficeCfg), read_(CipherReadMode), write_(CipherWriteMode) {
        std::memcpy(home_, HomeFolder, sizeof home_);
        SetHomeDir(o.office.postOffice.c_str());
        PostOfficeCfg = o.config;
        if (o.config) CipherReadMode = CipherWriteMode = static_cast<uint8_t>(o.config->Record.FileCipherMode);
    }
    ~OfficeInUse() {
        std::memcpy(HomeFolder, home_, sizeof home_);
        PostOfficeCfg = config_;
        CipherReadMode = read_;
        CipherWriteMode = write_;
    }
    OfficeInUse(const OfficeInUse&) = delete;
    OfficeInUse& operator=(const OfficeInUse&) = delete;

private:
    PostOfficeConfig* config_;
    char home_[sizeof HomeFolder];
    uint8_t read_, write_;
};

// A gateway process: zeqgate with its output in a file (or another program:
// args[0] without a slash is looked for along PATH).
struct Gateway {
    pid_t pid = -1;
    int status = -1;
    std::string output;                   // Linux path of its output
    std::string folder;                   // its current folder; "" for this one's
    std::vector<std::string> variables;   // "NAME=value" put before this one's environment

    bool Start(const std::vector<std::string>& args);
    // The office's gateway on the line whose COM port is port
    // (ZEQ_COM<com>=<port> for the gateway alone); its start folder is
    // "start<line>\" of the office.
    bool StartOnLine(const ExchangeOffice& x, int line, int com, const std::string& port);
    // The same with the COM port a simulated modem's socket.
    bool StartOnSimLine(const ExchangeOffice& x, int line, int com, const std::string& socket) {
        return StartOnLine(x, line, com, "sim:" + socket);
    }
    bool Ended();
    bool WaitEnd(int ms);
    // Asks the gateway to end (zeqgate passes it to ExitGate), then ends it.
    void Stop();
    std::string Text() const;
    ~Gateway() { Stop(); }
};

// A program of the build next to this one, "../<name>/<name>" (or the one
// the variable names).
std::string SiblingProgram(const char* variable, const char* name);
// zeqgate next to this program (or ZEQ_ZEQGATE).
inline std::string ZeqgatePath() { return SiblingProgram("ZEQ_ZEQGATE", "zeqgate"); }

template <class F>
bool WaitFor(int ms, F condition) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        poll(nullptr, 0, 20);
    }
    return true;
}

// What a gateway's output says about a text (UTF-8) it must hold.
bool Says(const std::string& output, const std::string& text);
// A gateway's log line holding text, for the terminal ("" when none).
std::string LineWith(const std::string& output, const std::string& text);
// The last lines of a gateway's output, shown when something went wrong.
void ShowTail(const std::string& output);

// A text of the sources (UTF-8) in the mail system's code page, Latin-2,
// and a stored text (Latin-2) for the terminal (UTF-8).
std::string Stored(const char* utf8);
std::string Shown(const std::string& latin2);
// A DOS path in Linux form.
std::string Linux(const std::string& dos);
void SetShort(uint8_t* field, size_t max, const std::string& text);
// A whole file of plain bytes.
bool WriteWhole(const std::string& dosPath, const std::string& bytes);
// Adds a line to the office: section (its "[gzeqpc<line>]" header and its
// keys) at the end of "mszeq.ini", and its start folder.
bool AddLineSection(const ExchangeOffice& x, int line, const std::string& section);
ParticipantRecord Participant(const std::string& name, const std::string& office, char kind, uint32_t id);

// A letter (d's letter and attachment) from a user of the office into its
// output folder, as the mail client queues it.
bool WriteLetter(const ExchangeOffice& from, DemoConsignment& d, const std::string& subject, uint32_t sender,
                 const std::string& senderName, const ParticipantRecord& addressee);

}  // namespace zeqdemo
