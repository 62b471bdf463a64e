/*
 * Exercises the socket layer over loopback in one process: connects that succeed, are refused, run
 * out of time or are broken off by a hook, and reads that block, would block or are woken. Pair
 * builds a connected client and server through a listener and closes whatever handles are left at
 * the end. A failing connect or transfer returns -1 and its Winsock code is then fetched with
 * SocketLastError, so the code has to be asked for before another socket call.
 */
#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace plat;

struct Pair {
    SocketHandle listener = kNoSocket, client = kNoSocket, server = kNoSocket;
    // The connect can come before the accept on one thread, since the kernel finishes the
    // handshake in the listen queue. EXPECT is used because ASSERT returns from the function,
    // which a constructor does not allow.
    Pair() {
        listener = ListenLoopback(0);
        EXPECT_NE(listener, kNoSocket);
        client = OpenTcpSocket();
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(LocalPort(listener));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(ConnectSocket(client, a, 2000), 0);
        server = AcceptSocket(listener);
        EXPECT_NE(server, kNoSocket);
    }
    // Negative handles are skipped, so a test that closes one end itself must set it to kNoSocket,
    // or the number would be closed twice.
    ~Pair() {
        for (SocketHandle s : {listener, client, server})
            if (s >= 0) CloseSocket(s);
    }
};

TEST(Socket, WinsockCodes) {
    struct Case {
        int err, code;
    } cases[] = {
        {0, 0}, {EAGAIN, WSAEWOULDBLOCK}, {ECONNREFUSED, WSAECONNREFUSED},
        {ECONNRESET, WSAECONNRESET}, {EPIPE, WSAECONNRESET}, {ETIMEDOUT, WSAETIMEDOUT},
        {ENOTCONN, WSAENOTCONN}, {ECONNABORTED, WSAECONNABORTED}, {EINPROGRESS, WSAEINPROGRESS},
        {EHOSTUNREACH, WSAEHOSTUNREACH}, {EADDRINUSE, WSAEADDRINUSE}, {EBADF, WSAEBADF},
    };
    for (const auto& c : cases) EXPECT_EQ(WinsockCodeOf(c.err), c.code) << c.err;
}

TEST(Socket, BytesWaitingRecvSendAndPeerClose) {
    Pair p;
    EXPECT_EQ(SocketBytesWaiting(p.client), 0);
    EXPECT_FALSE(SocketPeerClosed(p.client));
    ASSERT_EQ(SocketSend(p.server, "abc", 3), 3);
    ASSERT_EQ(WaitSocketReadable(p.client, 2000), 1);
    EXPECT_EQ(SocketBytesWaiting(p.client), 3);

    ASSERT_EQ(SetSocketNonBlocking(p.client, true), 0);
    CloseSocket(p.server);
    p.server = kNoSocket;
    // Unread bytes first; the close shows only once they are taken.
    EXPECT_FALSE(SocketPeerClosed(p.client));
    char buf[8];
    EXPECT_EQ(SocketRecv(p.client, buf, sizeof buf), 3);
    EXPECT_TRUE(SocketPeerClosed(p.client));
    EXPECT_EQ(SocketRecv(p.client, buf, sizeof buf), 0);
    // Writing to the closed peer never raises SIGPIPE.
    SocketSend(p.client, "x", 1);
    // The first write draws a reset from the closed end; after the pause the second one meets it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(SocketSend(p.client, "x", 1), -1);
    EXPECT_EQ(SocketLastError(), WSAECONNRESET);
}

TEST(Socket, NonBlockingRecvSaysWouldBlock) {
    Pair p;
    ASSERT_EQ(SetSocketNonBlocking(p.client, true), 0);
    char b;
    EXPECT_EQ(SocketRecv(p.client, &b, 1), -1);
    EXPECT_EQ(SocketLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(WaitSocketReadable(p.client, 20), 0);
}

TEST(Socket, ConnectRefusedAndResolveFailures) {
    SocketHandle l = ListenLoopback(0);
    uint16_t port = LocalPort(l);
    CloseSocket(l);   // nobody listens there now
    SocketHandle s = OpenTcpSocket();
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(ConnectSocket(s, a, 2000), -1);
    EXPECT_EQ(SocketLastError(), WSAECONNREFUSED);
    CloseSocket(s);

    in_addr addr {};
    EXPECT_TRUE(ResolveHostV4("127.0.0.1", addr));
    EXPECT_EQ(ntohl(addr.s_addr), 0x7F000001u);
    EXPECT_TRUE(ResolveHostV4("localhost", addr));
    EXPECT_FALSE(ResolveHostV4("no-such-host.invalid", addr));
    EXPECT_EQ(SocketLastError(), WSAHOST_NOT_FOUND);

    uint16_t svc = 0;
    EXPECT_TRUE(LookupTcpService("ftp", svc));
    EXPECT_EQ(svc, 21);
    EXPECT_FALSE(LookupTcpService("no-such-service-zeq", svc));
}

TEST(Socket, ConnectGivesUpWhenIdleSaysSo) {
    // A loopback listener whose accept queue is full drops further SYNs, so
    // the next connect stays pending until the idle hook ends it.
    SocketHandle l = ListenLoopback(0, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(LocalPort(l));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<SocketHandle> fillers;
    // The fillers' results do not matter: a connect that finds no room gives up after 100 ms. They
    // stay open so that the queue remains full.
    for (int i = 0; i < 4; ++i) {
        SocketHandle f = OpenTcpSocket();
        ConnectSocket(f, a, 100);
        fillers.push_back(f);
    }
    SocketHandle s = OpenTcpSocket();
    static std::atomic<int> calls{0};
    calls = 0;
    // The hook answers 0, 0, 1, so the third call ends the connect. The counter is static so that
    // the lambda needs no capture.
    int rc = ConnectSocket(s, a, 5000, [] { return ++calls >= 3 ? 1 : 0; });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(SocketLastError(), WSAEINTR);
    CloseSocket(s);
    // And a plain time-out without a hook.
    s = OpenTcpSocket();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ConnectSocket(s, a, 150), -1);
    EXPECT_EQ(SocketLastError(), WSAETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
    CloseSocket(s);
    for (SocketHandle f : fillers) CloseSocket(f);
    CloseSocket(l);
}

TEST(Socket, WakeEndsABlockedReadWithoutClosing) {
    Pair p;
    // -2 is no result SocketRecv gives here, so finding it after 50 ms shows that the reader is
    // still blocked.
    std::atomic<long> result{-2};
    std::thread reader([&] {
        char b[4];
        result = SocketRecv(p.client, b, sizeof b);   // blocking socket
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), -2);
    ASSERT_EQ(WakeSocket(p.client), 0);
    reader.join();
    EXPECT_EQ(result.load(), 0);
    // The descriptor is still the reader's to close.
    EXPECT_NE(fcntl(p.client, F_GETFD), -1);
}

TEST(Socket, DescriptorsAreNeverBelowThree) {
    // A new descriptor takes the lowest free number, which is 0 once stdin is closed. The saved
    // copy goes back before the checks, so the later tests have their stdin whatever the result.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    SocketHandle s = OpenTcpSocket();
    int stdinAfter = fcntl(0, F_GETFD);
    dup2(saved, 0);
    close(saved);
    EXPECT_GE(s, 3);
    EXPECT_EQ(stdinAfter, -1);
    CloseSocket(s);
}

}  // namespace
