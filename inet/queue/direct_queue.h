// The direct-Internet output queue: the consignments that the mail client
// queued for the Internet (addressee kind 'D') in the gateway folder's
// "vystupni\" and "vystupni\internet.d\" are converted (inet/outbound), sent
// over one SMTP connection and booked: sent ones leave the queue (cover and
// address file into "prackom\", archive marked sent), ones that failed for a
// passing reason stay queued with their attempt counted, ones that cannot be
// sent go to "vystupni\odstaven\" (with a local notice when their end date
// has passed).
//
// A consignment is booked sent only after the server accepted its message
// at the end of DATA.  The whole cover file is locked while the library works
// on it, so that two programs never send one consignment.
//
// Also the export-level status texts (InetStatus) of the library.
#pragma once

#include <cstdint>

#include "inet/net/connection.h"
#include "inet/smtp/smtp.h"
#include "store/consign/consignment.h"

constexpr size_t kInetStatusSize = 256;

// The status window and message of the export that runs (null: no texts).
extern StatusWindow InetStatusWindow;
extern uint32_t InetStatusMessage;
// A status text (printf form, UTF-8 in the sources, sent in Windows-1250).
void InetStatus(const char* format, ...) __attribute__((format(printf, 1, 2)));

enum : int {
    ADDRESSES_OK = 0,
    ADDRESSES_NOT_OPENED = 1,
    ADDRESSES_NO_RECIPIENT = 2,
    ADDRESSES_NO_SENDER = 3,
};

// 0, or 10 + the connection error of SmtpConnect.
uint32_t SendDirectQueue(const char* userId, const char* server, StatusWindow window, ModuleInstance instance,
                         uint32_t message);
int ReadQueueAddresses(RecipientNode** recipients, char** sender, const char* path, const CoverRecord* cover);
int SetConsignmentAside(const char* base, const CoverRecord* cover);
int FinishSentConsignment(CoverRecord* cover, int32_t coverHandle, const char* base);
int RequeueOrSetAside(CoverRecord* cover, int32_t coverHandle, const char* base, int setAside);
