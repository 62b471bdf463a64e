/*
 * Reads whatever input has arrived on a port, alternating between a look at the receive buffer,
 * the idle callback and a bounded sleep until there is data, an error or a timeout.
 */
#include "gateway/line/comm_block_read.h"

#include "gateway/line/line_wait.h"
#include "platform/clock.h"

int ReadAvailableWait(CommPort* port, void* buffer, int n, int ms) {
    if (n <= 0) return COMM_ERR_BAD_ARGUMENT;
    uint32_t start = plat::TickMs();
    for (;;) {
        int waiting = port->RxUsed();
        if (waiting > 0) {
            int rc = port->ReadBuf(buffer, waiting < n ? waiting : n);
            if (rc < 0 && rc != COMM_ERR_NO_DATA) return rc;
            if (rc == 0 && port->lastCount > 0) return port->lastCount > n ? n : port->lastCount;
        }
        int y = GetPortYield()(port);
        if (y < 0) {
            if (port != FailedComPort()) port->status = y;
            return y;
        }
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        uint32_t spent = plat::TickMs() - start;
        if (ms != -1 && spent >= static_cast<uint32_t>(ms)) return COMM_ERR_NO_DATA;
        uint32_t left = ms == -1 ? kPumpSliceMs : static_cast<uint32_t>(ms) - spent;
        WaitForInput(CommPortWaitHandle(port), left);
    }
}
