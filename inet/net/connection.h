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
// host-name lookup started by WinsockStartup and the host look-ups of
// OpenConnection: each runs on a worker thread of its own (InetHostResolver),
// while the calling thread waits for it as for the connect (abort, pump, idle
// time-out).  A look-up given up by its wait finishes unseen; WinsockCleanup
// joins every worker still running.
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

// SOCKS 4 wire values.  The CONNECT request is 9 bytes: Socks4Version::V4,
// Socks4Command::Connect, the destination port and IPv4 address in network
// order, an empty NUL-ended user id.  The reply is 8 bytes: a version byte
// (not checked), a Socks4Reply code, six bytes that are not used.
enum class Socks4Version : uint8_t { V4 = 4 };
enum class Socks4Command : uint8_t { Connect = 1 };
enum class Socks4Reply : uint8_t {
    Granted = 90,            // request granted
    Rejected = 91,           // rejected or failed
    IdentdUnreachable = 92,  // the server could not reach identd on the client
    IdentdMismatch = 93,     // identd reports another user id
};
constexpr uint32_t kSocks4RequestSize = 9;
constexpr uint32_t kSocks4ReplySize = 8;

// Results of OpenConnection.
enum : int {
    OPEN_OK = 0,
    OPEN_SOCKET = 1,
    OPEN_HOST = 2,     // not found (WinSock 11001..11004), or 10053/10060 from the wait
    OPEN_SERVICE = 3,
    OPEN_NOTICES = 4,
    OPEN_CONNECT = 5,  // also the SOCKS reply Socks4Reply::Rejected
    OPEN_SOCKS_UNREACHABLE = 105,
    OPEN_SOCKS_BROKEN = 106,   // the request not sent, or no full 8-byte reply
    OPEN_SOCKS_IDENTD = 107,   // Socks4Reply::IdentdUnreachable
    OPEN_SOCKS_USERID = 108,   // Socks4Reply::IdentdMismatch
    OPEN_SOCKS_OTHER = 199,    // any reply code but the four of Socks4Reply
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

// The host-name resolver that OpenConnection runs on its worker thread:
// true with the first IPv4 address of host in *out, false with a WinSock
// code (11001 and up) in *error.  SystemHostResolver asks the system;
// tests put one of their own here (one that answers late, or never).
using HostResolverFunction = bool (*)(const char* host, in_addr* out, int* error);
bool SystemHostResolver(const char* host, in_addr* out, int* error);
extern HostResolverFunction InetHostResolver;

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
// A socket connected elsewhere (one end of a socket pair, a socket handed
// over) becomes the slot's connection: made non-blocking, rings set up,
// connected.  0, or -1 for a null slot, a bad socket or a slot that has one.
int AttachConnectedSocket(ConnectionSlot* slot, int socket);
// On a slot connected to the SOCKS server: sends the CONNECT request for
// target and takes the reply.  OPEN_OK (bytes after the reply stay in the
// receive ring), OPEN_CONNECT, OPEN_SOCKS_BROKEN, OPEN_SOCKS_IDENTD,
// OPEN_SOCKS_USERID or OPEN_SOCKS_OTHER.
int SocksConnectRequest(ConnectionSlot* slot, const sockaddr_in& target);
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
