// Connections of the Internet mail library: a table of non-blocking TCP
// connections with a send ring and a receive ring, line and block waits,
// direct or through a SOCKS 4 server, and the texts of socket error codes.
//
// The socket notices (read, write, connect, close) are found by poll()
// inside the waits; each turn of a wait first takes and dispatches the
// calling thread's waiting window messages (platform/msgloop, so the
// caller's windows stay alive), then polls the connection's socket for a
// short while and handles what it reports, so the order of checks of a wait stays: abort, closed, error,
// pump, idle time-out, ring.  Status texts and percentages go to the caller
// through InetStatusHook with the slot's status window and message.
//
// Everything runs on the one thread that calls the library, except the
// host-name lookup started by WinsockStartup.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/socket.h"

using StatusWindow = void*;
using ModuleInstance = void*;

constexpr int kConnectionCount = 100;
constexpr uint32_t kSendRingSize = 2048;
constexpr uint32_t kMinReceiveRing = 2 * 2048;
constexpr uint32_t kIdleTimeoutMs = 600000;
constexpr uint32_t kClosePauseMs = 1000;
constexpr size_t kLookupBufferSize = 1024;
constexpr size_t kHostNameMax = 255;
constexpr size_t kStatusTextSize = 1024;
constexpr uint16_t kSocksDefaultPort = 1080;

// wParam of the status message: 0 a percentage in lParam, 2 a status text
// (lParam points to it; the receiver copies it during the call).
constexpr uint16_t kStatusPercent = 0;
constexpr uint16_t kStatusText = 2;

// Results of OpenConnection.
enum : int {
    OPEN_OK = 0,
    OPEN_SOCKET = 1,
    OPEN_HOST = 2,
    OPEN_SERVICE = 3,
    OPEN_NOTICES = 4,
    OPEN_CONNECT = 5,
    OPEN_SOCKS_UNREACHABLE = 105,
    OPEN_SOCKS_BROKEN = 106,
    OPEN_SOCKS_IDENTD = 107,
    OPEN_SOCKS_USERID = 108,
    OPEN_SOCKS_OTHER = 199,
};

struct ConnectionSlot {
    int32_t socket = plat::kNoSocket;
    uint32_t lastError = 0;
    char host[kHostNameMax + 1] = {};
    std::vector<uint8_t> sendRing;
    uint32_t sendRead = 0, sendWrite = 0;
    uint32_t receiveSize = 0;
    std::vector<uint8_t> receiveRing;
    uint32_t receiveRead = 0, receiveWrite = 0;
    uint32_t lineEndPending = 0;
    uint32_t busy = 0;
    uint32_t loggedIn = 0;
    uint32_t lookupDone = 0;
    char lookupBuffer[kLookupBufferSize] = {};
    uint32_t connected = 0;
    uint16_t slotNumber = 0;
    ModuleInstance moduleInstance = nullptr;
    int window = 0;  // 1 once CreateConnectionWindow has run
    StatusWindow statusWindow = nullptr;
    uint32_t statusMessage = 0;
    uint32_t readPostponed = 0;
    uint32_t lastActivity = 0;
};

extern ConnectionSlot* ConnectionTable[kConnectionCount];

// Library-wide state.
extern bool WinsockReady;
extern std::atomic<bool> AbortFlag;   // set by the library's unload, never cleared
extern bool SocksInUse;
extern sockaddr_in SocksAddress;
// The local host name ("Unknown" until the start-up lookup has found it).
std::string LocalHostName();

// The hook set by the caller: it gets the status window, the
// status message, wParam and lParam.
using InetStatusFunction = void (*)(StatusWindow window, uint32_t message, uint16_t wParam, intptr_t lParam);
extern InetStatusFunction InetStatusHook;

// Settings with the fixed values as defaults; tests shorten them.
extern uint32_t ConnectionIdleTimeoutMs;  // kIdleTimeoutMs
extern uint32_t ConnectionClosePauseMs;   // kClosePauseMs

int WinsockStartup();
void WinsockCleanup();
// port in host order; 0 = the "socks" service or 1080.  1 SOCKS in use, 0 not.
uint32_t InitSocksUse(const char* server, uint16_t port, uint32_t unused);

ConnectionSlot* AllocConnection(StatusWindow statusWindow, ModuleInstance instance, uint32_t statusMessage);
int CreateConnectionWindow(ConnectionSlot* slot);
int OpenConnection(ConnectionSlot* slot, const char* host, const char* service, uint16_t defaultPort,
                   int noticeWindow);
int CloseConnection(uint16_t slotNumber);
ConnectionSlot* SlotOf(uint16_t slotNumber);  // null for a free or bad number

// 1 when data plus CR LF went to the socket completely, 0 on failure.  A
// line that can never fit the send ring fails at once (WSAEMSGSIZE).
int WaitSendLine(ConnectionSlot* slot, const char* data, uint32_t length);
// 1 with one line (without its end) in buffer, 0 on failure.  A line longer
// than size - 1 characters fails with WSAEMSGSIZE (the part read is lost).
int WaitReadLine(ConnectionSlot* slot, char* buffer, uint32_t size);
// As WaitReadLine, but a longer line is handed over in pieces of size - 1
// characters: *complete is 0 for a piece that the rest of its line follows.
int WaitReadLinePiece(ConnectionSlot* slot, char* buffer, uint32_t size, int* complete);
int32_t WaitSendBlock(ConnectionSlot* slot, const void* data, uint32_t length);
int32_t WaitReadBlock(ConnectionSlot* slot, void* buffer, uint32_t n);

void ConnectionStatus(ConnectionSlot* slot, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ConnectionProgress(ConnectionSlot* slot, uint16_t wParam, intptr_t lParam);

// "Winsock chyba ..." for a status line; valid until the next call.
const char* WinsockErrorText(uint32_t code);
