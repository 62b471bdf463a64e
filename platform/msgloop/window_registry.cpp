/*
 * Makes the loop windows of a process reachable for other processes of the same user, and finds
 * and calls theirs. Each process that registers a window listens on a Unix socket named after its
 * pid in a common folder; a connection carries one request and at most one reply. Requests are
 * answered only while the process calls ServeRegistry, which turns them into sends and posts of
 * the message loop. The calling side reads the folder to find processes, asks each for its
 * windows, and reaches its own windows without a socket. The list of registered windows is shared
 * under one mutex, which is not held while a message is sent or posted.
 */
#include "platform/msgloop/window_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace plat {
namespace {

constexpr uint32_t kMagic = 0x5257515Au;  // "ZQWR"
constexpr uint32_t kMaxText = 1u << 20;
constexpr int kServeTimeoutMs = 2000;  // a request frame comes at once after connecting

enum : uint32_t {
    OP_LIST = 1,
    OP_SEND = 2,
    OP_POST = 3,
    OP_SHOW = 4,
    OP_CLOSE = 5
};

#pragma pack(push, 1)
struct RequestHead {
    uint32_t magic;
    uint32_t op;
    uint32_t window;
    uint32_t code;
    uint64_t wparam;
    int64_t lparam;
    uint32_t textSize;
};
struct ReplyHead {
    uint32_t magic;
    int32_t status;
    int64_t result;
    uint32_t textSize;
};
#pragma pack(pop)
// Both ends copy these structs as raw bytes, so the layout is the protocol: 4 x 4 + 2 x 8 + 4 = 36
// and 4 + 4 + 8 + 4 = 20. Without packing, 64-bit alignment would pad them to 40 and 24.
static_assert(sizeof(RequestHead) == 36);
static_assert(sizeof(ReplyHead) == 20);

struct Entry {
    WindowId window;
    std::string title;
    std::string className;
    uint64_t order;  // larger: nearer the top
};

// Not recursive, and window procedures may call the registry, so it must be released before
// anything that can run one.
std::mutex gMutex;
int gListen = -1;
std::string gSocketPath;
std::vector<Entry> gEntries;
// Only counts up. A window that registers again or is shown takes the next number and so moves to
// the top.
uint64_t gOrder = 0;

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Asks the kernel, not the peer, for the user id of the other end. Used on both sides: by the
// server before it reads a request and by the client before it writes one.
bool PeerIsUs(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == geteuid();
}

// Waits until fd is ready for events or the deadline passes.
bool WaitFd(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - NowMs();
        // Past the deadline there is still one look with a time-out of 0, so data that has already
        // arrived is taken.
        if (left < 0) left = 0;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r == 0) return false;
        // After a signal the loop works out the time left afresh, so interruptions do not lengthen
        // the wait.
        if (errno != EINTR) return false;
    }
}

// The deadline covers the whole buffer, not each piece. False also means that the peer closed
// early; the buffer may then be partly filled.
bool ReadFull(int fd, void* data, size_t size, int64_t deadline) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        if (!WaitFd(fd, POLLIN, deadline)) return false;
        // Does not block even if the data is gone again after poll; EAGAIN leads back to WaitFd,
        // which keeps the deadline in force.
        ssize_t n = recv(fd, p, size, MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
        } else if (n == 0) {
            return false;
        } else if (errno != EAGAIN && errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool WriteFull(int fd, const void* data, size_t size, int64_t deadline) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        if (!WaitFd(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would
        // by default end the process.
        ssize_t n = send(fd, p, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must fit with its closing zero byte. sun_path has 108 bytes on Linux, so 107
    // characters pass and 108 are refused rather than cut short.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Folds only the letters a to z; other bytes, such as those of UTF-8 text, must match exactly. An
// empty prefix matches any text.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(prefix[i]);
        if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
        if (a != b) return false;
    }
    return true;
}

void TouchSocket() {
    // A null time sets the file's times to now. ListRemoteWindows sorts processes by that time, so
    // this brings the process to the front of the list.
    if (!gSocketPath.empty()) utimensat(AT_FDCWD, gSocketPath.c_str(), nullptr, 0);
}

std::string SocketPathOf(int pid) { return RegistryFolder() + "/" + std::to_string(pid) + ".sock"; }

// One request to a process; REMOTE_* status.
int Exchange(int pid, const RequestHead& head, const std::string* text, uint32_t timeoutMs, ReplyHead& reply,
             std::string* replyText) {
    std::string path = SocketPathOf(pid);
    sockaddr_un addr;
    if (RegistryFolder().empty() || !FillAddress(path, addr)) return REMOTE_NO_WINDOW;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return REMOTE_NO_WINDOW;
    // Closes the socket on each of the many returns below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The file is removed only when nobody listens and the pid no longer exists. If kill
        // succeeds or fails with another error, a process has that pid and its file is left.
        if ((errno == ECONNREFUSED || errno == ENOENT) && kill(pid, 0) != 0 && errno == ESRCH) unlink(path.c_str());
        return REMOTE_NO_WINDOW;
    }
    if (!PeerIsUs(fd)) return REMOTE_REFUSED;
    int64_t deadline = timeoutMs == kNoTimeout ? INT64_MAX / 2 : NowMs() + timeoutMs;
    // The request has its own short limit, apart from the caller's time-out, which covers the wait
    // for the first byte of the reply. The reply's head and text then get kServeTimeoutMs each.
    int64_t writeDeadline = NowMs() + kServeTimeoutMs;
    if (!WriteFull(fd, &head, sizeof head, writeDeadline)) return REMOTE_NO_WINDOW;
    if (text && !text->empty() && !WriteFull(fd, text->data(), text->size(), writeDeadline)) return REMOTE_NO_WINDOW;
    // Giving up here does not call the request back: it is already written, and the other process
    // may still carry it out.
    if (!WaitFd(fd, POLLIN, deadline)) return REMOTE_TIMED_OUT;
    if (!ReadFull(fd, &reply, sizeof reply, NowMs() + kServeTimeoutMs)) return REMOTE_REFUSED;
    // The size is checked before the string below is allocated from it.
    if (reply.magic != kMagic || reply.textSize > kMaxText) return REMOTE_REFUSED;
    std::string body(reply.textSize, '\0');
    if (reply.textSize && !ReadFull(fd, body.data(), body.size(), NowMs() + kServeTimeoutMs)) return REMOTE_REFUSED;
    if (replyText) *replyText = std::move(body);
    return REMOTE_OK;
}

// Two kinds of status come back through one value: a failure of the exchange itself, or else the
// status the other process put in its reply. result is written only when a reply came, and then
// even if its status is a failure.
int Request(const RemoteWindow& target, uint32_t op, uint32_t code, uintptr_t wparam, intptr_t lparam,
            const std::string* text, uint32_t timeoutMs, intptr_t* result) {
    if (!target.valid()) return REMOTE_NO_WINDOW;
    if (text && text->size() > kMaxText) return REMOTE_REFUSED;
    RequestHead head{kMagic, op, target.window, code, wparam, lparam, text ? static_cast<uint32_t>(text->size()) : 0u};
    ReplyHead reply{};
    int r = Exchange(target.pid, head, text, timeoutMs, reply, nullptr);
    if (r != REMOTE_OK) return r;
    if (result) *result = static_cast<intptr_t>(reply.result);
    return reply.status;
}

// The text must stay within kMaxText, as Exchange refuses a longer one. Write errors are dropped:
// the caller has gone and there is nobody to tell.
void Reply(int fd, int32_t status, int64_t result, const std::string& text) {
    ReplyHead head{kMagic, status, result, static_cast<uint32_t>(text.size())};
    int64_t deadline = NowMs() + kServeTimeoutMs;
    if (WriteFull(fd, &head, sizeof head, deadline) && !text.empty()) WriteFull(fd, text.data(), text.size(), deadline);
}

// Returns with the mutex released, so that ServeOne can go on to call into the loop.
bool HasWindow(WindowId window) {
    std::lock_guard<std::mutex> lock(gMutex);
    for (const Entry& e : gEntries)
        if (e.window == window) return true;
    return false;
}

void ServeOne(int fd) {
    if (!PeerIsUs(fd)) return;  // refused: nothing of the request is read
    RequestHead head{};
    int64_t deadline = NowMs() + kServeTimeoutMs;
    // Head and text share one deadline, so a slow client cannot stretch its time by sending in
    // pieces. The size limit is checked before the text is allocated.
    if (!ReadFull(fd, &head, sizeof head, deadline) || head.magic != kMagic || head.textSize > kMaxText) {
        Reply(fd, REMOTE_REFUSED, 0, "");
        return;
    }
    std::string text(head.textSize, '\0');
    if (head.textSize && !ReadFull(fd, text.data(), text.size(), deadline)) return;

    if (head.op == OP_LIST) {
        std::string list;
        {
            std::lock_guard<std::mutex> lock(gMutex);
            // Sorted as a copy, which leaves gEntries in order of registration. The reply is
            // written after the lock is released, as the client may be slow.
            std::vector<Entry> sorted = gEntries;
            std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.order > b.order; });
            for (const Entry& e : sorted) {
                // Three fields per window, each ended by a zero byte: window 7 with title Main and
                // class Edit gives 7\0Main\0Edit\0, 12 bytes.
                list += std::to_string(e.window);
                list += '\0';
                list += e.title;
                list += '\0';
                list += e.className;
                list += '\0';
            }
        }
        Reply(fd, REMOTE_OK, 0, list);
        return;
    }
    WindowId window = head.window;
    // Both are needed. A loop window that was not registered is not open to other processes, and a
    // registered one may have been destroyed without being unregistered.
    if (!HasWindow(window) || !IsLoopWindow(window)) {
        Reply(fd, REMOTE_NO_WINDOW, 0, "");
        return;
    }
    switch (head.op) {
        case OP_SEND: {
            // Lives on this stack while the window reads it through lparam. That holds because
            // SendLoopMessage returns only when the handler has finished or can no longer begin.
            RegistryText rt{text.data(), static_cast<uint32_t>(text.size())};
            intptr_t result = 0;
            int r = SendLoopMessage(
                window, head.code, static_cast<uintptr_t>(head.wparam),
                head.textSize ? reinterpret_cast<intptr_t>(&rt) : static_cast<intptr_t>(head.lparam), 10000, &result);
            Reply(fd,
                  r == LOOP_SENT        ? REMOTE_OK
                  : r == LOOP_TIMED_OUT ? REMOTE_TIMED_OUT
                                        : REMOTE_NO_WINDOW,
                  result, "");
            break;
        }
        case OP_POST: {
            bool ok = PostLoopMessage(window, head.code, static_cast<uintptr_t>(head.wparam),
                                      static_cast<intptr_t>(head.lparam));
            // REMOTE_OK says that the message was queued, not that it was handled.
            Reply(fd, ok ? REMOTE_OK : REMOTE_NO_WINDOW, 0, "");
            break;
        }
        case OP_SHOW: {
            {
                std::lock_guard<std::mutex> lock(gMutex);
                // Raised here, before the window has handled anything, so that a listing right
                // after the reply already has it on top.
                for (Entry& e : gEntries)
                    if (e.window == window) e.order = ++gOrder;
            }
            TouchSocket();
            // Answered first: the window may run a nested loop while it shows itself.
            Reply(fd, REMOTE_OK, 0, "");
            PostLoopMessage(window, kRegistryShow, 0, 0);
            break;
        }
        case OP_CLOSE: {
            bool ok = PostLoopMessage(window, kRegistryClose, 0, 0);
            Reply(fd, ok ? REMOTE_OK : REMOTE_NO_WINDOW, 0, "");
            break;
        }
        default:
            Reply(fd, REMOTE_REFUSED, 0, "");
    }
}

// Caller holds gMutex. Does nothing when the socket is already open, so every registration may
// call it.
bool OpenListener() {
    if (gListen >= 0) return true;
    std::string folder = RegistryFolder();
    if (folder.empty()) return false;
    std::string path = folder + "/" + std::to_string(getpid()) + ".sock";
    sockaddr_un addr;
    if (!FillAddress(path, addr)) return false;
    // Non-blocking, so that the accept loop in ServeRegistry ends when no connection is waiting.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    unlink(path.c_str());  // a socket left by an earlier process of this pid
    // The socket file appears at bind, so its rights must be narrow from that moment; the chmod
    // below then sets them exactly. The mask belongs to the whole process and is put back at once.
    mode_t old = umask(077);
    int b = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (b != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 64) != 0) {
        close(fd);
        unlink(path.c_str());
        return false;
    }
    gListen = fd;
    gSocketPath = path;
    return true;
}

}  // namespace

// Picks the first variable that is set and not empty, and creates the folder if it is missing,
// even for a caller that only wants to list. An empty result means there is no usable folder, and
// callers must not build a path from it.
std::string RegistryFolder() {
    std::string folder;
    if (const char* e = getenv("ZEQ_RUNTIME_DIR"); e && *e) {
        folder = e;
    } else if (const char* x = getenv("XDG_RUNTIME_DIR"); x && *x) {
        folder = std::string(x) + "/zeq-windows";
    } else {
        folder = "/tmp/zeq-windows-" + std::to_string(geteuid());
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return "";
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the directory test. The mask 022
    // covers the write bits of group and others: mode 0755 passes, 0775 does not.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
        return "";
    return folder;
}

bool RegisterLoopWindow(WindowId window, const std::string& title, const std::string& className) {
    // Asked before gMutex is taken, so the registry's lock and the loop's are not nested.
    if (!IsLoopWindow(window)) return false;
    std::lock_guard<std::mutex> lock(gMutex);
    if (!OpenListener()) return false;
    for (Entry& e : gEntries)
        if (e.window == window) {
            e.title = title;
            e.className = className;
            // Registering again counts as coming to the front, unlike a change of title alone.
            e.order = ++gOrder;
            TouchSocket();
            return true;
        }
    gEntries.push_back({window, title, className, ++gOrder});
    TouchSocket();
    return true;
}

void SetRegisteredTitle(WindowId window, const std::string& title) {
    std::lock_guard<std::mutex> lock(gMutex);
    for (Entry& e : gEntries)
        if (e.window == window) e.title = title;
}

// Only takes the window off the list. The socket stays open for other windows until
// CloseWindowRegistry.
void UnregisterLoopWindow(WindowId window) {
    std::lock_guard<std::mutex> lock(gMutex);
    gEntries.erase(std::remove_if(gEntries.begin(), gEntries.end(), [&](const Entry& e) { return e.window == window; }),
                   gEntries.end());
}

void CloseWindowRegistry() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gListen >= 0) {
        close(gListen);
        unlink(gSocketPath.c_str());
    }
    // Back to the starting state, so a later RegisterLoopWindow opens a new socket.
    gListen = -1;
    gSocketPath.clear();
    gEntries.clear();
}

// -1 until the first registration and after CloseWindowRegistry. The registry keeps ownership, and
// a watcher must ask again after a close because the number may change.
int RegistryDescriptor() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gListen;
}

int ServeRegistry() {
    int served = 0;
    for (;;) {
        // Read again on each turn: a window procedure run by ServeOne may have closed the
        // registry.
        int listenFd = RegistryDescriptor();
        if (listenFd < 0) return served;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return served;
        ServeOne(fd);
        close(fd);
        ++served;
    }
}

std::vector<RemoteWindow> ListRemoteWindows() {
    std::vector<RemoteWindow> out;
    std::string folder = RegistryFolder();
    if (folder.empty()) return out;
    struct Proc {
        int pid;
        struct timespec mtime;
    };
    std::vector<Proc> procs;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // At least one character before the five of .sock.
            if (name.size() < 6 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
            char* end = nullptr;
            long pid = strtol(name.c_str(), &end, 10);
            // The number must be followed by .sock and nothing else: 412.sock gives pid 412, while
            // 12a.sock is skipped.
            if (pid <= 0 || std::string(end) != ".sock") continue;
            struct stat st {};
            if (lstat((folder + "/" + name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
            procs.push_back({static_cast<int>(pid), st.st_mtim});
        }
        closedir(d);
    }
    // The process touched last comes first; the pid settles equal times, so the order is the same
    // on each call.
    std::sort(procs.begin(), procs.end(), [](const Proc& a, const Proc& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
        return a.pid < b.pid;
    });
    for (const Proc& p : procs) {
        RequestHead head{kMagic, OP_LIST, 0, 0, 0, 0, 0};
        ReplyHead reply{};
        std::string list;
        // The calling thread may be the one that serves the socket, and would then wait for its
        // own answer until the time-out.
        if (p.pid == getpid()) {
            // Our own windows without a round trip through our own socket.
            std::lock_guard<std::mutex> lock(gMutex);
            std::vector<Entry> sorted = gEntries;
            std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.order > b.order; });
            for (const Entry& e : sorted) out.push_back({p.pid, e.window, e.title, e.className});
            continue;
        }
        // A process that has ended, refuses or does not answer within 3000 ms is left out, and the
        // rest are still listed.
        if (Exchange(p.pid, head, nullptr, 3000, reply, &list) != REMOTE_OK || reply.status != REMOTE_OK) continue;
        size_t pos = 0;
        // Cuts the field up to the next zero byte and steps past it; in 7\0Main\0Edit\0 pos goes
        // 0, 2, 7, 12. False when no zero byte is left, so an incomplete last window is dropped.
        auto next = [&](std::string& field) {
            size_t z = list.find('\0', pos);
            if (z == std::string::npos) return false;
            field = list.substr(pos, z - pos);
            pos = z + 1;
            return true;
        };
        std::string id, title, cls;
        while (next(id) && next(title) && next(cls))
            out.push_back({p.pid, static_cast<WindowId>(strtoul(id.c_str(), nullptr, 10)), title, cls});
    }
    return out;
}

// Takes the first match in list order, that is the most recent process and its topmost window.
// Each call asks the listed processes anew; without a match a default RemoteWindow comes back.
RemoteWindow FindWindowByPrefix(const std::string& titlePrefix, const std::string& classPrefix) {
    for (RemoteWindow& w : ListRemoteWindows())
        if (StartsWithNoCase(w.title, titlePrefix) && StartsWithNoCase(w.className, classPrefix)) return w;
    return {};
}

// True only for windows that are registered and whose process answers the listing, so a busy
// process can make it false.
bool RemoteWindowExists(const RemoteWindow& target) {
    if (!target.valid()) return false;
    for (const RemoteWindow& w : ListRemoteWindows())
        if (w.pid == target.pid && w.window == target.window) return true;
    return false;
}

int SendRemoteMessage(const RemoteWindow& target, uint32_t code, uintptr_t wparam, const std::string* text,
                      uint32_t timeoutMs, intptr_t* reply) {
    if (target.pid == getpid()) {
        // Our own window: straight through the loop.
        RegistryText rt{text ? text->data() : nullptr, text ? static_cast<uint32_t>(text->size()) : 0u};
        int r =
            SendLoopMessage(target.window, code, wparam, text ? reinterpret_cast<intptr_t>(&rt) : 0, timeoutMs, reply);
        return r == LOOP_SENT ? REMOTE_OK : r == LOOP_TIMED_OUT ? REMOTE_TIMED_OUT : REMOTE_NO_WINDOW;
    }
    return Request(target, OP_SEND, code, wparam, 0, text, timeoutMs, reply);
}

// lparam travels as a plain number. A pointer would mean nothing in another process; text goes
// through SendRemoteMessage.
int SendRemoteValue(const RemoteWindow& target, uint32_t code, uintptr_t wparam, intptr_t lparam, uint32_t timeoutMs,
                    intptr_t* reply) {
    if (target.pid == getpid()) {
        int r = SendLoopMessage(target.window, code, wparam, lparam, timeoutMs, reply);
        return r == LOOP_SENT ? REMOTE_OK : r == LOOP_TIMED_OUT ? REMOTE_TIMED_OUT : REMOTE_NO_WINDOW;
    }
    return Request(target, OP_SEND, code, wparam, lparam, nullptr, timeoutMs, reply);
}

int PostRemoteMessage(const RemoteWindow& target, uint32_t code, uintptr_t wparam, intptr_t lparam) {
    if (target.pid == getpid())
        return PostLoopMessage(target.window, code, wparam, lparam) ? REMOTE_OK : REMOTE_NO_WINDOW;
    // The 5000 ms are for the answer that the message was queued, which comes only once the other
    // process serves its socket.
    return Request(target, OP_POST, code, wparam, lparam, nullptr, 5000, nullptr);
}

int ShowRemoteWindow(const RemoteWindow& target) {
    if (target.pid == getpid())
        return PostLoopMessage(target.window, kRegistryShow, 0, 0) ? REMOTE_OK : REMOTE_NO_WINDOW;
    return Request(target, OP_SHOW, 0, 0, 0, nullptr, 5000, nullptr);
}

// Only asks: the window gets kRegistryClose as a posted message, and REMOTE_OK does not mean that
// it has closed.
int CloseRemoteWindow(const RemoteWindow& target) {
    if (target.pid == getpid())
        return PostLoopMessage(target.window, kRegistryClose, 0, 0) ? REMOTE_OK : REMOTE_NO_WINDOW;
    return Request(target, OP_CLOSE, 0, 0, 0, nullptr, 5000, nullptr);
}

}  // namespace plat
