// The thread's message pump, the break poll and the trimming routines.
#include <cstring>

#include "gateway/line/comm_port.h"
#include "gateway/service/gateway_service.h"
#include "platform/msgloop/message_loop.h"

// Set by the export BreakAction and by the main loop, read and cleared here
// and by the link protocol.
std::atomic<int> BreakFlag{0};

int PumpThreadMessages() {
    plat::PumpLoopMessages();
    return 0;
}

int YieldPump(CommPort*) { return PumpThreadMessages(); }

void InstallThreadMessagePump() {
    SetPortYield(YieldPump);
}

int TakeBreakFlag() {
    return BreakFlag.exchange(0) != 0 ? 1 : 0;
}

char* TrimRightChar(char* text, char c) {
    size_t len = std::strlen(text);
    while (len > 0 && text[len - 1] == c) text[--len] = 0;
    return text;
}

char* TrimLeftChar(char* text, char c) {
    size_t start = 0;
    while (text[start] && text[start] == c) ++start;
    if (start) std::memmove(text, text + start, std::strlen(text + start) + 1);
    return text;
}

char* TrimChar(char* text, char c) { return TrimLeftChar(TrimRightChar(text, c), c); }
