// A session with a remote post office over an established connection: the
// link greeting, the identification of both offices, the exchange of their
// descriptions with the access checks, the session key, the exchange of
// consignments in both directions, and the bookkeeping after the hang-up.
//
// Two roles, fixed when the session is made: the answering end (role 0,
// AnswerSession, started by the main loop when an ENQ arrives) and the
// calling end (role 1, CallSession, started after the dial script has
// connected to a destination of the output queue).  In every step after
// the greeting the calling end speaks first.
//
// The line is ActivePort (gateway/line); its type and flags come from
// FaxGlobPtr.  The gateway thread only; one session per process at a time
// (CurrentSession), since the link's cipher state is process-wide.
//
// Names from the peer: the office name of the peer's identification becomes
// file names (".gin", ".gou", ".hen"...) and the peer's input folder, so it
// is checked (IsSafeOfficeName) as soon as it arrives; an unsafe name is
// refused with a '1' packet before anything is made of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gateway/conninfo/conn_info.h"
#include "gateway/link/link_protocol.h"
#include "gateway/session/session_records.h"
#include "store/packages/package_list.h"

// errorFlags of a session.
enum : uint16_t {
    SESSION_WRONG_OFFICE = 0x0001,      // the calling end reached an office of another name
    SESSION_CALLER_PASSWORD = 0x0002,   // the answering end refused the caller's response
    SESSION_PEER_PASSWORD = 0x0004,     // the calling end refused the answering end's response
    SESSION_NEW_OFFICE = 0x0008,        // an office with neither ".gin" nor ".gid"
    SESSION_SAME_NAME = 0x0010,         // the peer bears this office's name
    SESSION_NO_MAILBOX = 0x0040,        // refusal 104
    SESSION_MAILBOX_LOCKED = 0x0080,    // refusal 105
    SESSION_OUR_PASSWORD = 0x0100,      // refusal 100: this office's access password is wrong
};

constexpr uint32_t kSessionAnswering = 0;
constexpr uint32_t kSessionCalling = 1;
constexpr size_t kSessionPathSize = 260;

struct SessionContext {
    uint16_t errorFlags;
    uint16_t receivedCount;
    SeznamSoub* packages;               // the caller's list; its Path is the file path buffer
    DescriptionRecord ownDescription;
    DescriptionRecord peerDescription;
    LinkContext* link;                  // owned by the session
    char peerPhone[41];
    ConnectionSummary* summary;         // the caller's 2094-byte summary

    // Session fields kept beside the link.
    uint32_t role;
    IdentificationRecord ownIdentification;
    IdentificationRecord peerIdentification;
    char destinationName[64];           // what the calling end dialled; the peer's name when answering
    char peerName[16];                  // the peer's office name as text
    char peerFolderName[16];            // the same in lower case
    char peerInputFolder[kSessionPathSize];   // DOS path ending in a backslash, or empty
    uint8_t passwordState[17];          // derived password state of the own response (length-prefixed)
    uint8_t ownOfficeFlagged;
    ConnectionSummary localSummary;     // stands in when the caller gave no summary
};

// The session that runs now (MapReceivedName reads it); none outside one.
extern SessionContext* CurrentSession;

// ---- entry points (the main loop and the dial script driver) ---------------

// The answering session.  packages: a new empty list; summary: 2094 bytes
// that the identification replaces with the peer's summary.  Both belong to
// the caller.  1 when the session ran to its end, 0 otherwise.
int AnswerSession(SeznamSoub* packages, ConnectionSummary* summary);
// The calling session to destination (the destination's name); 0 at once
// without a list.  1 when the session ran to its end, 0 otherwise.
int CallSession(SeznamSoub* packages, const char* destination, ConnectionSummary* summary);

int NewSession(SessionContext** holder, SeznamSoub* packages, const char* destination, uint32_t role,
               ConnectionSummary* summary);
int RunSession(SessionContext* session);
void EndSession(SessionContext* session);
void HangUpSession(SessionContext* session);
void SendSessionNotices(SessionContext* session, const char* peer, const char* homeOffice);
void LogReceivedCount(SessionContext* session);

// ---- identification and access checks ---------------------------------------

int ExchangeIdentification(SessionContext* session);
int SendSeznamDate(SessionContext* session);
void ReadPeerDescription(SessionContext* session);
// path (kSessionPathSize bytes) := gateway folder + "vstupni\" + folderName,
// made with its parents; the work folder when that cannot be made.
char* MakePeerInputFolder(char* path, const char* folderName);

// ---- exchange steps ---------------------------------------------------------------

int MakeSessionKey(SessionContext* session);
int ExchangePackages(SessionContext* session);
int ProcessMyMessages(SessionContext* session);
int ProcessExzternal(SessionContext* session);
// The local path of a file the peer announces (the link's hook).
int MapSessionReceivedName(LinkContext* link, const char* name, char* path);

// ---- services the session calls -----------------------------------------------

// The delivery of an input folder (folder + entry, from office with its
// protocol): the store's delivery pass DejPostuKamPatri; a test may put
// another in its place (null: what was received stays where it lies).
using SessionDeliveryFunction = void (*)(const char* root, const char* folderName, const char* peerOffice,
                                         uint16_t protocol);
extern SessionDeliveryFunction SessionDelivery;

// The time of "mzeq.emi" as the gateway last loaded it (0: take the file's
// time now).
extern uint32_t EmiFileTime;

// The line of a session: ActivePort, or the port of a link a test made.
PortRecord* SessionPort(const SessionContext* session);
