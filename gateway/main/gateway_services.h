// Services of the gateway engine shared by its parts.  They are built by the
// gateway parts that own them; the records behind the pointers are defined
// by their owners.  The store never includes this header: it reaches the
// services it needs through the table of store/util/engine_services.h, which
// InstallEngineServices (gateway/engine/engine_install.h) fills at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

struct PostOfficeConfig;
struct ConnectionInfo;      // 1639-byte ".gin"/".gou" record
struct ConnectionSummary;   // 2094-byte merged connection record of one office
struct LokalEMKonfig;       // 306-byte "mzeq.lek" of a mailbox

// --- connection information ---------------------------------------------

// Reads the ConnectionInfo of the gateway folder + the name in lower case;
// a heap record that the caller frees, or null (missing, unreadable or short
// file; logged at level 0x1 when logErrors is non-zero).
ConnectionInfo* CtiGINOUFile(const char* fileName, int logErrors);

// Writes ".gou" and ".gin" for an office reached through another one (via);
// 1 when both were written, 0 otherwise: when the ".gou" could not be
// written the office's files stay as they were, when the ".gin" could not,
// both are deleted.  Defined in gateway/conninfo.
int CreateOfficeInfoFiles(const char* office, const char* via, const char* description);

// The connection summary of an office, or null.  keepOwnFlags 1 keeps the
// flags of the office's ".gou" record (the answering session), 0 lets the
// ".gin" flags override them (the output queue).
ConnectionSummary* BuildConnectionSummary(const char* name, int keepOwnFlags);

// --- mailbox configuration ----------------------------------------------

// A heap LokalEMKonfig with its defaults; null when memory runs out.
LokalEMKonfig* DefaultLokalEMKonfig();

// Reads "mzeq.lek" from the folder in SupportPath (store/util/engine_services.h);
// the defaults when it is missing or short.  Null only when memory runs out.
LokalEMKonfig* GetLokalEMKonfig(int logErrors);

// The user's flag byte from the office's ".gus" user list (the signed-in
// user when userId is empty); non-zero: the user may reach this office.
// An office without a list restricts nobody (1); a list that is there but
// cannot be used (malformed, unreadable) admits nobody (0).
int GetGusUserFlag(const char* officeName, const char* userId);

// --- forwarding -----------------------------------------------------------

// Prepares a 430-byte cover record for forwarding; with write non-zero also
// writes it to path.  1 done, 0 when the write failed.
int RestampCover(const char* path, uint8_t* cover, const char* numberText, int write, const uint8_t* keyBase);

// Queues a forwarded consignment for a fax addressee as a fax consignment of
// configB's output folder under numberText (gateway/fax/fax_forward.cpp);
// 1 made, 0 not.
int CreateFaxFromConsignment(PostOfficeConfig* configA, PostOfficeConfig* configB, const char* coverPath,
                             const char* numberText, uint8_t* cover, const uint8_t* keyBase);

// --- checksums --------------------------------------------------------------

// Crc32Byte and Crc32Buffer (the link protocol, the period archive) and the
// CRC-16 of ZMODEM: store/util/checksum.h.

// --- status and log -------------------------------------------------------

// The live status record and its update (gateway/main/status_record.h):
//   UpdateStatusRecord(record, state, id, progress, total, packageSize,
//                      itemSeconds, mailbox, office, fileName, faxBytes,
//                      seconds, kind)
// The log banner and separator (gateway/main/log_banner.h): LogBanner,
// LogSeparator, StatusText.
#include "gateway/main/log_banner.h"
#include "gateway/main/status_record.h"

// --- modem command layer ----------------------------------------------------

// Inter-byte delay in milliseconds of the slow string output; set from the
// line configuration's IBDelay.
extern uint16_t IBDelay;
