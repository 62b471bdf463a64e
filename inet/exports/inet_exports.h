// The exports of the Internet mail library (libmzeqinet.so) and the steps
// they run: a POP3 count, a POP3 receive into the user's incoming folder of
// the post office followed by the delivery of what arrived, the send of the
// user's direct-Internet queue, and the SOCKS setting.  Each returns an
// InetResult; progress goes to the caller's status window as the status
// message (wParam 2 a text, wParam 0 a percentage).
//
// The library is not re-entrant: one export at a time in a process, on the
// thread that calls it.  The shared library's entry code (inet/lib) starts
// the sockets at load and runs WEP at unload.
#pragma once

#include <cstdint>

#include "inet/net/connection.h"

enum : uint32_t {
    INET_OK = 0,
    INET_NO_FOLDER = 1,
    INET_NO_CONFIG = 2,
    INET_NO_WINSOCK = 3,
    INET_STAT_FAILED = 4,
    INET_RECEIVE_BROKEN = 5,
    INET_WRITE_FAILED = 6,
    INET_BUSY = 7,
    INET_REFUSED = 8,
    INET_CONNECT_BASE = 10,
};

// The exports are the only symbols the shared library shows.
#define MZEQINET_EXPORT __attribute__((visibility("default")))

extern "C" {
MZEQINET_EXPORT uint32_t MZeqInetPOP3ReceiveMessages(const char* mailFolder, const char* userId, const char* server,
                                     const char* user, const char* password, uint32_t apop, uint32_t deleteFlag,
                                     uint32_t* count, uint32_t* size, StatusWindow statusWindow,
                                     ModuleInstance instance, uint32_t statusMessage);
MZEQINET_EXPORT uint32_t MZeqInetSendQueuedDirectInternetMessagesForUser(const char* mailFolder, const char* userId,
                                                         const char* server, StatusWindow statusWindow,
                                                         ModuleInstance instance, uint32_t statusMessage);
MZEQINET_EXPORT uint32_t MZeqInetPOP3NewMessages(uint32_t* count, uint32_t* size, const char* server, const char* user,
                                 const char* password, uint32_t apop, StatusWindow statusWindow,
                                 ModuleInstance instance, uint32_t statusMessage);
MZEQINET_EXPORT uint32_t WSAvailable();
MZEQINET_EXPORT uint32_t WEP(uint32_t unused);
}

// The SOCKS export's work (the export itself, InitSocksUse, lives beside the
// library's entry code, because the socket layer has a function of that name).
uint32_t InetSocksSetting(const char* server, uint16_t port, uint32_t unused);

uint32_t Pop3ReceiveAll(const char* mailFolder, const char* incomingDir, const char* userId, const char* server,
                        const char* user, const char* password, uint32_t apop, uint32_t deleteFlag,
                        uint32_t* count, uint32_t* size, StatusWindow statusWindow, ModuleInstance instance,
                        uint32_t statusMessage);
void ProcessReceivedMail(const char* mailFolder, const char* incomingDir);

// The unique ids (UIDL) of the messages of a POP3 box that were fetched and
// stored but whose deletion the server may not have taken yet (a connection
// cut before QUIT): "pop3uid.lst" in the incoming folder, one line
// "<server>\t<user>\t<uid>" each.  A message listed there is deleted from
// the box without being fetched again; ids the box no longer holds are
// dropped at the next receive.
//
// A server without UIDL names no message: for it the line holds the
// message's fingerprint as retrieved, "<server>\t<user>\t\t<md5> <size>"
// (the MD5 of its whole text in lower-case hexadecimal and its size in
// bytes; the second tab sets it apart from every UIDL id).  A message
// retrieved in a later session without UIDL whose fingerprint is listed is
// deleted, not delivered again; each line matches one message, so a copy
// this client did not store is delivered.  A QUIT the box answered +OK
// drops the fingerprints of the box: those matched or added in the session,
// and when the session went through the whole box all of them.
constexpr const char* kReceivedIdsName = "pop3uid.lst";

// Starts the shared library before its first export runs (inet/lib); a
// program that links the modules itself starts the sockets on its own and
// gets the empty default.
void EnsureLibraryStarted();

// The status hook of the shared library: a blocking send of the status
// message to the status window (a window of platform/msgloop).
//
// The status window is a window of the host's message loop.  The shared
// library carries its own copy of the platform layer, whose loop knows no
// window of the host; a host therefore exports its loop's blocking send as
// the C symbol "ZeqSendLoopMessage" (LoopSendFunction), which the library
// looks up when it starts and uses when found (HostLoopSend).
using LoopSendFunction = int (*)(uint32_t window, uint32_t code, uintptr_t wParam, intptr_t lParam);
extern LoopSendFunction HostLoopSend;
void SendStatusToWindow(StatusWindow window, uint32_t message, uint16_t wParam, intptr_t lParam);
