// BSD sockets for TCP lines, with the WinSock error codes that callers test.
//
// Every descriptor made here is 3 or above, so 0 keeps meaning "no socket"
// in records that were zero-filled.  Sends never raise SIGPIPE.
//
// Threads: a read blocked in one thread is ended from another with
// WakeSocket (shutdown), never by closing the descriptor under the reader;
// the owning thread closes it afterwards.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;

// WinSock error codes.
enum : int {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEMSGSIZE = 10040,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
    WSAHOST_NOT_FOUND = 11001,
    WSATRY_AGAIN = 11002,
    WSANO_RECOVERY = 11003,
    WSANO_DATA = 11004,
};

// The calling thread's last socket error as a WinSock code (0 = none).
int SocketLastError();
void SetSocketLastError(int code);
// errno value -> WinSock code.
int WinsockCodeOf(int err);

SocketHandle OpenTcpSocket();
int CloseSocket(SocketHandle s);              // 0 or -1
int WakeSocket(SocketHandle s);               // shutdown both ways; 0 or -1
int SetSocketNonBlocking(SocketHandle s, bool on);
// Bytes waiting to be read (FIONREAD); -1 on error.
int SocketBytesWaiting(SocketHandle s);
// >0 bytes received, 0 the peer closed, -1 error (WSAEWOULDBLOCK when
// nothing waits on a non-blocking socket).
long SocketRecv(SocketHandle s, void* buf, size_t n);
// Bytes sent, or -1 (WSAEWOULDBLOCK when the send buffer is full).
long SocketSend(SocketHandle s, const void* buf, size_t n);

// The same without waiting, whatever the socket's blocking mode (a socket
// handed over by another program may be a blocking one).
long SocketRecvNow(SocketHandle s, void* buf, size_t n);
long SocketSendNow(SocketHandle s, const void* buf, size_t n);

// poll() for one socket; 1 ready, 0 time-out, -1 error.  ms < 0 waits
// without limit.
int WaitSocketReadable(SocketHandle s, int ms);
int WaitSocketWritable(SocketHandle s, int ms);
// true when the peer has closed its side and nothing is left to read.
bool SocketPeerClosed(SocketHandle s);

// Resolves a dotted address or a host name (IPv4).  false when not found,
// with the WinSock code in SocketLastError.
bool ResolveHostV4(const std::string& host, in_addr& out);
// Port of a TCP service from the services database (host order).
bool LookupTcpService(const std::string& name, uint16_t& port);

// Connects within ms milliseconds (ms < 0: the system's own limit), calling
// idle between short waits; idle returning non-zero gives up.  0 on success,
// -1 with SocketLastError set.
int ConnectSocket(SocketHandle s, const sockaddr_in& addr, int ms, int (*idle)() = nullptr);

// A listening socket on 127.0.0.1 (port 0 picks a free port); kNoSocket on
// failure.  LocalPort gives the bound port.
SocketHandle ListenLoopback(uint16_t port, int backlog = 4);
uint16_t LocalPort(SocketHandle s);
SocketHandle AcceptSocket(SocketHandle listener);

}  // namespace plat
