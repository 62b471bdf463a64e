// Sockets of the line layer: the socket library's load switch,
// "host[:port]" addresses and TCP connections for TCP and telnet lines.
#pragma once

#include <netinet/in.h>

#include <cstdint>

constexpr uint16_t kDefaultTcpPort = 20110;

int LoadWinsock();
int UnloadWinsock();
// Test seam: the next LoadWinsock fails as a missing library does.
void FailNextWinsockLoad();
// Fills address from "host[:port]".  The text is not changed.
int FillAddr(sockaddr_in* address, const char* text, uint16_t defaultPort);
// A connected, non-blocking socket, or -1.
int32_t ConnectTcp(const char* text, uint16_t defaultPort);
// Longest wait of ConnectTcp's connect (default 60000 ms); the thread's
// messages are pumped meanwhile.
void SetConnectTimeout(int ms);
