// Outgoing consignment bookkeeping: what happens to a consignment of the
// output folder "vystupni\" around a transfer, kept in its own files.
//
//   queued     in "vystupni\", flag 0x2000 clear
//   on line    flag 0x2000 set and the line byte holding the gateway's line
//              (MarkPackagesOnLine), until the transfer is booked
//   sent       archive send mark; files deleted, or the cover record and
//              address file moved to "prackom\" when PrackomCleanup is set
//   failed     back to queued with attempts + 1 and changed = now
//   set aside  every PutOff-th failed attempt, or at once for a reason given
//              by the output queue: moved to "vystupni\odstaven\" and a
//              notice written into the sender's mailbox
//   confirmed  ".pot" in the owner mailbox and the "prackom\" copy get flag
//              0x0008 and the delivery time (ApplyDeliveryReport)
//
// Housekeeping (Uklizecka) delivers what lies in "vstupni\" and deletes old
// consignments there and in "prackom\".
//
// The in-place cover update that sets and clears flag bits under a lock of
// the whole file (NastavBit) and the line settings (PutOff, Cleanup,
// PrackomCleanup, the line number) belong to the gateway, and so does the
// delivery of an input folder: the gateway registers them here (Set...
// below).  Without a registered cover writer no cover is updated in place
// (those steps fail as a refused lock does); without settings PutOff is 0
// (never set aside), Cleanup and PrackomCleanup 0 and the line 0; without an
// input delivery Uklizecka only deletes old consignments.
//
// Reasons and notice texts passed in are Windows-1250 (they go into notices
// and log lines).  The gateway thread only; other processes (the mail
// client, other gateways) work on the same files, hence the locks.
#pragma once

#include <cstdint>

#include "store/consign/consignment.h"
#include "store/packages/package_list.h"

struct OutgoingSettings {
    uint16_t PutOff = 0;          // failed attempts before a consignment is set aside; 0 never
    uint8_t Cleanup = 0;          // days an incoming consignment is kept
    uint8_t PrackomCleanup = 0;   // non-zero: sent consignments kept in "prackom\" that many days
    uint8_t LineNumber = 0;       // the line this gateway marks covers with
};

// NastavBit's shape: 1 when the 430-byte record was written whole.
using CoverBitsWriter = int (*)(CoverRecord* cover, const char* path, uint16_t bits, int set, int32_t keyNumber,
                                int read, int keepDate, const uint8_t* keyBase);
using OutgoingSettingsSource = void (*)(OutgoingSettings* out);
// Delivers what lies in folder + entry as coming from office.
using InputFolderDelivery = void (*)(const char* folder, const char* entry, const char* office, int protocol);

void SetCoverBitsWriter(CoverBitsWriter writer);
void SetOutgoingSettingsSource(OutgoingSettingsSource source);
void SetInputFolderDelivery(InputFolderDelivery delivery);
CoverBitsWriter GetCoverBitsWriter();
OutgoingSettings CurrentOutgoingSettings();

// Reasons given by the callers (Windows-1250).
extern const char* const kReasonTooManyAttempts;   // "(Zásilka překročila maximální počet pokusů o vyslání.)"

// Marks every cover record of the list (packages without flag 0x10) as on
// line.  A package whose cover is gone or already on line at another line is
// taken out of the list: another gateway is sending it.
void MarkPackagesOnLine(SeznamSoub* list);
// Books each package of the list after a transfer: Sent non-zero = sent,
// else a failed attempt.  number: the number or address used (empty: the
// addressee's telephone field stays), at most 20 characters stored.
void MarkPackageSent(SeznamSoub* list, const char* number);
void ShelvePackage(const char* path, const char* reason, const CoverRecord* cover);
void ShelvePackages(SeznamSoub* list, const char* reason);
// 1 moved, 0 not (the target holds nothing of it then).  Folders end in a
// backslash; fileName has no folder.
int MoveConsignment(const char* fromFolder, const char* fileName, const char* toFolder, int deleteSource, int lock,
                    const CoverRecord* cover);
// counter += add, changed = now, written whole in place of the old record.
// 1 written whole, 0 not (the old record stays).
int RewriteCoverRecord(const char* path, CoverRecord* cover, uint16_t add);
void ApplyDeliveryReport(CoverRecord* report);
// folder without a trailing backslash.  Deletes the consignments whose files
// were last changed days or more calendar days ago (days 0: nothing).
void PurgeOldConsignments(const char* folder, uint16_t days, int removeEmpty);
void Uklizecka();
