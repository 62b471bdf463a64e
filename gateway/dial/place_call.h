// The driver of every outgoing call: it runs the destination's dial script
// when there is one (or dials the default way), hands the connected call to
// the transfer that the destination's letter names (the calling session,
// the fax sender, ZMODEM sending) and records a failed call on the
// destination's packages.
#pragma once

#include <cstdint>

struct ConnectionSummary;
struct PortRecord;
struct SeznamSoub;

// The result of the started transfer (non-zero = success), 0 when nothing
// was transferred.
int PlaceCall(const char* name, uint16_t kind, ConnectionSummary* summary, const char* text, SeznamSoub* list,
              char letter);
// letter 'F': FaxCall; 'Z': ZMODEM sending of the list; any other: CallSession.
int DispatchCall(SeznamSoub* list, const char* text, ConnectionSummary* summary, char letter, int flag);
// One failed attempt booked on every package of the list.
void RecordCallFailure(const char* name, uint16_t kind, const ConnectionSummary* summary, const char* number,
                       SeznamSoub* list);

// Longest run of one script: lines read and commands carried out.  A
// script that goes on beyond them is ended with a log line.
constexpr int kScriptMaxLines = 4096;
constexpr int kScriptMaxCommands = 256;
// Longest WAIT of a script line (seconds).
constexpr uint16_t kScriptMaxWaitSeconds = 3600;

// The transfers a connected call is handed to.  Tests put their own in place
// with SetCallTransfers (null members keep the default).
struct CallTransfers {
    int (*callSession)(SeznamSoub* packages, const char* destination, ConnectionSummary* summary);
    int (*faxCall)(PortRecord* port, SeznamSoub* list, const char* number, ConnectionSummary* summary, int flag);
    int (*sendZmodem)(PortRecord* port, SeznamSoub* list, const char* destination);
};
void SetCallTransfers(const CallTransfers& transfers);
void ResetCallTransfers();

// --- transfers of other modules ---------------------------------------------
// CallSession: the calling session of gateway/session/session.h.  The fax
// transport: FaxCall of gateway/fax/fax_transport.h (1 when the list's faxes
// were sent).
#include "gateway/fax/fax_transport.h"
// ZMODEM sending of a package list: SendZmodemConsignments of
// gateway/zoffice/zmodem_office.h.
