// kalvex32: the mail system's client library, as this system sees it.
//
// On Linux there is no file server with a bindery behind the post office,
// so this library answers the server and bindery calls as a client that is
// attached to no server: every connection id is 0 ("no connection"), the
// user-id query fails, names come back empty, broadcasts are only logged and
// every password check or change fails closed.  The library is its own
// shared object (libkalvex32.so) with the entry points' exact names, so
// that the callers link it the way they link the real client.
//
// Conventions shared by every entry point:
//   - texts passed to the library are short strings (a length byte, then at
//     most 255 characters) in the mail system's DOS code page;
//   - statuses are 16-bit, 0 = success;
//   - a name buffer that a call cannot fill is left empty (its first byte
//     0), never holding an earlier name.
//
// Broadcasts are written as one line each to the file named by the
// environment variable ZEQ_KALVEX32_LOG (appended), or to standard error
// when it is not set or the file cannot be opened.
#pragma once

#include <stdint.h>

#if defined(KALVEX32_BUILDING)
#define KALVEX32_API __attribute__((visibility("default")))
#else
#define KALVEX32_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Size of the buffer that GetBinderyObjectNameProc fills (a NUL-terminated
// name).
enum { KALVEX32_BINDERY_NAME_SIZE = 52 };

// Status of a call that needs a server connection this client does not have.
enum { KALVEX32_NO_CONNECTION = 0x00FF };

// Connection id of the preferred server; 0 = no connection.
KALVEX32_API uint16_t GetPreferredServerConnID(void);

// Connection id of the server whose name is given (short string);
// 0 = no connection to that server.
KALVEX32_API uint8_t GetServerConnID(const uint8_t* serverName);

// Makes the connection the preferred one.  Only a connection that exists
// can become preferred; any other id leaves the preferred connection as it
// was.
KALVEX32_API void SetPreferredServerConnID(uint8_t connId);

// Writes the name of the bindery object into name (KALVEX32_BINDERY_NAME_SIZE
// bytes) as a NUL-terminated text; an object that cannot be found gives the
// empty text.
KALVEX32_API void GetBinderyObjectNameProc(uint32_t objectId, char* name);

// Status 0 and the signed-in user's bindery object id in *id; any other
// status leaves *id 0.
KALVEX32_API uint16_t NetStartGetMyUserID(uint32_t* id);

// Sends text to the user (both short strings).  The status is 0 when the
// message was delivered.
KALVEX32_API int16_t SendBroadCastMessage(const uint8_t* userName, const uint8_t* text);

// Non-zero when password (short string) is the object's password.
KALVEX32_API uint8_t VerifyBinderyObjectPassword(const uint8_t* objectName, const uint8_t* password);

// Non-zero when the object's password was changed from oldPassword to
// newPassword (all short strings).
KALVEX32_API uint8_t ChangeBinderyObjectPassword(const uint8_t* objectName, const uint8_t* oldPassword,
                                                 const uint8_t* newPassword);


// ---- the mail system's sign-in on this computer -------------------------------------
//
// Without a file server the sign-in lives in files of this stand-in:
//   - a mail directory is one that holds "MZEQ.EMI" (any case), lines
//     "key=value": Type = NET, LAN, LANV, RM, RMV or ANY (kinds 3..8),
//     Office = the post office's name, LoggedUser = name,hexid (the user
//     the mail system knows for NET and remote directories) and one
//     User = name,hexid,salt,sha256hex(salt + password) line per LAN user;
//   - the sign-in of this computer is the file "signin" in the state folder
//     ($ZEQ_KALVEX32_STATE, else /tmp/kalvex32-<uid>, made 0700), replaced
//     as a whole on every change;
//   - a remote-mail directory holds its configuration "MZEQRM.CFG" of
//     KALVEX32_RM_CONFIG_SIZE bytes.
// A LAN sign-in needs a user line whose hash matches: an unknown user, a
// malformed line or a missing hash refuses (fails closed).
// When $ZEQ_KALVEX32_CALLS names a file, each sign-in call appends its name
// there (a test counts them); $ZEQ_KALVEX32_KEEP_SIGNIN=1 makes DoneMailZeq
// leave the sign-in in place (a client that never signs out).

enum { KALVEX32_RM_CONFIG_SIZE = 3748 };

// Statuses of the sign-in calls.
enum {
    KALVEX32_OK = 0,
    KALVEX32_NOT_MAIL_DIR = 19,
    KALVEX32_NO_SUCH_USER = 34,
    KALVEX32_BAD_PASSWORD = 56,
    KALVEX32_SIGNED_IN = 65,
    KALVEX32_NOT_SIGNED_IN = 87,
    KALVEX32_STATE_FAILED = 88,
    KALVEX32_NO_CONFIG = 126,
    KALVEX32_BAD_ARGUMENT = 138,
};

// Non-zero while a user is signed in on this computer.
KALVEX32_API uint8_t MailZeqIsReady(void);
// Signs that user out.
KALVEX32_API void DoneMailZeq(void);
// Signs a network (LAN) user in: mail directory, user name, password (short
// strings of at most 79/30/30 characters).
KALVEX32_API int16_t InitMailZeq(const uint8_t* mailDir, const uint8_t* userName, const uint8_t* password);
// Signs in the user the mail system knows for the directory.
KALVEX32_API int16_t InitMailZeqLoggedUser(const uint8_t* mailDir);
// Attaches to the sign-in that exists on this computer.
KALVEX32_API int16_t InitMailZeqX(void);
// The signed-in mail type (0 NET, 1 LAN, 2 RM, 3 LAN variant, 4 RMV).
KALVEX32_API uint8_t GetMailZeqType(void);
// The signed-in mail directory as a short string (buffer of 80 bytes).
KALVEX32_API void GetMailZeqDir(uint8_t* dir);
// The kind of a directory: 3 NET, 4 LAN, 5 LAN variant, 6 RM, 7 RMV,
// 8 accepted; 0 when it is no mail directory.
KALVEX32_API uint8_t JeEMI100(const uint8_t* dir);
// The signed-in user: name (31 bytes), full name (256), id, post-office
// name (9) and a note (256), all short strings; any pointer may be null.
KALVEX32_API int16_t GetMyUserInfo(uint8_t* userName, uint8_t* fullName, uint32_t* userId, uint8_t* office,
                                   uint8_t* note);
// Reads the remote-mail configuration of a directory into a block of
// KALVEX32_RM_CONFIG_SIZE bytes from GetMemX (*config; freed by the caller
// with FreeMemX); *config is null on failure.
KALVEX32_API int16_t ReadRMConfiguration(const uint8_t* mailDir, uint8_t** config);
// Memory blocks handed across the library.
KALVEX32_API void* GetMemX(uint32_t size);
KALVEX32_API void FreeMemX(void* block, uint32_t size);
// The text of a status as a short string (buffer of size bytes, size <= 256).
KALVEX32_API void Err2StringProc(int16_t code, uint8_t* text, uint16_t size);
// The extended text of the last failure (empty when there is none).
KALVEX32_API void GetExtendedErrorInfoProc(uint8_t* text, uint16_t size);
// The window (16-bit handle) and message that get progress; (0, 0) stops it.
KALVEX32_API void SetWinMessageHandle(uint16_t window, uint32_t message);
KALVEX32_API void GetWinMessageHandle(uint16_t* window, uint32_t* message);

// ---- progress, the directory search and LAN messages -----------------------------------
//
// Progress reaches the window given to SetWinMessageHandle through the host
// program's message loop: the host exports
//   intptr_t zeq_SendLoopMessage(uint32_t window, uint32_t code, uintptr_t wparam, intptr_t lparam)
// (extern "C"); without it, or with no window set, progress is dropped.

// Searches the search roots ($ZEQ_KALVEX32_SEARCH_ROOTS, folders separated
// by ':'; else "/") for mail directories (holding MZEQ.EMI).  Before each
// folder it looks at *cancel and stops when it is non-zero.  For each folder
// the progress window gets (wparam 0, lparam: a NUL-terminated text of 256
// bytes in the mail code page naming the folder's MZEQ.EMI); for a mail
// directory wparam is 1.  Links are not followed.  *count: the directories
// found.  Status 0, or KALVEX32_CANCELLED when it was stopped.
enum { KALVEX32_CANCELLED = 174 };
KALVEX32_API int16_t FindAllEMIs(uint16_t* count, const volatile uint8_t* cancel);

// Takes the oldest LAN message for the signed-in user from the state
// folder's "lanmsg" (one message a line, mail code page) into text (a
// NUL-terminated text of at most size - 1 bytes); non-zero when one was there.
KALVEX32_API uint8_t CheckForLanMessage(char* text, uint16_t size);

// ---- the PAD list of a remote-mail directory ("MZEQ.X28") ----------------------------
//
// The file: 11 header bytes ("ZEQ X28 PAD"), a u16 count n (little-endian),
// then n records of KALVEX32_PAD_RECORD_SIZE bytes (note 31, telephone 31,
// NUI 17, password 7, each a length byte and its characters); it is valid
// only when its size is exactly 13 + 86 n.  In memory the list is a chain
// of nodes, the record followed by the next node's pointer.
enum { KALVEX32_PAD_RECORD_SIZE = 86, KALVEX32_PAD_HEADER_SIZE = 11, KALVEX32_BAD_PAD_FILE = 175 };

typedef struct Kalvex32PadNode {
    uint8_t record[KALVEX32_PAD_RECORD_SIZE];
    struct Kalvex32PadNode* next;
} Kalvex32PadNode;

// The directory's list into *list (null for none).  A missing file is the
// empty list (status 0); a file of a wrong size gives KALVEX32_BAD_PAD_FILE
// and the empty list.
KALVEX32_API int16_t ReadRMX28PADList(const uint8_t* mailDir, Kalvex32PadNode** list);
// Appends a copy of an 86-byte record to the end of the list.
KALVEX32_API int16_t AddPADToPADList(Kalvex32PadNode** list, const uint8_t* record);
// Writes the list as the directory's MZEQ.X28 (replaced as a whole).
KALVEX32_API int16_t SaveRMX28PADList(const uint8_t* mailDir, const Kalvex32PadNode* list);
KALVEX32_API void DisposePADList(Kalvex32PadNode* list);

// ---- message lists of a remote-mail directory -----------------------------------------
//
// The home office's consignment list is the signed-in directory's
// "MZEQLIST.DAT", the queued requests its "MZEQQUE.DAT": each a sequence of
// 430-byte consignment records (a file whose size is no multiple of 430 is
// refused).  Lists are chains of nodes: 9 bytes of head (the record's index,
// u32 little-endian, then zeros), the record, the next node's pointer.
enum { KALVEX32_MESSAGE_RECORD_SIZE = 430, KALVEX32_MESSAGE_HEAD_SIZE = 9, KALVEX32_BAD_LIST_FILE = 176 };

typedef struct Kalvex32MessageNode {
    uint8_t head[KALVEX32_MESSAGE_HEAD_SIZE];
    uint8_t record[KALVEX32_MESSAGE_RECORD_SIZE];
    struct Kalvex32MessageNode* next;
} Kalvex32MessageNode;

KALVEX32_API int16_t GetMessageList(Kalvex32MessageNode** list);
KALVEX32_API void DisposeMessageList(Kalvex32MessageNode* list);
// reserved1 and reserved2 are 0.
KALVEX32_API int16_t GetMessageListInQueue(uint32_t reserved1, uint32_t reserved2, Kalvex32MessageNode** list);
// Removes the first queued request whose record equals the one given.
KALVEX32_API int16_t DeleteMessageInQueX(uint32_t reserved, const uint8_t* record);
// Queues a request to the home office: its record holds the flags (u16),
// the from and to packed DOS date-times (u32 each) and the count (u16), in
// this order, little-endian, the rest zeros.
KALVEX32_API int16_t SendGBATFromRMMessageList(uint16_t flags, uint32_t reserved, const uint8_t* name,
                                               uint32_t fromDate, uint32_t toDate, uint16_t count);

// ---- writing the remote-mail configuration --------------------------------------------

// A configuration with every field empty (a GetMemX block for FreeMemX).
KALVEX32_API int16_t DefaultRMConfiguration(uint8_t** config);
// 0 when the configuration can be stored: its user name (offset 145), mailbox
// id (176, 8), home office (185, 8) and access password (194, at most 30)
// are short strings within their fields, the home office is not empty, and
// the fax and ZModem offices (1732, 3739) hold at most 8 characters;
// KALVEX32_BAD_CONFIG otherwise.
enum { KALVEX32_BAD_CONFIG = 177 };
KALVEX32_API int16_t ValidateRMConfiguration(const uint8_t* config);
// Stores a valid configuration as the directory's MZEQRM.CFG (replaced as
// a whole); the second marks the directory's kind as RMV, the first as RM.
KALVEX32_API int16_t SaveRMConfiguration(const uint8_t* mailDir, const uint8_t* config);
KALVEX32_API int16_t SaveRMVConfiguration(const uint8_t* mailDir, const uint8_t* config);

// ---- the new-mail watch, local configuration and rights -------------------------------
//
// Mail that came since the last confirmed scan is counted in the state
// folder's "newmail": one line of five decimal counts, "incoming receipts
// faxes zmodem unsortable" (what delivers mail adds to it).  A scan reports
// those counts under a new scan handle; confirming that handle subtracts
// what it reported, so mail that came meanwhile is reported by the next scan.

// The incoming consignments since the last confirmed scan; the other counts
// into the out values (faxes, ZModem and unsortable only when countExtra is
// non-zero, else 0).  *scanHandle: 0 when nothing was counted, else the
// scan's handle for NewMailScanOk.  All 0 while nobody is signed in.
KALVEX32_API uint16_t NewMailAfterLastScan(uint16_t* receipts, uint16_t* faxes, uint16_t* zmodem,
                                           uint16_t* unsortable, uint32_t* scanHandle, uint8_t countExtra);
// Confirms the scan of that handle; any other handle changes nothing.
KALVEX32_API void NewMailScanOk(uint32_t scanHandle);

// The signed-in user's local configuration: a GetMemX block of
// KALVEX32_USER_LOCAL_CONFIG_SIZE bytes into *record (freed with FreeMemX).
// Its 16-bit word at offset 44 holds the minutes between new-mail checks in
// bits 0..14 (the mail directory's MZEQ.EMI line "ScanMinutes=n"; 0 when
// absent) and bit 15 set by "CountExtra=1".  0 and *record null while
// nobody is signed in.
enum { KALVEX32_USER_LOCAL_CONFIG_SIZE = 306, KALVEX32_USER_LOCAL_SCAN_WORD = 44 };
KALVEX32_API uint8_t GetUserLocalConfiguration(uint8_t** record);

// The signed-in user's rights mask: the MZEQ.EMI line "Rights=name,hexmask"
// whose name is the user's (ASCII case ignored); 0 without one or while
// nobody is signed in.
KALVEX32_API uint32_t GetMailRights(void);

// A message list handed over by another program is the state folder's file
// "m3list-<8 upper-case hex digits of the handle>"; disposing of it removes
// the file.  Handle 0 is no list.
KALVEX32_API void DisposeM3List(uint32_t handle);

// Non-zero when the text (short string) can be a mailbox id at a post
// office: 1 to 8 characters, each an ASCII letter or digit.
KALVEX32_API uint8_t IsValidUserId(const uint8_t* id);

// ---- node points of the Velmora service ---------------------------------------------
//
// A directory's node points are its file "MZEQ.TRV" (any case): one node a
// line, "name=number,number,..." (name at most 80 characters, each number at
// most 40; the name in the mail code page, the numbers plain; lines without
// '=' or with an empty name are skipped).  In memory a chain of nodes, each
// with its chain of numbers in the order given.
typedef struct Kalvex32TrilvoNumber {
    uint8_t number[41];  // short string of at most 40 characters
    struct Kalvex32TrilvoNumber* next;
} Kalvex32TrilvoNumber;

typedef struct Kalvex32TrilvoNode {
    uint8_t name[81];  // short string of at most 80 characters
    Kalvex32TrilvoNumber* numbers;
    struct Kalvex32TrilvoNode* next;
} Kalvex32TrilvoNode;

// Non-zero when the directory (short string) offers connections through node
// points: its MZEQ.TRV lists at least one node.
KALVEX32_API uint8_t NabizetSpojeniPresTrilvo(const uint8_t* dir);
// The directory's nodes into *list (null for none); status 0, or
// KALVEX32_NO_CONFIG without a file.
KALVEX32_API int16_t ReadTrilvoConnectData(const uint8_t* dir, Kalvex32TrilvoNode** list);
KALVEX32_API void DisposeTrilvoNodeInfoList(Kalvex32TrilvoNode* list);

#ifdef __cplusplus
}
#endif
