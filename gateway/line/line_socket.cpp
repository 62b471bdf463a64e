// Sockets of the line layer.
#include "gateway/line/line_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/line/line_wait.h"
#include "platform/net/socket.h"
#include "store/util/log.h"

namespace {
// In milliseconds; ConnectTcp reads it at each connect, so a change does not reach a connect
// already under way.
std::atomic<int> g_connect_timeout{60000};
std::atomic<int> g_winsock_loaded{0};
std::atomic<bool> g_fail_winsock{false};
}  // namespace

void FailNextWinsockLoad() { g_fail_winsock = true; }

int LoadWinsock() {
    if (g_winsock_loaded) return 1;
    // The exchange takes and clears the request in one step, so one request fails one load. While
    // the flag above is set this is not reached, and the request stays pending until a load after
    // UnloadWinsock.
    if (g_fail_winsock.exchange(false)) {
        LogMasked(LOG_GENERAL, "Cannot load %s\n", "wsock32.dll");
        return 0;
    }
    g_winsock_loaded = 1;
    return 1;
}

// Loads are not counted: one call undoes any number of them.
int UnloadWinsock() {
    g_winsock_loaded = 0;
    return 1;
}

void SetConnectTimeout(int ms) { g_connect_timeout = ms; }

// Splits the text at its first colon, resolves the host, then picks the port: digits in the text,
// a service name in the text, defaultPort, the mailzeq service, and last 20110. Returns 1, or 0
// when the host or a named service is not found; by then address is already partly written.
int FillAddr(sockaddr_in* address, const char* text, uint16_t defaultPort) {
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    std::string host = text ? text : "";
    std::string portText;
    bool hasColon = false;
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        hasColon = true;
        portText = host.substr(colon + 1);
        host.resize(colon);
    }
    if (!plat::ResolveHostV4(host, address->sin_addr)) {
        LogAlways("gethostbyname %s %d. '%s' %s.", "chyba ", plat::SocketLastError(), host.c_str(), "nenalezen");
        return 0;
    }
    uint16_t port = 0;
    if (!portText.empty() && std::isdigit(static_cast<unsigned char>(portText[0]))) {
        port = static_cast<uint16_t>(std::strtoul(portText.c_str(), nullptr, 10));
        LogMasked(LOG_LINE, "Port z adresy %s\n", portText.c_str());
    } else if (!portText.empty()) {
        if (plat::LookupTcpService(portText, port)) {
            LogMasked(LOG_LINE, "Port z services %hu\n", port);
        } else {
            LogAlways("Port v adrese %s:%s nenalezen.\n", host.c_str(), portText.c_str());
            return 0;
        }
    } else if (defaultPort != 0) {
        // Both "host" and "host:" come here, as their port text is empty. With "host:7000" and
        // defaultPort 23 the port is 7000.
        port = defaultPort;
        LogMasked(LOG_LINE, "Port zadan %hu\n", port);
    } else if (plat::LookupTcpService("mailzeq", port)) {
        LogMasked(LOG_LINE, "Port mailzeq %hu\n", port);
    } else {
        port = kDefaultTcpPort;
        LogMasked(LOG_LINE, "Port 20110\n");
    }
    (void)hasColon;
    address->sin_port = htons(port);
    return 1;
}

// The caller owns the returned socket; each failure after the socket is opened closes it before
// returning -1.
int32_t ConnectTcp(const char* text, uint16_t defaultPort) {
    plat::SocketHandle s = plat::OpenTcpSocket();
    if (s < 0) {
        LogAlways("%s \"Socket()\" %s : %d.\n", "Funkce", "proběhla neúspěšně.", plat::SocketLastError());
        return -1;
    }
    sockaddr_in addr;
    if (!FillAddr(&addr, text, defaultPort)) {
        LogAlways("%s \"FillAddr()\" %s.\n", "Funkce", "proběhla neúspěšně.");
        plat::CloseSocket(s);
        return -1;
    }
    if (plat::ConnectSocket(s, addr, g_connect_timeout, &PumpLineMessages) != 0) {
        plat::CloseSocket(s);
        return -1;
    }
    // Switched only once connected; from here reads and writes return at once, and the line layer
    // waits in poll instead.
    plat::SetSocketNonBlocking(s, true);
    // The link answers each packet before the next goes: small writes must
    // leave at once, not wait for the peer's delayed acknowledgement.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

