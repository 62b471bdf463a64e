// A received fax filed as a consignment of the owner's mailbox
// ("<office>00000001\"): a cover record naming the calling station as its
// sender (post office "FAX", kind 'F') and the fax file as its letter.
#pragma once

#include <cstdint>

#include "store/consign/consignment.h"

// The mailbox of received faxes (PostovniAdresar + "00000001\").
constexpr char kFaxMailboxId[] = "00000001";

// Fills the sender of a received fax: name and telephone := the station
// identifier (control characters and trailing blanks dropped, cut to the
// fields), post office "FAX", kind 'F', no id.
void SetFaxSender(ParticipantRecord* sender, const char* stationId);

// Files the plain fax file tempFile as consignment cover->Number of the
// mailbox: the letter "<number>.dop" enciphered in the post office's file
// cipher mode, then the cover "<number>.zas".  The cover is written under a
// temporary name and renamed last, so that a reader of the mailbox sees the
// consignment only once it is whole.  1 filed; 0 not (nothing of it is left
// in the mailbox).  The cipher layer's state is restored afterwards.
int FileReceivedFax(const char* tempFile, CoverRecord* cover, const char* stationId, int32_t seconds);
