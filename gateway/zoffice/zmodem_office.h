// ZMODEM into and out of the post office.
//
// Reception: a caller's terminal program uploads a batch; every file of it
// becomes an attachment of one consignment from the sender "ZMODEM" in the
// owner's mailbox "00000001\".  Files are written into the gateway's
// temporary folder "vstupni\ne_mail\" under their offered names (a broken
// upload is resumed from there), each completed file gets its attachment
// record and is renamed to <number>.<code> in that folder; only a batch that
// ended well moves its files into the mailbox, the cover record last, so the
// consignment appears there whole or not at all.
//
// Sending: the consignments of a package list go to a ZMODEM terminal as one
// plain batch (the letter under its own name, each attachment under the
// name, time and size of its attachment record; service files are not sent)
// and are booked sent or not sent afterwards.
//
// Gateway thread only; one batch at a time.
#pragma once

#include <cstdint>

#include "gateway/zmodem/zmodem.h"
#include "store/consign/consignment.h"

struct PortRecord;
struct SeznamSoub;

// The cover record of the batch in progress (none outside a batch).
extern CoverRecord* ZmodemCover;

// Receives one upload batch on the line (after the main loop saw the ZMODEM
// start).  Result: the engine's result (files done, or a negative status).
int ReceiveZmodemBatch(PortRecord* line);

// Sends the consignments of list to the ZMODEM terminal destination on the
// line and books them.  1 when the batch sent at least one file, else 0.
int SendZmodemConsignments(PortRecord* line, SeznamSoub* list, const char* destination);

// The hooks of the two batches.
XferFile* ZmodemReceiveOpen(XferSession* session, char* name, const char* mode);
// Completes a received file: time, attachment record, its name in the
// consignment (the close hook of a reception).
void ZmodemReceiveClose(XferSession* session);
XferFile* ZmodemSendOpen(XferSession* session, char* name, const char* mode);
void ZmodemLogHook(const char* text);
void ZmodemProgressHook(XferSession* session);

// A CommPort over a line record, for the engine: the record's buffered input
// first, then its serial driver or its socket.  A serial line with nothing
// buffered is handed over as its own driver.  Release with ReleaseLinePort.
CommPort* LinePortFor(PortRecord* line);
void ReleaseLinePort(PortRecord* line, CommPort* port);

// Waits after a batch: the 6-second DTR drop of the hang-up and the pause
// before it (tests shorten them).  Seconds and milliseconds.
void SetZmodemLineWaits(uint32_t hangUpSeconds, uint32_t settleMs);
