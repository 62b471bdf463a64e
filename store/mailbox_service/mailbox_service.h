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

// The mailbox configuration, the connection records and the ".gus" lists
// come from the gateway engine (store/util/engine_services.h).  The client
// library's password calls come through this table, so that a test can
// stand a server in their place.
struct MailboxPasswordCalls {
    // Short strings; non-zero: done.  Default: the linked platform/kalvex32
    // functions.
    uint8_t (*VerifyPassword)(const uint8_t* objectName, const uint8_t* password);
    uint8_t (*ChangePassword)(const uint8_t* objectName, const uint8_t* oldPassword, const uint8_t* newPassword);
};
// Installs calls (a null entry keeps its default); nullptr: the defaults.
void SetMailboxPasswordCalls(const MailboxPasswordCalls* calls);

// The flag word of the mailbox folder's "mzeq.lek" (folder ends in a
// backslash), through the engine's GetLokalEMKonfig with SupportPath set to
// the folder for the call; the defaults (0x0026) when that gives nothing.
uint16_t ReadMailboxFlags(const char* folder);

// Hands the delivery of mailbox contents (store/delivery) this service, its
// contents list, its pick-up log and the carried password.
void RegisterMailboxService();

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
