// zeqinet: runs the Internet mail library's exports from a terminal.
//
//   zeqinet [--socks HOST[:PORT]] count SERVER USER PASSWORD [--apop]
//   zeqinet [--socks HOST[:PORT]] receive MAILFOLDER USERID SERVER USER PASSWORD [--apop] [--delete]
//   zeqinet [--socks HOST[:PORT]] send MAILFOLDER USERID SERVER
//
// The library is loaded by its name, libmzeqinet.so (the dynamic loader's
// search path, or the build's library folder).  Status texts are printed as
// they come (converted from Windows-1250), percentages are not.  The last
// line is "result N" with the export's result; the exit status is 0 for
// result 0, 1 for any other result, 2 for a usage or loading error.
// ZEQ_SMTP_SERVICE and ZEQ_POP3_SERVICE choose other ports for the library.
#include <dlfcn.h>
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inet/exports/inet_exports.h"
#include "platform/msgloop/message_loop.h"

namespace {

constexpr uint32_t kStatusMessage = 0x66E;   // the sign-in program's status message

// The library's exports, as it declares them.
using ReceiveFn = decltype(&MZeqInetPOP3ReceiveMessages);
using SendFn = decltype(&MZeqInetSendQueuedDirectInternetMessagesForUser);
using CountFn = decltype(&MZeqInetPOP3NewMessages);
using SocksFn = decltype(&InitSocksUse);

std::string FromWindows1250(const char* text) {
    iconv_t cd = iconv_open("UTF-8", "CP1250");
    if (cd == reinterpret_cast<iconv_t>(-1)) return text;
    std::string in = text;
    std::string out(in.size() * 4 + 4, '\0');
    char* i = in.data();
    char* o = out.data();
    size_t inLeft = in.size(), outLeft = out.size();
    size_t r = iconv(cd, &i, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return text;
    out.resize(out.size() - outLeft);
    return out;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: zeqinet [--socks HOST[:PORT]] count SERVER USER PASSWORD [--apop]\n"
                 "       zeqinet [--socks HOST[:PORT]] receive MAILFOLDER USERID SERVER USER PASSWORD [--apop] "
                 "[--delete]\n"
                 "       zeqinet [--socks HOST[:PORT]] send MAILFOLDER USERID SERVER\n");
    return 2;
}

}  // namespace

// The blocking send of this program's message loop, for the library's status
// texts (the library's own copy of the loop knows no window of this program).
extern "C" __attribute__((visibility("default"))) int ZeqSendLoopMessage(uint32_t window, uint32_t code,
                                                                         uintptr_t wParam, intptr_t lParam) {
    return plat::SendLoopMessage(window, code, wParam, lParam, plat::kNoTimeout);
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string socks;
    if (args.size() >= 2 && args[0] == "--socks") {
        socks = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    bool apop = false, remove = false;
    std::vector<std::string> words;
    for (auto& a : args) {
        if (a == "--apop") apop = true;
        else if (a == "--delete") remove = true;
        else words.push_back(a);
    }
    if (words.empty()) return Usage();
    const std::string command = words[0];
    if (!((command == "count" && words.size() == 4) || (command == "receive" && words.size() == 6) ||
          (command == "send" && words.size() == 4)))
        return Usage();

    void* lib = dlopen("libmzeqinet.so", RTLD_NOW | RTLD_LOCAL);
#ifdef ZEQ_LIBRARY_DIR
    // The loader's search path may not reach the build's library folder
    // (a sanitizer's dlopen looks with its own run path, not this program's).
    if (!lib) lib = dlopen(ZEQ_LIBRARY_DIR "/libmzeqinet.so", RTLD_NOW | RTLD_LOCAL);
#endif
    if (!lib) {
        std::fprintf(stderr, "zeqinet: %s\n", dlerror());
        return 2;
    }
    auto socksFn = reinterpret_cast<SocksFn>(dlsym(lib, "InitSocksUse"));
    auto countFn = reinterpret_cast<CountFn>(dlsym(lib, "MZeqInetPOP3NewMessages"));
    auto receiveFn = reinterpret_cast<ReceiveFn>(dlsym(lib, "MZeqInetPOP3ReceiveMessages"));
    auto sendFn = reinterpret_cast<SendFn>(dlsym(lib, "MZeqInetSendQueuedDirectInternetMessagesForUser"));
    if (!socksFn || !countFn || !receiveFn || !sendFn) {
        std::fprintf(stderr, "zeqinet: libmzeqinet.so lacks an export\n");
        dlclose(lib);
        return 2;
    }

    // The status window: a window of this thread, so that the library's
    // blocking sends are handled at once.
    plat::WindowId window = plat::CreateLoopWindow([](const plat::LoopMessage& m) -> intptr_t {
        if (m.code == kStatusMessage && m.wparam == 2 && m.lparam)
            std::printf("%s\n", FromWindows1250(reinterpret_cast<const char*>(m.lparam)).c_str());
        std::fflush(stdout);
        return 0;
    });
    void* statusWindow = reinterpret_cast<void*>(static_cast<uintptr_t>(window));

    std::string socksHost = socks;
    uint16_t socksPort = 0;
    size_t colon = socks.rfind(':');
    if (colon != std::string::npos) {
        socksHost = socks.substr(0, colon);
        socksPort = static_cast<uint16_t>(std::strtoul(socks.c_str() + colon + 1, nullptr, 10));
    }
    uint32_t usesSocks = socksFn(socksHost.empty() ? nullptr : socksHost.c_str(), socksPort, 0);
    if (!socks.empty()) std::printf("socks %u\n", usesSocks);

    uint32_t result = 0, count = 0, size = 0;
    if (command == "count") {
        result = countFn(&count, &size, words[1].c_str(), words[2].c_str(), words[3].c_str(), apop ? 1 : 0,
                         statusWindow, nullptr, kStatusMessage);
        std::printf("count %u size %u\n", count, size);
    } else if (command == "receive") {
        result = receiveFn(words[1].c_str(), words[2].c_str(), words[3].c_str(), words[4].c_str(), words[5].c_str(),
                           apop ? 1 : 0, remove ? 1 : 0, &count, &size, statusWindow, nullptr, kStatusMessage);
        std::printf("count %u size %u\n", count, size);
    } else {
        result = sendFn(words[1].c_str(), words[2].c_str(), words[3].c_str(), statusWindow, nullptr, kStatusMessage);
    }
    std::printf("result %u\n", result);
    std::fflush(stdout);
    plat::DestroyLoopWindow(window);
    dlclose(lib);
    return result == 0 ? 0 : 1;
}
