// One received Internet message stored as a consignment of the post office
// for one resolved recipient: a cover record, a letter with the message's
// header and text, attachment files for MIME parts and uuencoded files with
// their lists, and the address file ".adr" with its long-address companion
// ".ad3".  Local recipients get it in their mailbox folder, unsorted mail
// ("NEZARAZE") goes to the gateway's "nezaraz", and a recipient at another
// post office to the gateway's output folder "vystupni".
//
// The cover record is written last, under a temporary name renamed into
// place, so that a reader of the folder (or a crash) never meets a cover
// without its files; a failure removes every file of the consignment.
// Needs PostOfficeCfg and a started Internet gateway session; the cipher key
// sets and modes are restored on return.
#pragma once

#include <cstdint>

#include "inet/mail/mail_stream.h"
#include "store/rfc822/mail_address.h"
#include "store/util/collection.h"

constexpr uint32_t kLetterMax = 65500;    // a longer letter becomes the attachment "MESSAGE"

enum : int {
    DELIVER_OK = 0,
    DELIVER_NO_FOLDER = -1,
    DELIVER_NOT_WRITTEN = -2,
};

// Flags of an address record.
enum : uint16_t {
    ADDRESS_FLAG_SENDER = 0x0001,
    ADDRESS_FLAG_OTHER = 0x0002,
    ADDRESS_FLAG_CC = 0x0004,
    ADDRESS_FLAG_REPLY_TO = 0x0010,
};

// index: the recipient's position in recipients, -1 for a mailbox named by
// the command file.  mimeVersion: the header's MIME-Version value or null.
// dataHandle/dataStream: the open data file (a plain file) and its stream,
// read again from the start here.
int DeliverToMailbox(const MailAddressRec* recipient, HeaderList* headers, Collection* recipients,
                     const MailAddressRec* sender, int index, const char* mimeVersion, int32_t dataHandle,
                     MailStream* dataStream);

// 0 both made with their signatures; non-zero (nothing left) on failure.
int CreateAdrPair(const char* adrPath, int32_t* adr, int32_t* ad3);
// 0, or 1 when a write fell short.  body: 256 bytes for type 3.
int WriteAdrPair(int32_t adr, int32_t ad3, const void* body, uint16_t type, uint16_t extra, const char* longText);

// The folder a recipient's consignment goes into (ending without a
// backslash) and the key number of its files; false when the recipient's
// mailbox id or office cannot name a folder.
bool ConsignmentTarget(const MailAddressRec* recipient, char* folder, int32_t* keyNumber, bool* local);
