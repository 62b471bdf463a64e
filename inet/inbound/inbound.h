// Inbound processing: every received message pair of the Internet incoming
// folder (a command file "*.x" and its data file) becomes consignments in
// the mailboxes of its recipients, in the unsorted mail or in the output
// queue for another post office; parts of split messages wait in their
// split folders until they can be joined; a message with a broken header is
// set aside into "odlozeno"; delivery receipts and non-delivery notices are
// left for the outside transport.
//
// A pair is removed only when what it holds is stored: when a recipient's
// consignment cannot be written (and the unsorted mail cannot take it
// either), or the set-aside copies cannot be made, the pair stays for the
// next scan.  Needs PostOfficeCfg, the home folder and a started Internet
// gateway session; one thread at a time.
#pragma once

#include "store/rfc822/mail_address.h"
#include "store/util/collection.h"

enum : int {
    INCOMING_PROCESSED = 0,
    INCOMING_SET_ASIDE = 1,
    INCOMING_NOT_OPENED = -1,
    INCOMING_NOT_STORED = -2,   // a copy could not be stored: the pair stays
    INCOMING_SPLIT_PART = -3,
};

// What became of one command file of the scan.
enum class PairOutcome {
    Skipped,     // unreadable or without a data-file name: left as it is
    Renamed,     // no recipient information or no data file: renamed "<name>xx"
    Processed,   // delivered, answered or set aside: both files gone
    Filed,       // a split part moved into its split folder
    Left,        // could not be processed now: both files stay
};

void ProcessInternetIN();
int ProcessIncomingMessage(const char* commandPath, const char* dataPath, Collection* recipients,
                           const MailAddressRec* sender, const char* mailbox, const char* user, int* restart);
// One command file of folder (ending in a backslash): steps of the scan for
// it.  restart is set when a split message was joined into a new pair.
PairOutcome ProcessCommandFile(const char* folder, const char* name, int* restart);
// The scan's set-up (own host name for bang paths, remembered look-ups) for
// callers that process pairs one at a time; restored when it goes.
class InboundPass {
public:
    InboundPass();
    ~InboundPass();
    InboundPass(const InboundPass&) = delete;
    InboundPass& operator=(const InboundPass&) = delete;
private:
    char savedHost_[256];
};

// The two files of a processed pair are removed; while a receive keeps
// spares (full paths, neither matching "*.x" nor "*.d"), each is renamed to
// its spare name instead when that is free, so that the receiver's next pair
// takes the files over (thousands of small files made and removed one after
// the other are slow to make on some file systems).  Null: remove.
void SetPairSpares(const char* dataSpare, const char* commandSpare);
// Renames the spare (when there is one) to path; true when done.
bool TakePairSpare(bool command, const char* path);

// The once-per-load check of the split folders is due again (tests).
void ResetInboundLoadState();
