// Services of the gateway engine that store modules call.
//
// The store sits below the gateway and includes none of its headers: what it
// needs from the engine (connection information, mailbox configuration,
// forwarding of covers, the status record) it calls through this table.
// The gateway fills the table at start-up (InstallEngineServices in
// gateway/engine/engine_install.h); until then every entry holds a safe
// default that gives the service's "nothing there" result, so that the store
// works, and its tests run, without a gateway.  The records behind the
// pointers are defined by their owners in the gateway; the store handles
// them as opaque blocks.
//
// Process-wide, set once before the gateway thread starts; one thread at a
// time calls through it.
#pragma once

#include <cstddef>
#include <cstdint>

struct PostOfficeConfig;
struct ConnectionInfo;      // 1639-byte ".gin"/".gou" record
struct ConnectionSummary;   // 2094-byte merged connection record of one office
struct LokalEMKonfig;       // 306-byte "mzeq.lek" of a mailbox
struct StatusRecord;        // 335-byte live status record

// The size of a mailbox's "mzeq.lek" record, which the delivery reads and
// the connection information defines.
constexpr size_t kLokalEMKonfigSize = 306;

constexpr size_t kSupportPathSize = 128;

// The mailbox folder (ending in a backslash) whose "mzeq.lek" the mailbox
// configuration service reads; callers point it at a mailbox for the call
// and restore it.  Owned here so that the store can set it before it calls
// the gateway.
extern char SupportPath[kSupportPathSize];

struct EngineServiceTable {
    // A heap ConnectionInfo of the gateway folder + the name in lower case
    // (the caller frees it), or null.  Default: null (no such file).
    ConnectionInfo* (*CtiGINOUFile)(const char* fileName, int logErrors);
    // Writes ".gou" and ".gin" of an office reached through another one;
    // 1 written, 0 not.  Default: 0.
    int (*CreateOfficeInfoFiles)(const char* office, const char* via, const char* description);
    // The connection summary of an office (the caller frees it), or null.
    // Default: null (nothing known).
    ConnectionSummary* (*BuildConnectionSummary)(const char* name, int keepOwnFlags);
    // The "mzeq.lek" of the mailbox in SupportPath (the caller frees it), or
    // null.  Default: null.
    LokalEMKonfig* (*GetLokalEMKonfig)(int logErrors);
    // The user's flag byte from the office's ".gus" list; non-zero: the user
    // may reach the office.  Default: 0 (nobody is admitted).
    int (*GetGusUserFlag)(const char* officeName, const char* userId);
    // Prepares a 430-byte cover record for forwarding, and writes it to path
    // when write is non-zero; 1 done, 0 failed.  Default: 0.
    int (*RestampCover)(const char* path, uint8_t* cover, const char* numberText, int write,
                        const uint8_t* keyBase);
    // Queues a forwarded consignment for a fax addressee as a fax
    // consignment of configB; 1 made, 0 not.  Default: 0 (no fax is made).
    int (*CreateFaxFromConsignment)(PostOfficeConfig* configA, PostOfficeConfig* configB, const char* coverPath,
                                    const char* numberText, uint8_t* cover, const uint8_t* keyBase);
    // The live status record, or null before the gateway's start-up.
    // Default: null (UpdateStatusRecord then changes nothing).
    StatusRecord* (*CurrentStatusRecord)();
    // Writes the given fields of the status record (see the gateway's
    // status_record.h for which values leave a field).  Default: nothing.
    void (*UpdateStatusRecord)(StatusRecord* record, uint8_t state, uint32_t id, int32_t progress, int32_t total,
                               int32_t packageSize, int32_t itemSeconds, const char* mailbox, const char* office,
                               const char* fileName, int32_t faxBytes, int32_t seconds, uint32_t kind);
};

// The table the store calls through.
extern EngineServiceTable EngineServices;

// The table of safe defaults described above.
const EngineServiceTable& DefaultEngineServices();
// Puts the defaults back (for tests and when the gateway ends).
void ResetEngineServices();
