// Two ends of a link in one test: socket pairs, optionally with the fault
// relay between them, and link contexts on socket line records.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "gateway/line/port_record.h"
#include "gateway/link/link_protocol.h"
#include "tests/faultrelay/fault_relay.h"

namespace linktest {

inline void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Two descriptors joined directly, or through a relay (held in relay).
struct Line {
    int a = -1, b = -1;
    std::unique_ptr<faultrelay::Relay> relay;
};

inline Line DirectLine() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    return Line{sv[0], sv[1], nullptr};
}

// The relay is made but not started (faults are added first).
inline Line RelayedLine() {
    int x[2], y[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, x);
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, y);
    Line l{x[0], y[0], std::make_unique<faultrelay::Relay>(x[1], y[1])};
    return l;
}

inline LinkContext* MakeLink(int fd, uint32_t role) {
    NonBlocking(fd);
    PortRecord* p = NewSocketPort(fd, 0, 0, 8, 1);
    LinkContext* link = nullptr;
    if (!NewLinkContext(&link, role, 0)) return nullptr;
    link->port = p;
    link->retryLimit = 15;
    return link;
}

inline void DropLink(LinkContext*& link) {
    if (!link) return;
    ClosePort(link->port);
    FreeLinkContext(&link);
}

// Raw bytes from a descriptor until count came or ms passed.
inline std::vector<uint8_t> ReadRaw(int fd, size_t count, int ms) {
    std::vector<uint8_t> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < count) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        uint8_t buf[4096];
        ssize_t r = read(fd, buf, count - out.size() < sizeof buf ? count - out.size() : sizeof buf);
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// Time-outs short enough for tests.
struct FastTimeouts {
    uint32_t longMs = LinkLongTimeout, shortMs = LinkShortTimeout;
    FastTimeouts(uint32_t l = 1500, uint32_t s = 500) {
        LinkLongTimeout = l;
        LinkShortTimeout = s;
    }
    ~FastTimeouts() {
        LinkLongTimeout = longMs;
        LinkShortTimeout = shortMs;
    }
};

}  // namespace linktest
