// Recipients of received Internet messages mapped onto the post office: the
// text form of a parsed address, the envelope of a new consignment filled
// from the message's header, and for each recipient whether it is a local
// user (which mailbox, through the Internet address cache), a user of
// another post office of the mail system ("mzeq.ire" in the mail home
// folder, domains compared with the aliases of "mzeq.dma"), or unknown.
//
// Recipient records are the store's MailAddressRec: `flags` holds the
// resolution state, `kind` the category (To, cc, bcc, Reply-to), and
// mailboxId / office are filled here.  Needs PostOfficeCfg, the home folder
// and a started Internet gateway session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inet/mail/mail_stream.h"
#include "store/consign/consignment.h"
#include "store/rfc822/mail_address.h"
#include "store/util/collection.h"

// Resolution states of a recipient.
enum : uint16_t {
    RECIPIENT_RESOLVED = 0,
    RECIPIENT_NOT_LOCAL = 100,      // domain not local and not served by another office
    RECIPIENT_UNKNOWN_USER = 101,   // local domain, no such user
    RECIPIENT_SKIPPED = 0xFFFF,     // not to be delivered by this message
};

enum : int {
    IRE_OK = 0,
    IRE_NO_MEMORY = 1,
    IRE_NOT_OPENED = 2,
    IRE_BAD_FILE = 3,
};

constexpr size_t kIreHeaderSize = 13;
constexpr size_t kIreRecordSize = 265;

#pragma pack(push, 1)
// A record of "mzeq.ire": the post office that serves an Internet domain.
struct IreRecord {
    uint8_t Office[9];          // short string, at most 8 characters
    uint8_t ReplaceDomain[4];   // short string, at most 3 characters
    uint8_t Domain[252];        // short string, at most 251 characters
};
#pragma pack(pop)
static_assert(sizeof(IreRecord) == kIreRecordSize);
static_assert(offsetof(IreRecord, ReplaceDomain) == 9);
static_assert(offsetof(IreRecord, Domain) == 13);

// "user@domain" (or the user alone without a domain) as a heap text in *out,
// also returned; null when the address has no user part.  Free with free().
char* AddressText(char** out, const MailAddressRec* address);

// Fills the envelope of a cover made by InitCoverRecord: participants,
// subject (decoded when decode is set), time of sending and attachment count.
void EnvelopeFromHeaders(HeaderList* headers, const MailAddressRec* sender, const MailAddressRec* recipient,
                         int32_t attachmentCount, CoverRecord* cover, uint16_t* outWord, int decode);

// office (10 bytes) and replaceDomain (4 bytes) receive NUL-terminated texts.
int FindInternetRecipient(char* office, const char* domain, char* replaceDomain);
// 1 found (mailboxId, 9 bytes, lower case), 0 not.
int FindLocalMailbox(const char* user, const char* domain, char* mailboxId);
int ResolveRecipient(const char* user, const char* domain, char* replaceDomain, char* office, char* mailboxId);
void ResolveRecipients(Collection* recipients);

// Look-ups of the Internet address cache made during one pass over the
// incoming folder are remembered (the cache is searched entry by entry);
// the pass begins and ends the memory.
void BeginRecipientLookups();
void EndRecipientLookups();
