// SMTP client: HELO with the local host name, then any number of messages
// (MAIL FROM, RCPT TO for each recipient, DATA with the message file) over
// one connection of inet/net, and QUIT.
#pragma once

#include <cstdint>

#include "inet/net/connection.h"

constexpr uint16_t kSmtpDefaultPort = 25;
constexpr uint32_t kSmtpReplySize = 512;
constexpr int kSmtpReplyLinesMax = 1000;  // lines of one reply before it counts as broken
constexpr int kSmtpFileLineMax = 65535;  // characters of one message line taken whole

// A name of the services database or a decimal port ("smtp" by default).
extern const char* SmtpService;

struct RecipientNode {
    char* address;        // heap text, the bare address
    uint32_t send;        // 1: send to this recipient
    RecipientNode* next;
};

RecipientNode* NewRecipient(const char* address);  // null without memory
void FreeRecipientList(RecipientNode* first);

enum : uint16_t {
    SMTP_SENT = 0,
    SMTP_FILE_NOT_OPENED = 1,
    SMTP_SENDER_REFUSED = 2,
    SMTP_NO_RECIPIENT = 3,
    SMTP_DATA_REFUSED = 4,
    SMTP_MESSAGE_REFUSED = 5,
    SMTP_CONNECTION_FAILED = 6,
    SMTP_NOT_LOGGED_IN = 65535,
};

int SmtpReplyCode(const char* line);
int SmtpReadReply(ConnectionSlot* slot, char* first, char* last, uint32_t size);

// The part of SmtpConnect after the connection is open: the greeting and
// HELO (0, 6 service not ready, 8 HELO refused, 9 connection failed); the
// slot stays open whatever the result.
uint16_t SmtpGreet(ConnectionSlot* slot, const char* host);
uint16_t SmtpConnect(uint16_t* slotNumber, const char* host, StatusWindow statusWindow,
                     ModuleInstance instance, uint32_t statusMessage);
uint16_t SmtpSendMessage(uint16_t slotNumber, const char* sender, RecipientNode* first, const char* path,
                         uint32_t cipher, uint32_t progress);
uint16_t SmtpQuit(uint16_t slotNumber);
