// The send engine.
#include "gateway/zmodem/zmodem.h"

int XferSendFiles(XferSession* s) {
    if (!XferInit(s)) return s->status;
    s->status = XFER_NOTHING_SENT;
    return s->status;
}
