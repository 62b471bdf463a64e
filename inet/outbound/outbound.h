// Outbound conversion: a consignment queued for direct Internet delivery
// becomes one Internet message "<base>dat" beside its other files, enciphered
// like them.  The envelope and the address fields come from the address file
// (type-3 records), the letter is plain text without diacritics or a
// quoted-printable MIME part, the attachments base64 MIME parts (or uuencoded
// blocks in a plain message).  VANZEQ post offices charge the message in the
// accounting log.
//
// Every header value made from a stored text (addresses, subject, file names)
// is cleaned of line breaks and other control characters first, so that no
// stored text can add a header line of its own.
//
// base is the consignment's folder, its 8 hexadecimal digits and a dot.
// Needs PostOfficeCfg and a started Internet gateway session.
#pragma once

#include <cstdint>

#include "inet/mail/mail_stream.h"
#include "store/consign/consignment.h"
#include "store/util/collection.h"

#pragma pack(push, 1)
// "<base>mim", written by the mail client.
struct ConsignmentOptions {
    uint8_t MimeFlag;
    uint16_t SizeKb;
    uint16_t CodePage;   // of the text, for the quoted-printable encoder
};
#pragma pack(pop)
static_assert(sizeof(ConsignmentOptions) == 5);

enum : int {
    CONVERT_OK = 0,
    CONVERT_NOT_CONFIGURED = 1,
    CONVERT_NO_ADDRESS_FILE = 3,
    CONVERT_NO_SENDER = 4,
    CONVERT_NO_TO = 5,
    CONVERT_NOT_CREATED = 6,
    CONVERT_PART_MISSING = 7,
};

enum : int {
    ENVELOPE_OK = 0,
    ENVELOPE_NO_FILE = 1,
    ENVELOPE_NO_SENDER = 2,
    ENVELOPE_NO_TO = 3,
};

// Address-file flag word bits.
enum : uint16_t {
    ADR_SENDER = 0x0001,
    ADR_IGNORE = 0x0002,
    ADR_CC = 0x0004,
};

int ConvertConsignmentToMime(const char* base, CoverRecord* cover);
// recipients: a new Collection of heap texts ("user@domain"); sender: a heap
// text.  Both the caller's to free (also after a failure).
int PrepareEnvelope(HeaderList* headers, Collection** recipients, char** sender, const char* base,
                    const CoverRecord* cover);
// out holds 256 bytes; id is a short string.
char* UserInternetAddress(char* out, const uint8_t* id);
// A stored text made fit for a header value: every control character
// (CR and LF included) becomes a blank.
char* CleanHeaderValue(char* text);
