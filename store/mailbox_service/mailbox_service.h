// The remote mailbox service: a remote client (a user away from the office,
// or a relay office acting for one) empties, inspects and manages a mailbox
// of this office by sending a request consignment addressed to it.  The
// delivery of mailbox contents recognises the request and calls
// ProcessMailboxRequest, which checks it, carries out its commands by
// filling the caller's hand-out list and, when asked or when it refuses,
// writes an answer consignment into WorkFolder.  The caller hands out,
// deletes and logs what the list names.  File layouts: mailbox_files.h.
//
// Hand-out list entries (PackageEntry::Flags):
//   0x0001 hand out   0x0002 delete afterwards   0x0004 contents list first
//   0x0008 made here  0x0010 do not hand out (only the deletion applies)
//
// What comes from outside is checked before it names a file:
//   - the served mailbox id (the request's addressee id) must be a plain
//     name (plat::IsSafeName), else the mailbox "does not exist";
//   - a name of the client's file list must be a plain name and of a kind
//     the service hands out (the address-cache names, ".sef", ".sez",
//     ".sev", ".sel", ".smm", ".se4", ".sem", ".sei"); the configuration,
//     user and account files, password files and password blobs are never
//     listed, whatever their case.  A refused name is logged and skipped;
//   - forwarding chains of ".gou" records are followed at most
//     kForwardingHops times and never through an office twice;
//   - a damaged request letter is refused with its answer, never served in
//     part beyond what the commands read before the damage allowed.
//
// The gateway thread only: the call switches the cipher key sets and modes
// (left as the last operation set them) and, for a moment, the gateway
// folder field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/mailbox_service/mailbox_files.h"
#include "store/packages/package_list.h"

// Mailbox configuration flag word ("mzeq.lek" offset 46).
enum : uint16_t {
    MBX_SERVE = 0x0001,
    MBX_PASSWORD = 0x0004,
    MBX_PASSWORD_CHANGE = 0x0008,
    MBX_DELETE = 0x0010,
    MBX_REMOTE_REFUSED = 0x0020,
};
constexpr uint16_t kServiceMailboxFlags = 0x001F;
constexpr uint16_t kDefaultMailboxFlags = 0x0026;   // the defaults of a missing "mzeq.lek"

// Hand-out entry flags.
enum : uint16_t {
    HAND_OUT = 0x0001,
    HAND_OUT_DELETE = 0x0002,
    HAND_OUT_CONTENTS_LIST = 0x0004,
    HAND_OUT_CONSIGNMENT = 0x0008,
    HAND_OUT_NOT = 0x0010,
};

constexpr int kForwardingHops = 16;
constexpr size_t kAnswerTextMax = 255;

// What the service needs from the gateway engine and the client library.
// The gateway installs its functions at start (SetMailboxServiceCalls);
// every entry has a default that works without a gateway.
struct MailboxServiceCalls {
    // The flag word of folder + "mzeq.lek" (folder ends in a backslash).
    // Default: read here from the plain 306-byte record; the defaults
    // (0x0026) when the file is missing or short.
    uint16_t (*MailboxFlags)(const char* folder);
    // The description of an office: the short string at offset 15 of its
    // ".gin" record (61 bytes).  1 read, 0 no record.  Default: 0.
    int (*ReadOfficeDescription)(const char* office, uint8_t* description);
    // Connection kind (offset 76) and forwarding office (offset 1416, a
    // short string of 9 bytes) of an office's ".gou" record in the gateway
    // folder GateDirField().  1 read, 0 no record.  Default: 0.
    int (*ReadConnectionKind)(const char* office, uint16_t* kind, uint8_t* transit);
    // The user's flag of the office's ".gus" list; non-zero: allowed.
    // Default: 0 (nobody is allowed without the gateway's lists).
    int (*GetGusUserFlag)(const char* office, const char* userId);
    // The client library's password calls (short strings); non-zero: done.
    // Default: the linked platform/kalvex32 functions.
    uint8_t (*VerifyPassword)(const uint8_t* objectName, const uint8_t* password);
    uint8_t (*ChangePassword)(const uint8_t* objectName, const uint8_t* oldPassword, const uint8_t* newPassword);
};

const MailboxServiceCalls& DefaultMailboxServiceCalls();
// Installs calls (the table is copied; a null entry keeps its default);
// nullptr goes back to the defaults.
void SetMailboxServiceCalls(const MailboxServiceCalls* calls);
const MailboxServiceCalls& CurrentMailboxServiceCalls();

// The default flag reader of MailboxServiceCalls.
uint16_t ReadMailboxFlagsFile(const char* folder);

// Carries out the request whose 430-byte cover record is request (a copy)
// and whose cover record file is requestPath; fills list.  userIdOut (9
// bytes) receives the request's addressee id as stored, requestNumberOut its
// number.  keyBase: the key base of the request's files (empty short string
// or null: officeA's key).  fromOwn: 1 when the requester belongs to officeA.
// Always 0.
uint8_t ProcessMailboxRequest(PostOfficeConfig* officeA, SeznamSoub* list, CoverRecord request,
                              const char* requestPath, int noTarget, char* userIdOut, uint32_t* requestNumberOut,
                              const uint8_t* keyBase, int fromOwn);

// Lists one mailbox consignment (base: its path without extension); kind
// bit 0x0001 hand out, 0x0002 delete.  1.
int AddHandOutConsignment(SeznamSoub* list, const CoverRecord* request, const CoverRecord* cover, const char* base,
                          uint16_t kind, uint16_t flags, int noTarget, const char* userId);

// cover's addressee := participant; cover byte 311 := 0.
void SetCoverAddressee(ParticipantRecord participant, CoverRecord* cover);

// Whether a name of a client's file list may be served at all (a plain name
// of a kind the service hands out); name is lower case.
bool ServiceFileNameAllowed(const char* name);
