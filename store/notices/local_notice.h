// Local notices: generated consignments from "GZEQ" put into a mailbox of
// this post office (a cover record and a short letter), telling a sender,
// the owner or the administrators what happened to a consignment; copies of
// files into mailboxes through the enciphered file layer; and the users to
// notify from the rights table of "mzeq.emi".
//
// A notice is built as "<number>.zas" and "<number>.dop" in WorkFolder and
// copied into the addressee's mailbox; the temporary files are always
// deleted before the call returns.  The letter is written in the mail code
// page (Latin-2): the Windows-1250 texts (fixed words, title, text lines)
// are converted, texts taken from stored records are Latin-2 already and go
// in as they are.
//
// Every call here switches PostOfficeCfg and the cipher key sets and mode
// bytes for its duration and restores them (CopyToMailbox, which works on
// the caller's settings, excepted).
#pragma once

#include <cstdint>

#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/util/collection.h"

constexpr const char* kNoticeSenderName = "GZEQ";
constexpr const char* kOwnerMailboxName = "SUPERVISOR";
constexpr const char* kAdminName = "ADMIN";

// Writes one notice about cover.  title and lines (a Collection of texts,
// null entries taken as empty lines) are Windows-1250; timeOnly chooses the
// short form; user, when not 0, addresses the notice to that user as
// "ADMIN".  1 when the letter and the cover record were both delivered into
// a mailbox (the addressee's, or the owner's when the addressee's could not
// take the letter); 0 when nothing was delivered: no mailbox folder (or an
// addressee id that cannot name one), the temporary files could not be made
// or written, or no mailbox took the notice.  A notice that is not complete
// is deleted from the mailbox again.
int WriteLocalNotice(PostOfficeConfig* config, const CoverRecord* cover, const char* title, Collection* lines,
                     int timeOnly, uint32_t user);
// The notice with the two text lines (an empty line written as one blank).
// The result of WriteLocalNotice; 0 without memory.
int SendLocalNotice(PostOfficeConfig* config, const CoverRecord* cover, const char* line1, const char* title,
                    const char* line2, int timeOnly, uint32_t user);
// One notice to the owner and to every user whose rights have both 0x0001
// and 0x4000.  Nothing happens when the cover's sender id reads as 0 and
// timeOnly is 0, or when "mzeq.emi" cannot be read.
void BroadcastNotice(PostOfficeConfig* config, const CoverRecord* cover, const char* title, Collection* lines,
                     int timeOnly);
// 1, or 0 without memory.
int SendLocalNoticeToAll(PostOfficeConfig* config, const CoverRecord* cover, const char* line1, const char* title,
                         const char* line2, int timeOnly);

// Copies source to target through the cipher layer; the copy gets the
// source's file time.  keepModes 0 sets both mode bytes to 255 (a byte for
// byte copy; they are left so); otherwise the copy deciphers with key set 0
// and CipherReadMode and enciphers with key set 1 and CipherWriteMode.  A
// source whose path contains ".lck" (any case) is skipped: 0, nothing copied.
// A target that names the source itself is refused with 2, the file left as
// it is.  Otherwise the result of CopyCipherFile (0 copied).  source2 and
// target2 are not used.
int CopyToMailbox(const char* source, const char* target, const char* source2, const char* target2, int keepModes);

// users: a malloc'ed array (free it with free()) of the owner (1) followed
// by the number of every entry of the rights table of the home folder's
// "mzeq.emi" whose rights have both 0x0001 and 0x4000.  1, or 0 when the
// file cannot be read (or memory runs out).
int LoadRightsTable(uint32_t** users, int* count);
