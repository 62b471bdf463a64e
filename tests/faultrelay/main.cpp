// faultrelay: relays one TCP connection on loopback with scripted faults.
//   faultrelay <listen port> <target port> [fault...]
// A fault is "drop:a2b:N", "flip:b2a:N[:mask]", "stall:a2b:N:ms" or
// "cut:a2b:N"; a2b is from the accepted connection to the target.  Prints
// the port it listens on (useful with port 0) and serves one connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tests/faultrelay/fault_relay.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: faultrelay <listen port> <target port> [fault...]\n");
        return 2;
    }
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::strtol(argv[1], nullptr, 10)));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0) {
        std::perror("listen");
        return 1;
    }
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%u\n", ntohs(a.sin_port));
    std::fflush(stdout);
    int in = ::accept(listener, nullptr, nullptr);
    if (in < 0) return 1;
    int out = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.sin_port = htons(static_cast<uint16_t>(std::strtol(argv[2], nullptr, 10)));
    if (::connect(out, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
        std::perror("connect");
        return 1;
    }
    auto relay = std::make_unique<faultrelay::Relay>(in, out);
    for (int i = 3; i < argc; ++i) {
        faultrelay::Fault f;
        if (!faultrelay::ParseFault(argv[i], &f)) {
            std::fprintf(stderr, "bad fault: %s\n", argv[i]);
            return 2;
        }
        relay->Add(f);
    }
    relay->Start();
    relay->Join();
    relay.reset();
    ::close(listener);
    return 0;
}
