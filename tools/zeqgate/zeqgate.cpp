// zeqgate: runs the gateway from a terminal.
//
//   zeqgate [--lib FILE] [--lan FOLDER] [--single] HOME [OPTION...]
//
// HOME is the folder of the post office's "mzeq.emi" (a Linux or a DOS
// path).  The program loads libgzeqrm95.so by name at run time (or FILE),
// builds the argument vector the sign-in program builds ("", "/emi:" HOME,
// "/l:" FOLDER with --lan, "/s" with --single, then each OPTION as it is:
// "/start:...", "/cg:2", "/telnet:5"...) and runs the gateway on its own
// thread.  Log lines and status changes are shown on the terminal; Ctrl-C
// (or SIGTERM) asks the gateway to end through its exit export.  The exit
// code is the gateway's (its low byte).
#include <dlfcn.h>
#include <iconv.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/exports/gateway_exports.h"
#include "gateway/main/status_record.h"
#include "platform/dos_path.h"

namespace {

// Log lines come on the gateway's thread, status lines on the main thread:
// one at a time, since they share the converter (an iconv descriptor is
// not to be used by two threads at once) and the terminal.
std::mutex g_output;

std::string FromCp1250(const char* text) {
    static iconv_t cd = iconv_open("UTF-8", "CP1250");
    if (cd == reinterpret_cast<iconv_t>(-1)) return text;
    std::string out(std::strlen(text) * 3 + 1, '\0');
    char* in = const_cast<char*>(text);
    size_t inLeft = std::strlen(text);
    char* o = out.data();
    size_t outLeft = out.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) return text;
    out.resize(out.size() - outLeft);
    return out;
}

void ShowLogLine(const char* line) {
    std::lock_guard<std::mutex> guard(g_output);
    std::string text = FromCp1250(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::printf("log: %s\n", text.c_str());
    std::fflush(stdout);
}

std::string Field(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

void ShowStatus(const StatusRecord& s) {
    std::lock_guard<std::mutex> guard(g_output);
    std::printf("status: state %u, consignment %08x, %u/%u, mailbox '%s', office '%s', file '%s'\n", s.State,
                s.ConsignmentId, s.Progress, s.Total, FromCp1250(Field(s.Mailbox, sizeof s.Mailbox).c_str()).c_str(),
                FromCp1250(Field(s.Office, sizeof s.Office).c_str()).c_str(),
                FromCp1250(Field(s.FileName, sizeof s.FileName).c_str()).c_str());
    std::fflush(stdout);
}

int Usage() {
    std::fprintf(stderr, "usage: zeqgate [--lib FILE] [--lan FOLDER] [--single] HOME [OPTION...]\n");
    return 64;
}

std::string DosFolder(const std::string& path) {
    std::string dos = path.find('\\') != std::string::npos || (path.size() > 1 && path[1] == ':')
                          ? path
                          : plat::ToDosPath(path);
    if (dos.empty() || dos.back() != '\\') dos += '\\';
    return dos;
}

}  // namespace

int main(int argc, char** argv) {
    std::string lib = "libgzeqrm95.so", lan, home;
    bool single = false;
    std::vector<std::string> options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--lib" && i + 1 < argc) lib = argv[++i];
        else if (a == "--lan" && i + 1 < argc) lan = argv[++i];
        else if (a == "--single") single = true;
        else if (home.empty() && a.rfind("--", 0) != 0) home = a;
        else if (!home.empty()) options.push_back(a);
        else return Usage();
    }
    if (home.empty()) return Usage();

    // Ctrl-C goes to a thread of ours that asks the gateway to end; no
    // handler runs inside the gateway's code for it.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "zeqgate: cannot load %s: %s\n", lib.c_str(), dlerror());
        return 69;
    }
    auto run = reinterpret_cast<Gzeqrm95Fn>(dlsym(handle, "gzeqrm95"));
    auto exitGate = reinterpret_cast<VoidFn>(dlsym(handle, "ExitGate"));
    auto setDisplay = reinterpret_cast<SetZobrazFunctionFn>(dlsym(handle, "SetZobrazFunction"));
    auto getStatus = reinterpret_cast<GetStatusRecordFn>(dlsym(handle, "GetStatusRecord"));
    if (!run || !exitGate || !setDisplay || !getStatus) {
        std::fprintf(stderr, "zeqgate: %s lacks the gateway's exports\n", lib.c_str());
        return 69;
    }

    std::vector<std::string> args = {"", "/emi:" + DosFolder(home)};
    if (!lan.empty()) args.push_back("/l:" + DosFolder(lan));
    if (single) args.push_back("/s");
    for (const std::string& o : options) args.push_back(o);
    if (args.size() > 127) return Usage();
    std::vector<char*> argvGate;
    for (std::string& a : args) argvGate.push_back(a.data());
    argvGate.push_back(nullptr);

    setDisplay(ShowLogLine);
    std::atomic<bool> ended{false};
    std::atomic<int> code{0};
    std::thread gateway([&] {
        code = run(static_cast<char>(args.size()), argvGate.data());
        ended = true;
        // Wakes the signal thread.
        kill(getpid(), SIGTERM);
    });
    std::thread signals([&] {
        for (;;) {
            int sig = 0;
            if (sigwait(&stops, &sig) != 0) continue;
            if (ended) return;
            std::printf("zeqgate: asking the gateway to end\n");
            std::fflush(stdout);
            exitGate();
        }
    });

    StatusRecord last{}, now{};
    bool first = true;
    while (!ended) {
        getStatus(&now);
        if (first || std::memcmp(&now, &last, sizeof now) != 0) {
            // The running counts change all the time; only the state and
            // the texts make a line.
            if (first || now.State != last.State || std::memcmp(now.Mailbox, last.Mailbox, sizeof now.Mailbox) ||
                std::memcmp(now.Office, last.Office, sizeof now.Office) ||
                std::memcmp(now.FileName, last.FileName, sizeof now.FileName))
                ShowStatus(now);
            last = now;
            first = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    gateway.join();
    signals.join();
    setDisplay(nullptr);
    std::printf("zeqgate: gateway ended with exit code %d\n", code.load() & 0xFF);
    // The library stays loaded: its static objects go with the process.
    return code.load() & 0xFF;
}
