// Connection table, rings, waits and the SOCKS 4 exchange.
#include "inet/net/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/msgloop/message_loop.h"
#include "store/util/win_text.h"

// Lets a caller use non-blocking TCP sockets as if they blocked. OpenConnection resolves the host
// on a worker thread, connects directly or through the SOCKS server, and gives the slot its two
// rings. After that the line and block waits retry a ring operation through WaitFor, whose turns
// move bytes between socket and rings. Failures are left in the slot's lastError, which WaitFor
// checks to end a wait. A slot comes from AllocConnection, has to be opened or attached before it
// can carry data, and is freed by CloseConnection.
ConnectionSlot* ConnectionTable[kConnectionCount];

bool WinsockReady = false;
// Checked at the top of each turn in WaitFor and WaitReady, so a running wait notices it after
// about one poll slice and fails with WSAECONNABORTED. An operation that succeeds at its first
// attempt in WaitFor does not look at it.
std::atomic<bool> AbortFlag{false};
bool SocksInUse = false;
sockaddr_in SocksAddress{};

// While this is null, status texts and progress values are dropped and the connection works as
// usual.
InetStatusFunction InetStatusHook = nullptr;

// Writes *error only on failure, so error must point to a valid int; RunLookup passes one that is
// already set to a default code.
bool SystemHostResolver(const char* host, in_addr* out, int* error) {
    if (plat::ResolveHostV4(host, *out)) return true;
    *error = plat::SocketLastError();
    return false;
}
HostResolverFunction InetHostResolver = SystemHostResolver;

uint32_t ConnectionIdleTimeoutMs = kIdleTimeoutMs;
uint32_t ConnectionClosePauseMs = kClosePauseMs;

namespace {

constexpr int kPollSliceMs = 50;  // longest single poll of a wait's turn

// Guards host_name, which the start-up thread writes while callers may be reading it through
// LocalHostName.
std::mutex host_name_lock;
std::string host_name;
// Joined at the latest when the program ends.
struct HostNameThread {
    std::thread thread;
    ~HostNameThread() {
        if (thread.joinable()) thread.join();
    }
} host_name_thread;

void SetLocalHostName(const std::string& name) {
    std::lock_guard<std::mutex> g(host_name_lock);
    host_name = name.substr(0, kHostNameMax);
}

// Runs on its own thread. If gethostname fails, the name set by WinsockStartup stays in place;
// otherwise the canonical name is preferred and the plain host name is the fallback.
void FindLocalHostName() {
    char name[kHostNameMax + 1] = {};
    if (gethostname(name, kHostNameMax) != 0) return;
    // gethostname need not end a truncated name with a NUL, so the spare last byte of the array is
    // set here.
    name[kHostNameMax] = 0;
    std::string found = name;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname && res->ai_canonname[0]) found = res->ai_canonname;
        freeaddrinfo(res);
    }
    SetLocalHostName(found);
}

// --- host look-ups on worker threads ----------------------------------------------

// One look-up, shared by its worker and its wait: the worker fills in the
// result, sets done and signals wake; a wait that gave up leaves the rest to
// the worker.
struct HostLookup {
    std::string host;
    in_addr address{};
    int error = 0;
    bool found = false;
    // address, error and found are plain fields: the worker writes them before setting done, and a
    // reader must see done as true before it reads them.
    std::atomic<bool> done{false};
    int wake = -1;  // eventfd, readable once done is set
    ~HostLookup() {
        if (wake >= 0) ::close(wake);
    }
};

// The worker threads not yet joined.  A new look-up joins the finished ones,
// so the list holds only look-ups still running; WinsockCleanup and the end
// of the program join the rest.
class LookupWorkers {
public:
    ~LookupWorkers() { JoinAll(); }
    // Joins under the lock. That wait is short, because a worker whose done flag is set has only
    // its wake signal left to write.
    void Add(std::thread thread, std::shared_ptr<HostLookup> lookup) {
        std::lock_guard<std::mutex> g(lock_);
        for (size_t i = 0; i < workers_.size();) {
            if (workers_[i].lookup->done.load()) {
                workers_[i].thread.join();
                // The last entry takes the place of the joined one and i stays put, so the moved
                // entry is examined in the next pass. The order of the list has no meaning.
                workers_[i] = std::move(workers_.back());
                workers_.pop_back();
            } else {
                ++i;
            }
        }
        workers_.push_back(Worker{std::move(thread), std::move(lookup)});
    }
    // The list is swapped out under the lock and joined outside it, so a slow look-up does not
    // hold the lock. The call returns only when each resolver call in the list has come back, even
    // those whose wait has given up.
    void JoinAll() {
        std::vector<Worker> all;
        {
            std::lock_guard<std::mutex> g(lock_);
            all.swap(workers_);
        }
        for (auto& w : all)
            if (w.thread.joinable()) w.thread.join();
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<HostLookup> lookup;
    };
    std::mutex lock_;
    std::vector<Worker> workers_;
} lookup_workers;

// Takes its own shared_ptr, which keeps the eventfd open for the final write even if FindHost has
// already returned.
void RunLookup(std::shared_ptr<HostLookup> lookup, HostResolverFunction resolve) {
    in_addr found{};
    int error = plat::WSAHOST_NOT_FOUND;
    bool ok = resolve(lookup->host.c_str(), &found, &error);
    lookup->address = found;
    // A resolver may fail and leave its code at 0. The fallback makes sure a failed look-up
    // carries a nonzero error, since 0 in lastError means no error to the waits.
    lookup->error = ok ? 0 : (error ? error : plat::WSAHOST_NOT_FOUND);
    lookup->found = ok;
    lookup->done.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(lookup->wake, &one, sizeof one);
}

// Records the code in both places a caller may look: the slot and the platform's last socket
// error.
void SetError(ConnectionSlot* slot, uint32_t code) {
    slot->lastError = code;
    plat::SetSocketLastError(static_cast<int>(code));
}

std::string DottedOf(const in_addr& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// --- send ring ------------------------------------------------------------------

uint32_t SendWaiting(const ConnectionSlot* s) {
    return (s->sendWrite + kSendRingSize - s->sendRead) % kSendRingSize;
}

// Counts every unused byte, so an empty ring gives 2048. The queue functions must leave at least
// one byte unused, because a completely full ring would have equal indexes and look empty.
uint32_t SendFree(const ConnectionSlot* s) {
    uint32_t free = s->sendRead - s->sendWrite;
    if (s->sendWrite >= s->sendRead) free += kSendRingSize;
    return free;
}

// Makes one send attempt and does not wait. The waiting bytes are copied out in order so that a
// wrapped ring still goes out in a single call. sendRead moves only by what the socket took, so
// after a partial send the rest stays queued for a later flush.
void FlushSendRing(ConnectionSlot* s) {
    uint32_t n = SendWaiting(s);
    if (n == 0 || s->sendRing.empty()) return;
    uint8_t buf[kSendRingSize];
    for (uint32_t i = 0; i < n; ++i) buf[i] = s->sendRing[(s->sendRead + i) % kSendRingSize];
    long sent = plat::SocketSendNow(s->socket, buf, n);
    if (sent > 0) {
        s->sendRead = (s->sendRead + static_cast<uint32_t>(sent)) % kSendRingSize;
        s->lastError = 0;
    } else {
        // A socket that is merely full may leave WSAEWOULDBLOCK here, which WaitFor does not treat
        // as a failure.
        s->lastError = static_cast<uint32_t>(plat::SocketLastError());
    }
}

// Does no room check; the caller must have compared n with SendFree first, or unsent bytes would
// be overwritten.
void PutSendBytes(ConnectionSlot* s, const uint8_t* data, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        s->sendRing[s->sendWrite] = data[i];
        s->sendWrite = (s->sendWrite + 1) % kSendRingSize;
    }
}

// Queues the whole line with its CR LF or nothing at all. A nonzero result means queued, not sent:
// the flush may have moved only part of it, and WaitSendLine waits for the rest.
uint32_t QueueSendLine(ConnectionSlot* s, const char* data, uint32_t n) {
    // With "<=" one byte stays free. In an empty ring n = 2045 passes (2048 > 2047) and n = 2046
    // does not.
    if (SendFree(s) <= n + 2) return 0;
    PutSendBytes(s, reinterpret_cast<const uint8_t*>(data), n);
    PutSendBytes(s, reinterpret_cast<const uint8_t*>("\r\n"), 2);
    FlushSendRing(s);
    return n + 2;
}

uint32_t QueueSendBlock(ConnectionSlot* s, const void* data, uint32_t n) {
    if (SendFree(s) <= n) return 0;
    PutSendBytes(s, static_cast<const uint8_t*>(data), n);
    FlushSendRing(s);
    return n;
}

// --- receive ring ----------------------------------------------------------------

uint32_t ReceiveWaiting(const ConnectionSlot* s) {
    if (s->receiveSize == 0) return 0;
    return (s->receiveWrite + s->receiveSize - s->receiveRead) % s->receiveSize;
}

// One byte is kept unused so that a full ring differs from an empty one. With size 4096, read 100
// and write 4000, the unsigned sum 100 - 4000 + 4096 - 1 wraps around to 195, which is the true
// room. The cap of 2048 matches the local buffer of FillReceiveRing.
uint32_t ReceiveFree(const ConnectionSlot* s) {
    if (s->receiveSize == 0) return 0;
    uint32_t free = s->receiveWrite < s->receiveRead ? s->receiveRead - s->receiveWrite - 1
                                                     : s->receiveRead - s->receiveWrite + s->receiveSize - 1;
    return free > 2048 ? 2048 : free;
}

// offset is below the ring's size (at most the bytes waiting).
uint8_t ReceiveAt(const ConnectionSlot* s, uint32_t offset) {
    uint32_t at = s->receiveRead + offset;
    if (at >= s->receiveSize) at -= s->receiveSize;
    return s->receiveRing[at];
}

void FillReceiveRing(ConnectionSlot* s) {
    uint32_t free = ReceiveFree(s);
    // Nothing is read from the socket while the ring is full. The flag makes the next line or
    // block read call this function again before it looks at the ring.
    if (free == 0) {
        s->readPostponed = 1;
        return;
    }
    s->readPostponed = 0;
    uint8_t buf[2048];
    long got = plat::SocketRecvNow(s->socket, buf, free);
    if (got > 0) {
        s->lastError = 0;
        // In at most two runs: up to the ring's end, then from its start.
        const uint8_t* from = buf;
        size_t left = static_cast<size_t>(got);
        while (left > 0) {
            size_t run = std::min<size_t>(left, s->receiveSize - s->receiveWrite);
            std::memcpy(s->receiveRing.data() + s->receiveWrite, from, run);
            s->receiveWrite = static_cast<uint32_t>((s->receiveWrite + run) % s->receiveSize);
            from += run;
            left -= run;
        }
    } else if (got == 0) {
        // Bytes already in the ring stay readable: WaitFor tries its operation before it looks at
        // connected, so a caller can still take complete lines received before the close.
        s->connected = 0;  // the peer closed its side
    } else {
        s->lastError = static_cast<uint32_t>(plat::SocketLastError());
    }
}

// Line taking: -1 nothing taken, else the line length.  A line longer than
// size - 1 characters gives -2 in whole-line mode; in piece mode its first
// size - 1 characters are taken and *complete is 0.
int ReadLineFromRing(ConnectionSlot* s, char* buffer, uint32_t size, bool pieces, int* complete) {
    if (s->readPostponed) FillReceiveRing(s);
    if (ReceiveWaiting(s) == 0) return -1;
    // The previous line ended in a CR that was the last byte received. If an LF comes next it
    // belongs to that CR, and without this step it would be returned as an empty line.
    if (s->lineEndPending) {
        if (ReceiveAt(s, 0) == '\n') s->receiveRead = (s->receiveRead + 1) % s->receiveSize;
        s->lineEndPending = 0;
    }
    // Counted again because the LF skipped above may have been the only byte there.
    uint32_t waiting = ReceiveWaiting(s);
    uint32_t max = size > 0 ? size - 1 : 0;
    uint32_t len = 0, i = 0;
    for (; i < waiting; ++i) {
        uint8_t c = ReceiveAt(s, i);
        if (c == '\r' || c == '\n') break;
        // Backspace and DEL remove the character before them, so "ab", backspace, "c" gives "ac".
        // i counts ring bytes and len counts kept characters, which is why the two can differ.
        if (c == 8 || c == 127) {
            if (len > 0) --len;
            continue;
        }
        // The character at i is not consumed, so it starts the next piece. With size 4, "abcdef"
        // and CR LF come out as "abc" with *complete 0, then "def" with *complete 1.
        if (len == max) {  // one character more than the buffer holds
            if (!pieces) return -2;
            buffer[len] = 0;
            s->receiveRead = (s->receiveRead + i) % s->receiveSize;
            *complete = 0;
            return static_cast<int>(len);
        }
        buffer[len++] = static_cast<char>(c);
    }
    if (i == waiting) return -1;  // no line end yet
    buffer[len] = 0;
    uint8_t end = ReceiveAt(s, i);
    uint32_t taken = i + 1;
    // CR, LF and CR LF each end a line. When CR is the last byte waiting it is not yet known
    // whether an LF follows, so the line is returned at once and the decision is left to the next
    // call.
    if (end == '\r') {
        if (taken < waiting) {
            if (ReceiveAt(s, taken) == '\n') ++taken;
        } else {
            s->lineEndPending = 1;
        }
    }
    s->receiveRead = (s->receiveRead + taken) % s->receiveSize;
    if (complete) *complete = 1;
    return static_cast<int>(len);
}

// Takes what is there, up to n bytes, and does not hold out for the full count.
int32_t ReadBlockFromRing(ConnectionSlot* s, uint8_t* buffer, uint32_t n) {
    if (s->readPostponed) FillReceiveRing(s);
    uint32_t waiting = ReceiveWaiting(s);
    if (waiting == 0) return -1;
    uint32_t take = waiting < n ? waiting : n;
    for (uint32_t i = 0; i < take; ++i) buffer[i] = ReceiveAt(s, i);
    s->receiveRead = (s->receiveRead + take) % s->receiveSize;
    return static_cast<int32_t>(take);
}

// The receive ring is twice the socket's receive buffer and at least 4096 bytes; the 2048 fallback
// also applies when getsockopt fails. This is also where the slot takes over the socket: until
// then s->socket is unset and only the caller knows the descriptor.
bool AllocRings(ConnectionSlot* s, int sock) {
    int rcv = 0;
    socklen_t len = sizeof rcv;
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0 || rcv < 2048) rcv = 2048;
    s->receiveSize = static_cast<uint32_t>(rcv) * 2;
    s->receiveRing.assign(s->receiveSize, 0);
    s->sendRing.assign(kSendRingSize, 0);
    s->socket = sock;
    s->sendRead = s->sendWrite = s->receiveRead = s->receiveWrite = 0;
    return true;
}

// --- events ---------------------------------------------------------------------

// One turn's look at the socket: the stand-in for the notices of one message.
void HandleSocketEvents(ConnectionSlot* s, int ms) {
    if (s->socket < 0) {
        plat::SleepMs(static_cast<uint32_t>(ms));
        return;
    }
    pollfd p{};
    p.fd = s->socket;
    bool roomToReceive = s->receiveSize != 0 && ReceiveFree(s) > 0;
    // POLLIN is asked for only when there is room. With a full ring, unread data would make each
    // poll return at once.
    if (roomToReceive) p.events |= POLLIN;
    if (SendWaiting(s) > 0) p.events |= POLLOUT;
    if (s->receiveSize != 0 && !roomToReceive) s->readPostponed = 1;
    int r = poll(&p, 1, ms);
    if (r <= 0) return;
    s->lastActivity = plat::TickMs();
    // poll reports POLLHUP and POLLERR even when they were not asked for. With room in the ring
    // the read itself brings out the close or the error code.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        if (roomToReceive) {
            FillReceiveRing(s);
        } else if (p.revents & POLLERR) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(s->socket, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err) SetError(s, static_cast<uint32_t>(plat::WinsockCodeOf(err)));
        } else {
            poll(nullptr, 0, ms);  // hang-up with a full ring: the reader must take data first
        }
    }
    if (p.revents & POLLOUT) FlushSendRing(s);
}

// Only sets the error; the calling loop ends the wait. A tick value below lastActivity means the
// 32-bit millisecond counter has wrapped, so counting restarts from 0 instead of giving a false
// time-out.
void IdleTimedOut(ConnectionSlot* s) {
    uint32_t now = plat::TickMs();
    if (now < s->lastActivity) {
        s->lastActivity = 0;
        return;
    }
    if (now - s->lastActivity > ConnectionIdleTimeoutMs) SetError(s, plat::WSAETIMEDOUT);
}

// The common loop of the waits: try, then abort, closed, error, pump, one
// look at the socket, idle, try again.
template <class Try>
bool WaitFor(ConnectionSlot* s, Try attempt) {
    if (attempt()) return true;
    for (;;) {
        if (AbortFlag.load()) {
            SetError(s, plat::WSAECONNABORTED);
            return false;
        }
        if (!s->connected) {
            SetError(s, plat::WSAECONNRESET);
            return false;
        }
        // A would-block result only means that the socket was not ready, so the wait goes on.
        if (s->lastError != 0 && s->lastError != plat::WSAEWOULDBLOCK) {
            plat::SetSocketLastError(static_cast<int>(s->lastError));
            return false;
        }
        plat::PumpLoopMessages();
        HandleSocketEvents(s, kPollSliceMs);
        IdleTimedOut(s);
        if (attempt()) return true;
    }
}

// The wait of the connect and of the host look-up: until fd shows events,
// turn by turn: abort, pump, one look at fd, idle time-out.  true when fd is
// ready; false with 10053 or 10060 in lastError.
bool WaitReady(ConnectionSlot* s, int fd, short events) {
    // The idle time counts from the start of this wait, not from earlier traffic on the slot.
    s->lastActivity = plat::TickMs();
    for (;;) {
        if (AbortFlag.load()) {
            SetError(s, plat::WSAECONNABORTED);
            return false;
        }
        plat::PumpLoopMessages();
        pollfd p{fd, events, 0};
        if (poll(&p, 1, kPollSliceMs) > 0) {
            s->lastActivity = plat::TickMs();
            return true;
        }
        IdleTimedOut(s);
        if (s->lastError == plat::WSAETIMEDOUT) return false;
    }
}

// Expects sock to be non-blocking already. It leaves s->socket alone, so on failure the caller
// still has to close sock.
int WaitConnect(ConnectionSlot* s, int sock, const sockaddr_in& addr) {
    s->connected = 0;
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        s->connected = 1;
    } else if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
        SetError(s, static_cast<uint32_t>(plat::WinsockCodeOf(errno)));
        return -1;
    }
    if (!s->connected) {
        if (!WaitReady(s, sock, POLLOUT)) return -1;
        // POLLOUT only says that the connect has finished, not how; SO_ERROR holds the outcome.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            SetError(s, static_cast<uint32_t>(plat::WinsockCodeOf(err)));
            return -1;
        }
        s->connected = 1;
    }
    s->lastError = 0;
    return 0;
}

// s->socket is reset only if it is this socket, since a failure before AllocRings leaves the slot
// without one.
void CloseSocketOf(ConnectionSlot* s, int sock) {
    plat::CloseSocket(sock);
    if (s->socket == sock) s->socket = plat::kNoSocket;
    s->connected = 0;
}

// Turns a host text into an address: dotted at once, a name after the
// "Hledám" text by a look-up on a worker thread.  The wait for it is the
// connect's: abort, pump, idle time-out, so an unanswered look-up neither
// keeps the caller past the abort nor past the idle time.
bool FindHost(ConnectionSlot* s, const char* host, in_addr& out) {
    if (inet_pton(AF_INET, host, &out) == 1) return true;
    ConnectionStatus(s, "Hledám '%s'...", host);
    s->lookupDone = 0;
    auto lookup = std::make_shared<HostLookup>();
    lookup->host = host;
    lookup->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lookup->wake < 0) {
        SetError(s, static_cast<uint32_t>(plat::WinsockCodeOf(errno)));
        return false;
    }
    // The resolver is picked here and handed to the worker by value, so a later change of
    // InetHostResolver affects only new look-ups.
    HostResolverFunction resolve = InetHostResolver ? InetHostResolver : SystemHostResolver;
    try {
        lookup_workers.Add(std::thread(RunLookup, lookup, resolve), lookup);
    } catch (const std::exception&) {  // no thread to be had: the look-up cannot start
        SetError(s, plat::WSAENOBUFS);
        return false;
    }
    // The worker sets done before it signals, so a ready wake means done.
    if (!WaitReady(s, lookup->wake, POLLIN)) return false;
    if (!lookup->done.load() || !lookup->found) {
        SetError(s, static_cast<uint32_t>(lookup->done.load() ? lookup->error : plat::WSAHOST_NOT_FOUND));
        return false;
    }
    out = lookup->address;
    s->lookupDone = 1;
    s->lastError = 0;
    return true;
}

// The rings must exist before the request, because the SOCKS exchange itself uses the block waits.
// They are kept afterwards, as they may already hold bytes that followed the reply.
int SocksExchange(ConnectionSlot* s, int sock, const sockaddr_in& target) {
    if (WaitConnect(s, sock, SocksAddress) != 0) return OPEN_SOCKS_UNREACHABLE;
    AllocRings(s, sock);
    return SocksConnectRequest(s, target);
}

}  // namespace

std::string LocalHostName() {
    std::lock_guard<std::mutex> g(host_name_lock);
    return host_name;
}

// A second call while ready does nothing. Otherwise the table entries are set to null without
// being freed, so no live slot may be left in the table at that point.
int WinsockStartup() {
    if (WinsockReady) return 0;
    for (auto& entry : ConnectionTable) entry = nullptr;
    if (!host_name_thread.thread.joinable()) host_name_thread.thread = std::thread(FindLocalHostName);
    {
        std::lock_guard<std::mutex> g(host_name_lock);
        // Set only when empty, so a name that the new thread has already found is not overwritten.
        if (host_name.empty()) host_name = "Unknown";
    }
    WinsockReady = true;
    return 0;
}

// Can take a while: each connection with an open socket costs the close pause, so three of them at
// the default 1000 ms need about three seconds, and the joins then wait for the running look-ups.
void WinsockCleanup() {
    for (int i = 0; i < kConnectionCount; ++i)
        if (ConnectionTable[i]) CloseConnection(static_cast<uint16_t>(i));
    if (host_name_thread.thread.joinable()) host_name_thread.thread.join();
    lookup_workers.JoinAll();
    WinsockReady = false;
}

// SocksInUse goes off first and on again only at the end, so a failure leaves later connections
// direct. The server name is resolved on the calling thread, without the abort and idle checks of
// FindHost.
uint32_t InitSocksUse(const char* server, uint16_t port, uint32_t) {
    SocksInUse = false;
    if (!server || !server[0]) return 0;
    in_addr a{};
    if (!plat::ResolveHostV4(server, a)) return 0;
    if (port == 0) {
        uint16_t p = 0;
        port = plat::LookupTcpService("socks", p) ? p : kSocksDefaultPort;
    }
    SocksAddress = sockaddr_in{};
    SocksAddress.sin_family = AF_INET;
    SocksAddress.sin_addr = a;
    SocksAddress.sin_port = htons(port);
    SocksInUse = true;
    return 1;
}

// Takes the lowest free number and returns null when all 100 are in use. The table owns the slot,
// and CloseConnection deletes it.
ConnectionSlot* AllocConnection(StatusWindow statusWindow, ModuleInstance instance, uint32_t statusMessage) {
    for (int i = 0; i < kConnectionCount; ++i) {
        if (ConnectionTable[i]) continue;
        auto* s = new ConnectionSlot;
        s->socket = plat::kNoSocket;
        s->slotNumber = static_cast<uint16_t>(i);
        s->statusWindow = statusWindow;
        s->moduleInstance = instance;
        s->statusMessage = statusMessage;
        s->lastActivity = plat::TickMs();
        ConnectionTable[i] = s;
        return s;
    }
    return nullptr;
}

int CreateConnectionWindow(ConnectionSlot* slot) {
    if (!slot) return -1;
    slot->window = 1;
    return 0;
}

ConnectionSlot* SlotOf(uint16_t slotNumber) {
    return slotNumber < kConnectionCount ? ConnectionTable[slotNumber] : nullptr;
}

// Works in the order host, port, socket, connect, so the early failures have no socket to close;
// once the socket exists, each failing path closes it. The slot itself stays allocated on failure
// and is still the caller's to close.
int OpenConnection(ConnectionSlot* slot, const char* host, const char* service, uint16_t defaultPort, int) {
    if (!slot) return OPEN_SOCKET;
    if (!host) host = "";
    in_addr addr{};
    if (!FindHost(slot, host, addr)) return OPEN_HOST;

    uint16_t port = 0;
    if (service) {
        char* end = nullptr;
        // "110" gives port 110. A name such as "pop3" gives 0, and so does a number above 65535;
        // both then go to the service look-up and, if that finds nothing, to defaultPort.
        unsigned long v = std::strtoul(service, &end, 10);
        port = v <= 0xFFFF ? static_cast<uint16_t>(v) : 0;
    }
    if (port == 0) {
        uint16_t found = 0;
        if (service && service[0] && plat::LookupTcpService(service, found) && found != 0)
            port = found;
        else
            port = defaultPort;
        if (port == 0) {
            SetError(slot, static_cast<uint32_t>(plat::WSANO_DATA));
            return OPEN_SERVICE;
        }
    }

    int sock = plat::OpenTcpSocket();
    if (sock < 0) {
        SetError(slot, static_cast<uint32_t>(plat::SocketLastError()));
        return OPEN_SOCKET;
    }
    // Has to come before the connect: WaitConnect relies on connect returning at once so that
    // aborts and the idle limit can be checked.
    if (plat::SetSocketNonBlocking(sock, true) != 0) {
        SetError(slot, static_cast<uint32_t>(plat::SocketLastError()));
        plat::CloseSocket(sock);
        return OPEN_NOTICES;
    }
    std::string dotted = DottedOf(addr);
    ConnectionStatus(slot, "Připojuji se na '%s' (%s:%d) ...", host, dotted.c_str(), port);

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr = addr;
    target.sin_port = htons(port);
    if (!SocksInUse) {
        if (WaitConnect(slot, sock, target) != 0) {
            CloseSocketOf(slot, sock);
            return OPEN_CONNECT;
        }
        AllocRings(slot, sock);
    } else {
        int r = SocksExchange(slot, sock, target);
        if (r != OPEN_OK) {
            CloseSocketOf(slot, sock);
            return r;
        }
    }
    std::snprintf(slot->host, sizeof slot->host, "%s", host);
    ConnectionStatus(slot, "Spojení s '%s' (%s:%d) navázáno.", host, dotted.c_str(), port);
    return OPEN_OK;
}

int SocksConnectRequest(ConnectionSlot* s, const sockaddr_in& target) {
    if (!s) return OPEN_SOCKS_BROKEN;
    uint8_t req[kSocks4RequestSize];
    req[0] = static_cast<uint8_t>(Socks4Version::V4);
    req[1] = static_cast<uint8_t>(Socks4Command::Connect);
    // Port and address are split by shifts from host order, highest byte first, so the result does
    // not depend on the machine's byte order. Port 995 (0x03E3) becomes the bytes 3 and 227.
    uint16_t port = ntohs(target.sin_port);
    req[2] = static_cast<uint8_t>(port >> 8);
    req[3] = static_cast<uint8_t>(port);
    uint32_t addr = ntohl(target.sin_addr.s_addr);
    req[4] = static_cast<uint8_t>(addr >> 24);
    req[5] = static_cast<uint8_t>(addr >> 16);
    req[6] = static_cast<uint8_t>(addr >> 8);
    req[7] = static_cast<uint8_t>(addr);
    req[8] = 0;  // the user id, empty
    if (WaitSendBlock(s, req, sizeof req) != static_cast<int32_t>(sizeof req)) return OPEN_SOCKS_BROKEN;
    // The reply may come in more than one segment: take all eight bytes.
    uint8_t reply[kSocks4ReplySize];
    uint32_t have = 0;
    while (have < sizeof reply) {
        // Asks only for the bytes still missing: if 3 arrive first, the next read asks for 5. Data
        // sent right behind the reply therefore stays in the ring for the caller.
        int32_t got = WaitReadBlock(s, reply + have, sizeof reply - have);
        if (got <= 0) return OPEN_SOCKS_BROKEN;
        have += static_cast<uint32_t>(got);
    }
    switch (static_cast<Socks4Reply>(reply[1])) {
    case Socks4Reply::Granted: return OPEN_OK;
    case Socks4Reply::Rejected: return OPEN_CONNECT;
    case Socks4Reply::IdentdUnreachable: return OPEN_SOCKS_IDENTD;
    case Socks4Reply::IdentdMismatch: return OPEN_SOCKS_USERID;
    }
    return OPEN_SOCKS_OTHER;
}

// On -1 the socket still belongs to the caller; on 0 the slot owns it and CloseConnection closes
// it.
int AttachConnectedSocket(ConnectionSlot* s, int sock) {
    if (!s || sock < 0 || s->socket >= 0) return -1;
    if (plat::SetSocketNonBlocking(sock, true) != 0) return -1;
    AllocRings(s, sock);
    s->connected = 1;
    s->lastError = 0;
    s->lastActivity = plat::TickMs();
    return 0;
}

// Frees the slot, so pointers to it are invalid afterwards. Bytes still in the send ring are not
// flushed; data queued by WaitSendBlock may be among them. The pause applies only if a socket was
// open.
int CloseConnection(uint16_t slotNumber) {
    ConnectionSlot* s = SlotOf(slotNumber);
    if (!s) return 0;
    s->window = 0;
    if (s->socket >= 0) {
        plat::CloseSocket(s->socket);
        s->socket = plat::kNoSocket;
        if (ConnectionClosePauseMs) plat::SleepMs(ConnectionClosePauseMs);
    }
    ConnectionTable[slotNumber] = nullptr;
    delete s;
    return 0;
}

// Waits twice: first for room to queue the line, then until the ring is empty, which includes
// bytes queued by earlier calls. The longest line is 2045 characters, since with CR LF it must
// stay below the ring size.
int WaitSendLine(ConnectionSlot* s, const char* data, uint32_t length) {
    if (!s || s->sendRing.empty()) return 0;
    if (length + 2 >= kSendRingSize) {  // could never be queued
        SetError(s, plat::WSAEMSGSIZE);
        return 0;
    }
    if (!WaitFor(s, [&] { return QueueSendLine(s, data, length) != 0; })) return 0;
    return WaitFor(s, [&] {
        FlushSendRing(s);
        return SendWaiting(s) == 0;
    }) ? 1 : 0;
}

int WaitReadLine(ConnectionSlot* s, char* buffer, uint32_t size) {
    if (!buffer || size == 0) return 0;
    buffer[0] = 0;
    if (!s || s->receiveRing.empty()) return 0;
    bool tooLong = false;
    bool ok = WaitFor(s, [&] {
        int r = ReadLineFromRing(s, buffer, size, false, nullptr);
        if (r == -2) {
            tooLong = true;
            // The error set here ends the wait: WaitFor finds it in its checks before it pumps or
            // polls again.
            SetError(s, plat::WSAEMSGSIZE);
            return false;
        }
        return r >= 0;
    });
    if (!ok || tooLong) {
        buffer[0] = 0;
        return 0;
    }
    return 1;
}

int WaitReadLinePiece(ConnectionSlot* s, char* buffer, uint32_t size, int* complete) {
    // A size of 1 would leave room for the NUL only, so each piece would be empty and the caller
    // would never get past the line.
    if (!buffer || size < 2 || !complete) return 0;
    buffer[0] = 0;
    *complete = 1;
    if (!s || s->receiveRing.empty()) return 0;
    if (!WaitFor(s, [&] { return ReadLineFromRing(s, buffer, size, true, complete) >= 0; })) {
        buffer[0] = 0;
        return 0;
    }
    return 1;
}

// Returns once the block is queued, not when it is sent. What the first flush leaves behind goes
// out during later waits on the slot, which poll for POLLOUT while bytes are waiting. A length of
// 0 succeeds and returns 0.
int32_t WaitSendBlock(ConnectionSlot* s, const void* data, uint32_t length) {
    if (!s || s->sendRing.empty()) return -1;
    if (length >= kSendRingSize) {
        SetError(s, plat::WSAEMSGSIZE);
        return -1;
    }
    if (!WaitFor(s, [&] { return QueueSendBlock(s, data, length) != 0 || length == 0; })) return -1;
    return static_cast<int32_t>(length);
}

// Returns as soon as some bytes are there, so the result may be less than n and callers needing an
// exact count must loop, as SocksConnectRequest does. n = 0 is refused because a read of no bytes
// would never count as success.
int32_t WaitReadBlock(ConnectionSlot* s, void* buffer, uint32_t n) {
    if (!s || s->receiveRing.empty() || n == 0) return -1;
    int32_t got = -1;
    if (!WaitFor(s, [&] { return (got = ReadBlockFromRing(s, static_cast<uint8_t*>(buffer), n)) > 0; }))
        return -1;
    return got;
}

// The text lives on this function's stack, so the hook must use or copy it before it returns.
// Longer texts are cut to 1023 bytes plus the NUL.
void ConnectionStatus(ConnectionSlot* slot, const char* format, ...) {
    if (!slot || !slot->statusWindow || !InetStatusHook) return;
    char text[kStatusTextSize];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // Status texts are shown by the sign-in program, in the Windows code page.
    Utf8ToWindows1250(text);
    InetStatusHook(slot->statusWindow, slot->statusMessage, kStatusText, reinterpret_cast<intptr_t>(text));
}

// Passes wParam and lParam on unchanged; the caller picks the kind of message, for example
// kStatusPercent with the percentage in lParam.
void ConnectionProgress(ConnectionSlot* slot, uint16_t wParam, intptr_t lParam) {
    if (!slot || !slot->statusWindow || !InetStatusHook) return;
    InetStatusHook(slot->statusWindow, slot->statusMessage, wParam, lParam);
}
