// The message loop: windows, a message queue per thread, posted and sent
// messages, timers, and readiness of descriptors delivered as messages.
//
// Every thread that touches the loop gets a queue of its own the first time
// (its windows, timers and watched descriptors belong to it).  A thread that
// waits sleeps in poll() on its queue's wake descriptor (an eventfd), the
// descriptors it waits for and the ones it watches, with a time-out that ends
// at the wait's deadline or at the next timer, whichever comes first.  A post
// or a send from another thread writes the wake descriptor, so the sleeper
// wakes at once; nothing wakes it otherwise.
//
// Posted and sent messages share one queue and are taken in the order they
// came.  A sent message is handled inside the receiver's peek, get or pump
// (the caller never sees it) and its window's result goes back to the
// sender.  A sender waits for the reply at most as long as it asked; a send
// that timed out is withdrawn and never handled later (its arguments may
// point into the sender's stack).  While a sender waits, messages sent to its
// own windows are handled, so two threads sending to each other do not lock.
//
// Timers run on the process clock of platform/clock.h: a test's manual clock
// makes them due.  With a manual clock a wait sleeps in real time in short
// steps and moves the clock on by each step it slept, as the line waits did.
//
// All functions are thread-safe; window procedures run on the owning thread.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>

namespace plat {

using WindowId = uint32_t;     // 0: none
using LoopQueueId = uint32_t;  // 0: none

struct LoopMessage {
    WindowId window = 0;       // 0: a message for the thread itself
    uint32_t code = 0;
    uintptr_t wparam = 0;
    intptr_t lparam = 0;
};

// Message codes the loop itself makes.  Codes from kLoopUser on are free.
enum : uint32_t {
    kLoopQuit = 0x0012,        // ends GetLoopMessage; wparam: the exit code
    kLoopTimer = 0x0113,       // wparam: the timer id
    kLoopUser = 0x0400,
};

using WindowProc = std::function<intptr_t(const LoopMessage&)>;

// ---- windows ---------------------------------------------------------------------

// A window of the calling thread.  0 when proc is empty.
WindowId CreateLoopWindow(WindowProc proc);
// Removes the window with its timers, its watched descriptors and the
// messages still queued for it (waiting senders get no reply: they fail).
void DestroyLoopWindow(WindowId window);
bool IsLoopWindow(WindowId window);
// The queue that owns the window; 0 when there is none.
LoopQueueId WindowQueue(WindowId window);

// ---- queues ----------------------------------------------------------------------

// The calling thread's queue (made on first use).
LoopQueueId CurrentLoopQueue();
// Messages queued now on a queue (posted, sent, timer and descriptor ones).
int QueuedLoopMessages(LoopQueueId queue);
// Wakes the queue's thread from its wait without a message (a flag it reads
// has changed).  false when there is no such queue.
bool WakeLoopQueue(LoopQueueId queue);

// ---- posting and sending ------------------------------------------------------------

// Queues a message for a window; false when the window does not exist.
bool PostLoopMessage(WindowId window, uint32_t code, uintptr_t wparam = 0, intptr_t lparam = 0);
// Queues a message without a window for a thread's queue.
bool PostQueueMessage(LoopQueueId queue, uint32_t code, uintptr_t wparam = 0, intptr_t lparam = 0);
// Posts kLoopQuit to the calling thread.
void PostLoopQuit(int exitCode);

constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

enum : int {
    LOOP_SENT = 0,
    LOOP_NO_WINDOW = -1,       // no such window, or it went before it replied
    LOOP_TIMED_OUT = -2,       // no reply within the time-out; withdrawn
};
// Sends a message and waits for the window's result (in reply when given).
// A window of the calling thread is called at once.
int SendLoopMessage(WindowId window, uint32_t code, uintptr_t wparam, intptr_t lparam, uint32_t timeoutMs,
                    intptr_t* reply = nullptr);

// ---- taking messages -----------------------------------------------------------------

// The next posted message of the calling thread's queue, after handling
// the sent ones before it.  remove false leaves it queued.  Due timers and
// ready watched descriptors are looked at first.
bool PeekLoopMessage(LoopMessage& out, bool remove = true);
// Waits for the next posted message; false for kLoopQuit (out holds it).
bool GetLoopMessage(LoopMessage& out);
// Calls the message's window procedure; 0 for a message without a window.
intptr_t DispatchLoopMessage(const LoopMessage& message);
// Takes and dispatches the messages that are waiting now (those that come in
// meanwhile wait for the next call, so a handler that posts again cannot keep
// the caller here).  The number dispatched.
int PumpLoopMessages();

// ---- timers --------------------------------------------------------------------------

// Starts (or restarts) timer id of a window: kLoopTimer comes every periodMs
// (at least 1), never more than one queued at a time.  false when the window
// does not exist.
bool StartLoopTimer(WindowId window, uint32_t id, uint32_t periodMs);
bool StopLoopTimer(WindowId window, uint32_t id);
// Milliseconds until the calling thread's next timer is due (0 when one is
// due now), kNoTimeout when it has none.  For a bridge to another loop.
uint32_t NextLoopTimerMs();

// ---- descriptors -------------------------------------------------------------------------

// Watches fd for events (POLLIN, POLLOUT): while the owning thread waits or
// peeks and fd is ready, the window gets code with wparam = fd and lparam =
// the poll events.  One such message is queued at a time; the watch looks
// again once that message has been taken from the queue.  A second watch of the same
// window and fd replaces the first.  false when the window does not exist.
bool WatchLoopDescriptor(WindowId window, int fd, short events, uint32_t code);
bool UnwatchLoopDescriptor(WindowId window, int fd);

// ---- waiting -----------------------------------------------------------------------------

enum : int {
    LOOP_WOKE_DEADLINE = 0,    // the time given passed
    LOOP_WOKE_MESSAGE = 1,     // a message is queued (or the queue was woken)
    LOOP_WOKE_TIMER = 2,       // a timer is due
    LOOP_WOKE_DESCRIPTOR = 3,  // one of the descriptors given is ready (see revents)
};
// Sleeps until one of fds (may be none; entries with fd < 0 are skipped) is
// ready, a message is queued, a timer is due or ms milliseconds have passed.
// Returns at once when a message is already queued.  Readiness of watched
// descriptors is turned into messages.
int WaitLoop(struct pollfd* fds, int count, uint32_t ms);
// The same for one descriptor (fd < 0: none).
int WaitLoopFor(int fd, short events, uint32_t ms);

// How many times the calling thread has come back from its sleep in poll.
uint64_t LoopWakeCount();
// The calling thread's wake descriptor: readable while the thread has been
// woken and not yet waited or peeked (a bridge to another loop watches it).
int LoopWakeDescriptor();

}  // namespace plat
