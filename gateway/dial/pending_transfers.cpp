// STAND-IN.  The fax transport is not part of this build yet (the calling
// session is gateway/session, ZMODEM sending of consignments gateway/zoffice).  Each logs that it is not available
// and reports that nothing was transferred.  When an owner's module lands, its definition
// replaces the one here and the stand-in is deleted.
#include "gateway/dial/place_call.h"
#include "store/util/log.h"

int FaxCall(PortRecord*, SeznamSoub*, const char* number, ConnectionSummary*, int) {
    LogAlways("FaxCall %s : not available\n", number ? number : "");
    return 0;
}
