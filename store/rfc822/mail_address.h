// RFC 822 address headers taken apart into user and domain pairs: the
// recipients of a message (To, Apparently-To, cc, bcc, each in its
// "Resent-" form first) and one sender (From, then Sender).
//
// The walk is deliberately simple and keeps the mail system's behaviour:
// display names and group names are dropped, a comment is skipped, and a
// blank (a space or a tab, the folding white space of a header continued on
// the next line) between the parts of an address discards what was
// collected unless blanks separate addresses.  The line break of a fold
// ("\r\n" or "\n" before a space or tab) is removed.
#pragma once

#include <cstdint>

struct Collection;   // store/util

// One header of a message, kept in a Collection.
struct HeaderPair {
    char* name;          // heap text
    char* value;         // heap text, null when the value is empty
    uint16_t length;     // length of the value
};

// A parsed address (heap record, zeroed at creation).
struct MailAddressRec {
    char* user;          // user part (heap text)
    char* domain;        // domain (heap text)
    char* text;          // the full text of the address (heap text)
    uint16_t flags;      // always 0 here
    uint16_t kind;       // 0 To / Apparently-To, 1 cc (and a sender), 2 bcc, 3 Reply-to, 6 default sender
    char mailboxId[9];   // filled by the Internet library's lookups, NUL-terminated
    char office[10];     // likewise
};

enum : uint16_t {
    ADDRESS_TO = 0,
    ADDRESS_CC = 1,
    ADDRESS_BCC = 2,
    ADDRESS_REPLY_TO = 3,
    ADDRESS_SENDER = 1,
    ADDRESS_DEFAULT_SENDER = 6,
};

// Header names, in this order: "Sender", "From", "To", "Apparently-To",
// "cc", "bcc", "Reply-to"; and the prefix "Resent-".
extern const char HeaderNames[7][16];
extern const char ResentPrefix[];

// The host name that SplitBangPath compares with (a setting of the Internet
// mail library; empty in the gateway library).
extern char OwnHostName[256];

HeaderPair* NewHeaderPair(const char* name, const char* value);
void FreeHeaderPair(void* pair);
// A Collection of HeaderPairs (capacity 16, grow step 16) that frees them.
Collection* NewHeaderList();
int FindHeaderPair(const char* name, Collection* headers);

MailAddressRec* NewMailAddress(const char* user, const char* domain, uint16_t flags,
                               uint16_t kind, const char* text);
void FreeMailAddress(void* record);
// A Collection of MailAddressRecs (capacity 16, grow step 16) that frees them.
Collection* NewAddressList();
int HeaderKind(int index);

void ParseAddressHeader(const char* name, Collection* headers, Collection** list,
                        int requireDomain, uint16_t kind, MailAddressRec** single,
                        int singleMode, int blankSeparates);
void CollectRecipients(Collection* headers, Collection** list, MailAddressRec** single,
                       int requireDomain, int blankSeparates);
// out must hold 256 bytes (a user part has at most 255 characters).
char* FirstToAddress(char* out, const char* toText);

// Appends a character when the text with it and its terminator still fits in
// size bytes.
char* AppendChar(char* text, char character, int size);
// UUCP-style local parts ("host!user"): see the module's source.
void SplitBangPath(char* user, char* domain);
// Removes a trailing "," or ";" and surrounding blanks and tabs, in place.
char* CleanAddressText(char* text);
