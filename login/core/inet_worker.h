// The Internet-mail worker: one POP3 count, POP3 fetch or send of queued
// Internet mail through the Internet mail library (libmzeqinet.so, loaded
// by name) on a thread of its own.  Failures are asked about (retry) in a
// box that the GUI thread shows while the worker waits; the result goes to
// the main window as UM_INETDONE (count, size).
#pragma once

#include <QString>
#include <cstdint>

#include "platform/msgloop/message_loop.h"

namespace zeqlogin {

// Request flags: 0 a periodic check, bit 0 send queued mail, bit 1 fetch.
enum : uint8_t {
    INET_CHECK = 0,
    INET_SEND = 1,
    INET_FETCH = 2
};

// Loads "MZEQINET" (libmzeqinet.so; $ZEQ_INET_LIBRARY names another file
// for tests); the error box 'Knihovna "MZEQINET" (nebo některá její část)
// nebyla nalezena' on failure when showError is set.
bool LoadInetLibrary(bool showError);

// Starts the worker (GUI thread).  false when one runs already, or when the
// library is missing (then UM_INETDONE (0, 0) has gone to the main window).
// notifyWnd (0: the main window) gets the library's progress.
bool ExecMZeqInet(plat::WindowId notifyWnd, uint8_t flags);
bool InetIsRunning();
// The last worker's result.
uint32_t InetMessageCount();
uint32_t InetMessageSize();

// The Czech text of a library result; pop3 selects the POP3 column, else SMTP.
QString InetErrorText(uint32_t code, bool pop3);
// The retry question "<text>\r\rZkusit znovu?" (caption "Chyba POP3/SMTP",
// Yes/No/Cancel); true only for Yes.  From any thread: a worker waits while
// the GUI thread shows it.
bool AskInetRetry(uint32_t code, bool pop3);

// Waits (handling messages) until the worker has ended; for the program's
// end and for tests.  false when it did not end within ms.
bool WaitInetWorker(uint32_t ms);

}  // namespace zeqlogin
