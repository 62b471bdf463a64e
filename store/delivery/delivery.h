// Delivery of incoming consignments: split groups made whole, each received
// consignment delivered by its cover record (into a mailbox of this office,
// forwarded to another office through "vystupni\", or set aside in the
// unsorted mail "nezaraz\"), the pass over an input folder that a session or
// relay left behind, and the hand-out of a mailbox's contents to a remote
// requester.
//
// Names from outside: every participant id and office name taken from a
// received cover record, address file, part list or office record passes
// ParticipantNamesSafe / plat::IsSafeName before it becomes a folder or file
// name; a consignment that fails the check is left where it lies.
//
// Claims: a consignment of an input folder is delivered only while its cover
// record is locked (whole file, non-blocking) and only when the cover is
// still there after the lock was taken, so two passes over one folder never
// deliver one consignment twice.  Files written into a mailbox, "nezaraz\"
// or "vystupni\" get their final names only after every file of the
// consignment was copied: the cover record is written last under a
// temporary name and renamed into place.
//
// The gateway thread only: the calls switch PostOfficeCfg, the home folder,
// the gateway folder field and the cipher key sets for their duration.
#pragma once

#include <cstdint>

#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/packages/package_list.h"
#include "store/util/engine_services.h"

// --- services of the gateway -----------------------------------------------
//
// What the delivery needs from the gateway engine (connection records, the
// forwarding stamp, the status record, the mailbox service of remote
// clients) comes through this table; the gateway installs its functions at
// start.  Every entry has a safe default ("nothing there"), so the store and
// its tests work without a gateway.
// Forwarding of covers, faxes from consignments, connection information of
// offices reached through others and the status record are the engine's
// services (store/util/engine_services.h); what only delivery needs is here.
struct DeliveryServices {
    // Kind (u16) and transit office (short string, 9 bytes) of the
    // connection record "<office in lower case>.gou" of the gateway folder in
    // GateDirField().  1 read, 0 no record.  Default: 0.
    int (*ReadConnectionKind)(const char* office, uint16_t* kind, uint8_t* transit);
    // Asks for a housekeeping pass at the next gateway start.  Default: nothing.
    void (*RequestHousekeeping)();
    // password (a short string, 49 bytes) := the remote client's password
    // carried in the cover record.  Default: the empty password.
    void (*ReadCarriedPassword)(const CoverRecord* cover, uint8_t* password);
    // The remote mailbox service: fills list with what to hand out for the
    // request; userId (9 bytes) the served user's id text, requestNumber its
    // number.  0 done.  Default: 0 with nothing listed.
    int (*ProcessMailboxRequest)(PostOfficeConfig* office, SeznamSoub* list, CoverRecord request,
                                 const char* coverPath, int noTarget, char* userId, uint32_t* requestNumber,
                                 const uint8_t* keyBase, int fromOwn, int32_t* state);
    // The contents list of a mailbox (folder) written to WorkFolder + name.
    // 255 error.  Default: 255.
    int (*WriteContentsList)(const char* mailboxFolder, const char* name, const char* userId);
    // The pick-up log of the mailbox service.  Default: nothing.
    void (*RecordPickup)(const CoverRecord* request, const char* path, uint32_t user, uint32_t requestNumber,
                         uint8_t cipherMode);
    // The session's top file time.  Default: nothing.
    void (*SetTopFileTime)(uint32_t time);
    // Broadcast / installation-type 0 message to a user.  Default: the
    // server layer's BroadcastToAddressee.
    void (*Broadcast)(const uint8_t* userId, const char* text);
};

DeliveryServices& DeliveryServiceTable();
const DeliveryServices& DefaultDeliveryServices();
void ResetDeliveryServices();
// Registers DejPostuKamPatri as the input-folder delivery of the
// housekeeping (store/outgoing).
void RegisterInputFolderDelivery();

// --- mailbox configuration ("mzeq.lek") -----------------------------------

constexpr uint16_t kLekDefaultFlags = 0x0026;
constexpr uint16_t kLekServiceFlags = 0x001F;
enum : uint16_t {
    LEK_ACCEPTS = 0x0002,
    LEK_PASSWORD = 0x0004,
    LEK_REMOTE_REFUSED = 0x0020,
};
// The flag word (offset 46) of folder + "mzeq.lek": the defaults when the
// file is missing, not 306 bytes long or unreadable.
uint16_t MailboxConfigFlags(const char* folder);
// The same from the bytes of such a file.
uint16_t LekFlagsFromBytes(const uint8_t* data, uint32_t size);

// --- split groups and completeness -----------------------------------------

// Part list "<number>.spl": 8-byte records of hexadecimal digits.  Decodes
// the records of data (a trailing piece is ignored) into numbers (lower
// case, 9 bytes each with the terminator); returns the count, or -1 when a
// record is not 8 hexadecimal digits.  At most max records are stored.
int ParsePartList(const uint8_t* data, uint32_t size, char (*numbers)[9], int max);

uint8_t TestIncomingPackages(const char* root, const char* folderName, const uint8_t* readKeyBase,
                             const uint8_t* writeKeyBase, CoverRecord* cover, SeznamSoub* deliveryList);
int WriteSplitPart(const char* name, const char* sourceFolder, const char* targetFolder, const uint8_t* keyBase);
char* FillNewCoverIds(char* numberText, CoverRecord* cover);
// 1 complete, 0 not.  An attachment count beyond the codes that exist
// (or beyond the attachment list's records) counts as incomplete.
int IsConsignmentComplete(const char* folder, const CoverRecord* cover, const char* number);

// --- delivery of one consignment ---------------------------------------------

int32_t DejPostuKamPatriPodleZasu(PostOfficeConfig* officeA, PostOfficeConfig* officeB, const char* coverPath,
                                  const char* homeFolder, uint8_t* readKeyBase, const char* peerOffice,
                                  CoverRecord* cover, const CoverRecord* replyTo, uint32_t number);

// --- input folder pass ------------------------------------------------------

void DejPostuKamPatri(const char* root, const char* folderName, const char* peerOffice, uint16_t version);
void DeliverInputConsignment(CoverRecord* cover, const char* root, const char* folderName, const char* peerOffice,
                             const char* coverName, uint32_t number);
int MoveNonEmptyFile(const char* source, const char* target);
int FindFirstByExt(const char* ext, const char* root, const char* folderName, struct FindRecord* find);

// --- mailbox contents ------------------------------------------------------

int32_t DejSchrankuKamPatriPodleZasu(PostOfficeConfig* officeA, PostOfficeConfig* officeB, const char* coverPath,
                                     const char* homeFolder, uint8_t* keyBase, CoverRecord* request,
                                     const char* targetFolder);
int ConfirmReceipt(CoverRecord* cover, const char* folder, const char* userId);
uint8_t CopyFileBlocks(const char* source, const char* target);
void StampFileTime(const char* path, const CoverRecord* cover);
