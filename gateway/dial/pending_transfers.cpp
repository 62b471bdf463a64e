// STAND-INS.  The transfers below belong to modules that are not part of
// this build yet (the fax transport, ZMODEM sending of consignments; the
// calling session is gateway/session).  Each logs that it is not available
// and reports that nothing was transferred.  When an owner's module lands, its definition
// replaces the one here and the stand-in is deleted.
#include "gateway/dial/place_call.h"
#include "store/util/log.h"

int FaxCall(PortRecord*, SeznamSoub*, const char* number, ConnectionSummary*, int) {
    LogAlways("FaxCall %s : not available\n", number ? number : "");
    return 0;
}

int SendZmodemConsignments(PortRecord*, SeznamSoub*, const char* destination) {
    LogAlways("SendZmodemConsignments %s : not available\n", destination ? destination : "");
    return 0;
}
