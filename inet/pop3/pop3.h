// POP3 client: log-in with USER/PASS or APOP, STAT, LIST, RETR into a file,
// DELE and QUIT over a connection of inet/net, with Czech status texts to
// the caller's status window.  The APOP digest is MD5 computed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inet/net/connection.h"

constexpr uint16_t kPop3DefaultPort = 110;
constexpr uint32_t kPop3ReplySize = 512;
constexpr uint32_t kPop3StatReplySize = 513;
constexpr uint32_t kPop3MessageLineSize = 1024;

// The service the client connects to: a name of the services database or a
// decimal port ("pop3" by default; tests point it elsewhere).
extern const char* Pop3Service;

bool Pop3IsOk(const char* reply);
bool Pop3IsErr(const char* reply);

uint16_t Pop3Connect(uint16_t* slotNumber, const char* host, const char* user, const char* password,
                     uint32_t apop, StatusWindow statusWindow, ModuleInstance instance,
                     uint32_t statusMessage);
// The part of Pop3Connect after the connection is open: the greeting and the
// log-in (0, 6 server not ready, 7 refused, 9 connection failed); the slot
// stays open whatever the result.
uint16_t Pop3LogIn(ConnectionSlot* slot, const char* host, const char* user, const char* password, uint32_t apop);
uint32_t Pop3Stat(uint16_t slotNumber, uint32_t* count, uint32_t* size);
int Pop3List(uint16_t slotNumber, uint32_t message, uint32_t* size);
int Pop3Retr(uint16_t slotNumber, uint32_t message, const char* fileName, uint32_t progress);
// Pop3Retr of a message whose size (for the progress) is known already, from
// Pop3ListAll: no LIST of its own.  With deleteFirst (not 0, on a server that
// pipelines) "DELE deleteFirst" goes out together with the RETR and its reply
// is taken first, with Pop3Dele's status texts; a lost connection is 1.
int Pop3RetrSized(uint16_t slotNumber, uint32_t message, uint32_t size, const char* fileName, uint32_t progress,
                  uint32_t deleteFirst = 0);
// Whether the server lists PIPELINING in its capabilities (CAPA).
bool Pop3CanPipeline(uint16_t slotNumber);
// The sizes of the box's messages (LIST): sizes[i] of message i + 1, 0 when
// the server did not list it.  Results as Pop3Uidl's.
int Pop3ListAll(uint16_t slotNumber, uint32_t count, std::vector<uint32_t>* sizes);
int Pop3Dele(uint16_t slotNumber, uint32_t message);
// The unique ids of the box's messages (UIDL): uids[i] is the id of message
// i + 1, empty when the server did not name it or named it with characters
// RFC 1939 does not allow.  0 listed; 1 not sent, 2 connection lost, 3
// refused (a server without UIDL).
int Pop3Uidl(uint16_t slotNumber, uint32_t count, std::vector<std::string>* uids);
int Pop3Quit(uint16_t slotNumber);

// out holds 33 bytes: 32 lower-case hexadecimal digits and a NUL.
char* ApopDigest(char* out, const char* input);
uint32_t PercentOf(uint32_t done, uint32_t total);

// The status text of a failed OpenConnection (shared with the SMTP client),
// and the client's result for it (6 for a result without a meaning).
void ReportOpenFailure(ConnectionSlot* slot, int result, const char* host, const char* service);
int ConnectFailureResult(int result);

// MD5 (RFC 1321) of n bytes into 16 bytes.
void Md5(const void* data, size_t n, uint8_t digest[16]);
// MD5 of data given in pieces (a file read a buffer at a time).
class Md5Context {
public:
    void Add(const void* data, size_t n);
    void Finish(uint8_t digest[16]);
private:
    uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint8_t block_[64] = {};
    uint64_t length_ = 0;
};
// out holds 33 bytes: the digest in lower-case hexadecimal and a NUL.
char* Md5Hex(char* out, const uint8_t digest[16]);
