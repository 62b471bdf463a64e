/*
 * Wraps the Linux TCP socket calls so that callers see a count, a handle or -1, with the reason
 * for a failure kept per thread as a WinSock code. A client takes a socket from OpenTcpSocket and
 * passes it to ConnectSocket; a server goes through ListenLoopback and then AcceptSocket. Both
 * then move bytes with the receive and send wrappers, which restart after a signal, and end with
 * CloseSocket. New descriptors pass through Lift before a caller sees them.
 */
#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace plat {

namespace {

// Success does not reset this value, so it is meaningful only right after a call that reported
// failure.
thread_local int t_last_error = 0;

// Keeps descriptors 0..2 free of sockets: a zero-filled record reads 0 as
// "no socket", and the standard streams must never end up on a line.
SocketHandle Lift(int fd) {
    // A negative fd passes through with errno untouched, so callers can wrap socket() directly and
    // still read its error.
    if (fd < 0 || fd >= 3) return fd;
    int hi = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // close() may overwrite errno, so the result of the duplication is saved across it. If
    // socket() gave 0, the caller gets a duplicate numbered 3 or above and 0 is free again.
    int err = errno;
    close(fd);
    errno = err;
    return hi;
}

// Returns -1 so that a caller can record the error and leave in one statement.
int Fail(int err) {
    t_last_error = WinsockCodeOf(err);
    return -1;
}

// The 32-bit count wraps after about 49.7 days. Only differences are meaningful: from 0xFFFFFFF0
// to 0x10, unsigned subtraction still gives 32 ms.
uint32_t MonoMs() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
}

int WaitFor(SocketHandle s, short events, int ms) {
    struct pollfd p = {s, events, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Fail(errno);
        // An error or hang-up on the socket also counts as ready; the receive or send that follows
        // then reports it.
        return r > 0 ? 1 : 0;
    }
}

}  // namespace

int SocketLastError() { return t_last_error; }
void SetSocketLastError(int code) { t_last_error = code; }

int WinsockCodeOf(int err) {
    switch (err) {
        case 0: return 0;
        case EINTR: return WSAEINTR;
        case EBADF: return WSAEBADF;
        case EACCES: case EPERM: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE: case ENFILE: return WSAEMFILE;
        // EWOULDBLOCK has the same value as EAGAIN on Linux, so a second case label for it would
        // not compile.
        case EAGAIN: return WSAEWOULDBLOCK;
        case EINPROGRESS: return WSAEINPROGRESS;
        case EALREADY: return WSAEALREADY;
        case ENOTSOCK: return WSAENOTSOCK;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ENETRESET: return WSAENETRESET;
        case ECONNABORTED: return WSAECONNABORTED;
        case ECONNRESET: case EPIPE: return WSAECONNRESET;
        case ENOBUFS: case ENOMEM: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case ESHUTDOWN: return WSAESHUTDOWN;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case EHOSTDOWN: return WSAEHOSTDOWN;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        // An unlisted errno still becomes a non-zero code, so a failure cannot read as "no error".
        default: return WSAEINVAL;
    }
}

SocketHandle OpenTcpSocket() {
    int fd = Lift(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        Fail(errno);
        return kNoSocket;
    }
    return fd;
}

int CloseSocket(SocketHandle s) {
    if (s < 0) return Fail(EBADF);
    // Not retried on EINTR: Linux has already released the descriptor by then, and a second close
    // could hit one that another thread has just opened.
    return close(s) == 0 ? 0 : Fail(errno);
}

int WakeSocket(SocketHandle s) {
    if (s < 0) return Fail(EBADF);
    // The descriptor number stays reserved after shutdown, so a reader that wakes up cannot find
    // it reused for another socket.
    return shutdown(s, SHUT_RDWR) == 0 ? 0 : Fail(errno);
}

int SetSocketNonBlocking(SocketHandle s, bool on) {
    int fl = fcntl(s, F_GETFL);
    if (fl < 0) return Fail(errno);
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, fl) == 0 ? 0 : Fail(errno);
}

int SocketBytesWaiting(SocketHandle s) {
    int n = 0;
    if (ioctl(s, FIONREAD, &n) != 0) return Fail(errno);
    return n;
}

long SocketRecv(SocketHandle s, void* buf, size_t n) {
    for (;;) {
        ssize_t r = recv(s, buf, n, 0);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        return Fail(errno);
    }
}

long SocketSend(SocketHandle s, const void* buf, size_t n) {
    for (;;) {
        // MSG_NOSIGNAL turns a broken connection into EPIPE, reported as WSAECONNRESET. The count
        // may be less than n, and the caller sends the rest.
        ssize_t r = send(s, buf, n, MSG_NOSIGNAL);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        return Fail(errno);
    }
}

long SocketRecvNow(SocketHandle s, void* buf, size_t n) {
    for (;;) {
        // MSG_DONTWAIT affects this call alone and leaves the descriptor's own flags as they were.
        ssize_t r = recv(s, buf, n, MSG_DONTWAIT);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        return Fail(errno);
    }
}

long SocketSendNow(SocketHandle s, const void* buf, size_t n) {
    for (;;) {
        ssize_t r = send(s, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        return Fail(errno);
    }
}

int WaitSocketReadable(SocketHandle s, int ms) { return WaitFor(s, POLLIN, ms); }
int WaitSocketWritable(SocketHandle s, int ms) { return WaitFor(s, POLLOUT, ms); }

bool SocketPeerClosed(SocketHandle s) {
    struct pollfd p = {s, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (poll(&p, 1, 0) != 1) return false;
    if (p.revents & POLLNVAL) return true;
    if (!(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    int n = 0;
    if (ioctl(s, FIONREAD, &n) != 0) return true;
    // A peer may close while its last bytes are still queued here; with 10 bytes unread this is
    // false, and it turns true once they are read.
    return n == 0;
}

bool ResolveHostV4(const std::string& host, in_addr& out) {
    if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        t_last_error = rc == EAI_AGAIN ? WSATRY_AGAIN : rc == EAI_FAIL ? WSANO_RECOVERY : WSAHOST_NOT_FOUND;
        return false;
    }
    // The AF_INET hint makes this cast valid. Only the first address returned is used.
    out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

bool LookupTcpService(const std::string& name, uint16_t& port) {
    struct servent se;
    struct servent* found = nullptr;
    char buf[1024];
    // A missing entry can come back as a zero result with found left null, so both are checked.
    if (getservbyname_r(name.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 || !found) {
        t_last_error = WSANO_DATA;
        return false;
    }
    port = ntohs(static_cast<uint16_t>(found->s_port));
    return true;
}

int ConnectSocket(SocketHandle s, const sockaddr_in& addr, int ms, int (*idle)()) {
    int fl = fcntl(s, F_GETFL);
    if (fl < 0) return Fail(errno);
    if (!(fl & O_NONBLOCK) && fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) return Fail(errno);
    // Puts a blocking socket back to blocking on each way out; one that was already non-blocking
    // is left alone. It may change errno, so errors are saved before it runs.
    auto restore = [&] { if (!(fl & O_NONBLOCK)) fcntl(s, F_SETFL, fl); };
    int r = connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (r == 0) {
        restore();
        return 0;
    }
    if (errno != EINPROGRESS) {
        int err = errno;
        restore();
        return Fail(err);
    }
    uint32_t start = MonoMs();
    for (;;) {
        // Short slices keep idle running. With ms = 120 and no answer, the polls last about 50, 50
        // and 20 ms, then the call fails with WSAETIMEDOUT.
        int slice = 50;
        if (ms >= 0) {
            uint32_t spent = MonoMs() - start;
            if (spent >= static_cast<uint32_t>(ms)) {
                restore();
                return Fail(ETIMEDOUT);
            }
            if (static_cast<uint32_t>(ms) - spent < static_cast<uint32_t>(slice))
                slice = static_cast<int>(static_cast<uint32_t>(ms) - spent);
        }
        struct pollfd p = {s, POLLOUT, 0};
        int pr = poll(&p, 1, slice);
        if (pr < 0 && errno != EINTR) {
            int err = errno;
            restore();
            return Fail(err);
        }
        if (pr > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded
            // or, say, was refused.
            getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
            restore();
            return err == 0 ? 0 : Fail(err);
        }
        if (idle && idle() != 0) {
            restore();
            return Fail(EINTR);
        }
    }
}

SocketHandle ListenLoopback(uint16_t port, int backlog) {
    SocketHandle s = OpenTcpSocket();
    if (s < 0) return kNoSocket;
    int one = 1;
    // Must come before bind: it lets the port be taken again while old connections on it linger in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0) {
        // Recorded before close, which could replace errno.
        Fail(errno);
        close(s);
        return kNoSocket;
    }
    return s;
}

uint16_t LocalPort(SocketHandle s) {
    sockaddr_in a {};
    socklen_t len = sizeof a;
    // A failure gives 0 and leaves the last error unchanged.
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

SocketHandle AcceptSocket(SocketHandle listener) {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Lift(fd);
        if (errno == EINTR) continue;
        Fail(errno);
        return kNoSocket;
    }
}

}  // namespace plat
