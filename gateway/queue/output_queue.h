// The output queue: whom the gateway calls and when.
//
// Consignments waiting in the output folder AdresarSGate + "vystupni\" are
// grouped by destination (a remote post office over the link protocol 'V',
// a fax number 'F', a ZMODEM number 'Z', an SMS destination 'Q'; 'M' is
// counted but never called).  ReadOutputQueue rebuilds the counts of every
// destination from the cover records and writes the queue list file;
// ChooseNextCall picks the destination that is due and ranks first, loads
// its packages (NactiSeznamPodleCisla) and trims them to its transfer limit
// (UpravSeznam).
//
// Queue list file: WorkFolder + the list name, plain binary, one record per
// examined consignment, back to back: u32 consignment number, u8 Callable,
// the addressee's post-office name NUL-terminated, the destination name
// NUL-terminated.  Two gateways of one post office (two lines) each use
// their own list name and work folder (QueueListName, SetLineWorkFolderName),
// so neither overwrites the other's list nor deletes its work files.
//
// Connection kinds as the queue acts on them (ConnectionSummary::Kind; the
// low byte is kept in QueueDestination::ConnectionKind): 0 telephone, 1 X.25,
// 2 served by the relay pass, 3 relay of type 2, 4 forwarding to another
// office (the summary's first number field names it), 5 telephone or X.25
// as the line allows, 6 TCP/IP.  A forwarding chain that comes back to an
// office already visited is cut: its consignments stay queued.
//
// Times are packed DOS dates and times from the injectable clock
// (platform/clock.h).  The gateway thread only.  The queue never waits for
// a lock: cover records are read without one, and every lock it takes
// (setting a consignment aside) is tried once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gateway/conninfo/conn_info.h"
#include "gateway/queue/dial_lookup.h"   // SpravneCislo, DialScriptPath
#include "store/consign/consignment.h"
#include "store/packages/package_list.h"
#include "store/util/collection.h"

constexpr size_t kDestinationNameSize = 64;   // at most 63 characters

struct QueueDestination {
    char* Name;              // heap copy: post-office name, or a normalised number
    uint8_t Class;           // 0 low only, 1 normal, 2 high; | 0x04 chosen by the user
    char Type;               // 'V', 'F', 'Z', 'Q', 'M'
    uint32_t NextCall;       // not to be called before
    uint32_t OldestNormal;   // earliest not-before of the normal packages; kNeverTime at creation
    uint32_t OldestLow;
    uint16_t NormalCount;
    uint16_t LowCount;
    uint16_t HighCount;
    uint16_t Calls;
    uint8_t DialIndex;
    int16_t MinPocet;
    int16_t WaitNormal;      // minutes
    int16_t WaitLow;         // minutes
    uint8_t ConnectionKind;
};

struct OutputQueue {
    Collection* Destinations;   // of QueueDestination*
    int32_t Current;            // index chosen by the last ChooseNextCall
};

enum : uint8_t {
    DEST_CLASS_LOW = 0,
    DEST_CLASS_NORMAL = 1,
    DEST_CLASS_HIGH = 2,
    DEST_CLASS_CHOSEN = 0x04,
};

// Connection kinds as the queue acts on them.
enum : uint8_t {
    QUEUE_KIND_TELEPHONE = 0,
    QUEUE_KIND_X25 = 1,
    QUEUE_KIND_RELAY_PASS = 2,
    QUEUE_KIND_RELAY2 = 3,
    QUEUE_KIND_FORWARD = 4,
    QUEUE_KIND_PHONE_OR_X25 = 5,
    QUEUE_KIND_TCPIP = 6,
};

// ChooseNextCall results besides the type letters 'V', 'F', 'Z', 'Q', '8',
// '2' and 'X'.
constexpr uint8_t kCallNothingNow = 0xFE;   // postponed, set aside or removed
constexpr uint8_t kCallNothingDue = 0xFF;

// The gateway's queue (created at start-up, destroyed at shutdown).
extern OutputQueue* GatewayQueue;
// Non-zero while the main loop serves a request (SpeedUp, SpeedUpEx,
// ForceReread) in this pass: every destination counts as due.
extern std::atomic<int> ActiveRequest;

OutputQueue* CreateOutputQueue(OutputQueue** p);
OutputQueue* NewOutputQueue(int32_t capacity, int32_t step);
void DestroyOutputQueue(OutputQueue** p);
void FreeQueueDestination(void* d);
QueueDestination* NewQueueDestination(const char* name, char type);
// The destination NewQueueDestination made last (null before the first).
QueueDestination* LastCreatedDestination();

int ReadOutputQueue(OutputQueue* queue, const char* listName);
int CountIntoDestination(OutputQueue* queue, const char* name, uint16_t* queued, const CoverRecord* cover,
                         char type);
int MayQueueConsignment(const CoverRecord* cover);
// 1 with a heap summary (free()), or 0: error 1 unknown office, 2 outside
// the send window.
int GetDestinationSummary(const char* name, ConnectionSummary** summary, int* error);
void FillServiceSummary(ConnectionSummary* summary, char type);
int Validateproprenos(QueueDestination* d, int32_t* waitMinutes);
int DejZpravuSNejmensim(OutputQueue* queue, int32_t* index, char* type);
// name: at least kDestinationNameSize bytes.  A type letter, '8', '2' or 'X'
// hands list and summary to the caller; 0xFE and 0xFF leave both null.
uint8_t ChooseNextCall(OutputQueue* queue, SeznamSoub** list, char* name, ConnectionSummary** summary);
void ShelveDestination(OutputQueue* queue, SeznamSoub** list, ConnectionSummary** summary);
void MarkSpeedUpDestination(OutputQueue* queue, const char* name, char type);
int PickDestinationToDrop(OutputQueue* queue, int32_t* index);
int CompareU32(uint32_t a, uint32_t b);
// Removes (and frees) the destination at index; Current is left alone.
void RemoveDestination(OutputQueue* queue, int32_t index);

// --- destination package lists ---------------------------------------------

// Loads the packages of a destination from the queue list file.
// 0 at least one package added (also: list file unusable), 1 matching
// records but none added, 2 no list file, 0xFF no matching record.
uint8_t NactiSeznamPodleCisla(const char* listName, SeznamSoub* list, const char* destination, int relay,
                              int reportsAllowed, int onlyCallable, int matchOffice, char type,
                              uint32_t* postponeUntil);
// 1 the list fits or was trimmed; 0 the first package alone exceeds limit
// (set aside unless on line, removed, and the queue's current destination
// removed).  limit 0 or negative: no limit.
int UpravSeznam(OutputQueue* queue, SeznamSoub* list, int32_t limit);
// Minutes a destination waits when one of its packages is on its way over
// another line: the seconds between two calls (Activation, rounded up to
// whole minutes) and Postpone.
uint16_t OnLinePostponeMinutes();

// --- names of the line --------------------------------------------------------

// The queue list file name of this line: the variant stem ("gzeqrm.") and,
// for a line number above 0, the line number as its extension ("gzeqrm.2").
void QueueListName(char* out, size_t size);
// WorkFolderName for a line: "gzeqrm.~~~\" for line 0, "gzeqrm.~~<n>\"
// for line n.  1 set, 0 refused.
int SetLineWorkFolderName(int lineNumber);
