// Block reads with a wait: the bytes that have arrived, taken in one read of
// the port, for protocol engines that read a stream byte by byte from their
// own buffer (ZMODEM).  The wait is that of GetCharWait: the idle callback
// runs between sleeps in poll on the line.
#pragma once

#include "gateway/line/comm_port.h"

// Waits up to ms milliseconds (-1 = no limit) for input, then reads what is
// waiting, at most n bytes, into buffer.  Result: the number of bytes read
// (1..n), COMM_ERR_NO_DATA when nothing arrived in time, the idle callback's
// negative result (also left in the port's status), or the port's negative
// read result.
int ReadAvailableWait(CommPort* port, void* buffer, int n, int ms);
