// A session's TCP line sends its small writes at once: the link writes a
// block's parts and its answers separately, and under Nagle's rule every
// later part waited for the peer's delayed acknowledgement (some 40 ms a
// file: 100 consignments took 24 s instead of under one).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

#include "gateway/line/line_socket.h"
#include "gateway/line/port_record.h"
#include "platform/net/socket.h"

namespace {

int NoDelayOf(int fd) {
    int v = 0;
    socklen_t n = sizeof v;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &n) != 0) return -1;
    return v != 0 ? 1 : 0;
}

}  // namespace

TEST(SessionLineDelay, BothEndsOfATcpLineSendSmallWritesAtOnce) {
    plat::SocketHandle l = plat::ListenLoopback(0);
    ASSERT_GE(l, 0);
    std::string where = "127.0.0.1:" + std::to_string(plat::LocalPort(l));
    int calling = ConnectTcp(where.c_str(), 0);
    ASSERT_GT(calling, 0);
    int answering = plat::AcceptSocket(l);
    plat::CloseSocket(l);
    ASSERT_GT(answering, 0);
    EXPECT_EQ(NoDelayOf(calling), 1);
    EXPECT_EQ(NoDelayOf(answering), 0);   // a socket as accepted
    PortRecord* port = NewSocketPort(answering, 0, 0, 8, 1);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(NoDelayOf(answering), 1);   // once it is a line
    ClosePort(port);
    plat::CloseSocket(calling);
}

TEST(SessionLineDelay, ALineOnAnotherKindOfSocketStillOpens) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    PortRecord* port = NewSocketPort(pair[0], 0, 0, 8, 1);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->socket, pair[0]);
    ClosePort(port);
    plat::CloseSocket(pair[1]);
}
