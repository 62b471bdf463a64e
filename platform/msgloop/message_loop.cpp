// The message loop over poll() and one eventfd per thread.
#include "platform/msgloop/message_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"

namespace plat {

namespace {

// Longest real sleep of one step while a test's clock is installed.
constexpr uint32_t kManualClockStepMs = 20;

// Held by shared_ptr: another thread may have looked the queue up just before its owner ends, and
// its late Signal still needs an open eventfd.
struct Queue;

// A sent message: its reply, and whether the sender still waits for it.
struct SendState {
    // Guards the fields below. started and withdrawn are both decided under it, so a send is
    // either begun or given up, never both.
    std::mutex m;
    bool started = false;     // the receiver has begun to handle it
    bool done = false;
    bool withdrawn = false;   // the sender gave up before it was begun
    int result = LOOP_NO_WINDOW;
    intptr_t reply = 0;
    // Weak, because the sending thread may end and its queue go while the receiver still holds
    // this state.
    std::weak_ptr<Queue> sender;
};

// kSent entries are handled inside TakeNext or HandleQueuedSends; the other kinds are handed to
// the caller. kTimer and kWatch also clear a queued mark when they are taken.
enum class Kind : uint8_t { kPosted, kSent, kTimer, kWatch };

struct Entry {
    LoopMessage msg;
    Kind kind = Kind::kPosted;
    std::shared_ptr<SendState> send;
};

// due is a TickMs value and may wrap, so compare it with TimeReached only. queued is true from the
// push of a kLoopTimer message until that message is removed, which holds the timer to one message
// at a time.
struct Timer {
    WindowId window;
    uint32_t id;
    uint32_t period;
    uint32_t due;
    bool queued;
};

struct Watch {
    WindowId window;
    int fd;
    short events;
    uint32_t code;
    bool queued;
};

// The atomic counters repeat the sizes of the containers so that PumpLoopMessages and the early
// returns can look without taking m. Code that changes a container of a live queue must bring its
// counter along.
struct Queue {
    LoopQueueId id = 0;
    int wakeFd = -1;
    std::atomic<bool> signalled{false};
    std::atomic<int> pending{0};        // entries queued
    std::atomic<int> timerCount{0};
    std::atomic<int> watchCount{0};
    std::mutex m;                       // entries, timers, watches, alive
    bool alive = true;
    std::deque<Entry> entries;
    std::vector<Timer> timers;
    std::vector<Watch> watches;
    uint64_t wakes = 0;                 // the owning thread only

    ~Queue() {
        if (wakeFd >= 0) close(wakeFd);
    }

    // Only the call that turns the flag from false to true writes the eventfd. Ten posts before
    // the owner looks cost one write.
    void Signal() {
        if (!signalled.exchange(true)) {
            uint64_t one = 1;
            ssize_t r = write(wakeFd, &one, sizeof one);
            (void)r;
        }
    }
    // Called by the owning thread before it looks at its state, not after, so that what is
    // signalled later still ends the next poll. The eventfd is non-blocking: the read returns at
    // once even if the signaller has set the flag but not written yet.
    void Unsignal() {
        if (signalled.exchange(false)) {
            uint64_t v;
            ssize_t r = read(wakeFd, &v, sizeof v);
            (void)r;
        }
    }
    // Caller holds m.
    void Push(Entry e) {
        entries.push_back(std::move(e));
        pending.fetch_add(1);
    }
};

// proc is shared so that a caller can keep the function alive while it runs, even if the window is
// destroyed from inside its own procedure.
struct WindowRec {
    std::shared_ptr<Queue> queue;
    std::shared_ptr<WindowProc> proc;
};

// m covers only the maps and the id counters. No function here holds it together with a queue's
// mutex, so there is no lock order between the two to keep.
struct Registry {
    std::mutex m;
    std::unordered_map<WindowId, WindowRec> windows;
    std::unordered_map<LoopQueueId, std::weak_ptr<Queue>> queues;
    WindowId nextWindow = 1;
    LoopQueueId nextQueue = 1;
};

// Never destroyed: threads may still end while the process exits.
Registry& Reg() {
    static Registry* r = new Registry;
    return *r;
}

// done is set before the signal. The sender clears its signal first and reads done afterwards, so
// it either sees done or is woken by the signal. The signal is sent after s->m is released.
void FinishSend(const std::shared_ptr<SendState>& s, int result, intptr_t reply) {
    std::shared_ptr<Queue> sender;
    {
        std::lock_guard<std::mutex> lock(s->m);
        s->done = true;
        s->result = result;
        s->reply = reply;
        sender = s->sender.lock();
    }
    if (sender) sender->Signal();
}

// Fails the sends among entries (their window or queue is gone).
void FailSends(std::deque<Entry>& gone) {
    for (Entry& e : gone)
        if (e.kind == Kind::kSent) FinishSend(e.send, LOOP_NO_WINDOW, 0);
}

// The calling thread's queue; taken down when the thread ends.
struct Holder {
    std::shared_ptr<Queue> q;
    ~Holder() {
        if (!q) return;
        Registry& r = Reg();
        {
            // The registry goes first, so that new lookups no longer find the queue. A thread that
            // already holds a pointer to it meets alive == false in PostEntry instead.
            std::lock_guard<std::mutex> lock(r.m);
            r.queues.erase(q->id);
            for (auto it = r.windows.begin(); it != r.windows.end();) {
                if (it->second.queue == q) it = r.windows.erase(it);
                else ++it;
            }
        }
        // Moved out under the lock and failed after it, since FinishSend takes other locks and
        // signals other queues.
        std::deque<Entry> gone;
        {
            std::lock_guard<std::mutex> lock(q->m);
            q->alive = false;
            gone.swap(q->entries);
            q->pending = 0;
            q->timers.clear();
            q->watches.clear();
        }
        FailSends(gone);
    }
};

thread_local Holder t_holder;

// Takes the registry's mutex on a thread's first use, so it must not be called with that mutex
// held. The registry keeps a weak pointer; the thread's holder and the windows own the queue.
Queue& Self() {
    if (!t_holder.q) {
        auto q = std::make_shared<Queue>();
        q->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        Registry& r = Reg();
        std::lock_guard<std::mutex> lock(r.m);
        q->id = r.nextQueue++;
        // 0 means no queue, so the counter steps over it when it wraps.
        if (r.nextQueue == 0) r.nextQueue = 1;
        r.queues[q->id] = q;
        t_holder.q = std::move(q);
    }
    return *t_holder.q;
}

// Returns the queue and, if asked, the procedure from one look under the lock. The window may be
// destroyed right after, so callers must cope with a message whose window has gone.
std::shared_ptr<Queue> QueueOf(WindowId window, std::shared_ptr<WindowProc>* proc = nullptr) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.windows.find(window);
    if (it == r.windows.end()) return nullptr;
    if (proc) *proc = it->second.proc;
    return it->second.queue;
}

// alive is tested under the same lock as the push. An entry is therefore either in the queue
// before the holder empties it, where a send gets failed, or refused here.
bool PostEntry(const std::shared_ptr<Queue>& q, Entry e) {
    if (!q) return false;
    {
        std::lock_guard<std::mutex> lock(q->m);
        if (!q->alive) return false;
        q->Push(std::move(e));
    }
    q->Signal();
    return true;
}

// Compares across the wrap of the 32-bit clock. With due = 0x10 and now = 0xFFFFFFF0 the
// difference is -32, not reached; at now = 0x20 it is 16, reached. Holds while the two are less
// than 2^31 ms apart.
bool TimeReached(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

// Queues kLoopTimer for every due timer that has none queued.
void QueueDueTimers(Queue& q) {
    if (q.timerCount.load() == 0) return;
    uint32_t now = TickMs();
    std::lock_guard<std::mutex> lock(q.m);
    for (Timer& t : q.timers) {
        if (t.queued || !TimeReached(now, t.due)) continue;
        t.queued = true;
        // Counted from now, not from the old due time, so missed periods are not made up. With
        // period 100 and due 1000, a look at 1350 queues one message and sets 1450.
        t.due = now + t.period;
        Entry e;
        e.msg = {t.window, kLoopTimer, t.id, 0};
        e.kind = Kind::kTimer;
        q.Push(std::move(e));
    }
}

// Timers with a message already queued do not count, as they cannot fire again until it is taken.
// At now = 500 with timers due at 520 and 900 the result is 20; with all of them queued it is
// kNoTimeout.
uint32_t MsToNextTimer(Queue& q) {
    if (q.timerCount.load() == 0) return kNoTimeout;
    uint32_t now = TickMs();
    uint32_t best = kNoTimeout;
    std::lock_guard<std::mutex> lock(q.m);
    for (const Timer& t : q.timers) {
        if (t.queued) continue;
        uint32_t left = TimeReached(now, t.due) ? 0 : t.due - now;
        if (left < best) best = left;
    }
    return best;
}

// The watched descriptors that may be polled now (none queued), as pollfds.
void WatchPollFds(Queue& q, std::vector<pollfd>& out) {
    if (q.watchCount.load() == 0) return;
    std::lock_guard<std::mutex> lock(q.m);
    // A watch whose message is still queued is left out. Its descriptor is probably still ready
    // and would end each poll at once.
    for (const Watch& w : q.watches)
        if (!w.queued) out.push_back({w.fd, w.events, 0});
}

// Queues the messages of watched descriptors that polled ready.
void QueueReadyWatches(Queue& q, const pollfd* fds, size_t n) {
    std::lock_guard<std::mutex> lock(q.m);
    for (size_t i = 0; i < n; ++i) {
        // revents can hold POLLERR, POLLHUP or POLLNVAL without their being asked for; they are
        // delivered too, and the window finds them in lparam.
        if (!fds[i].revents) continue;
        // The watches are searched again because poll ran without the lock: another thread may
        // have removed or changed one meanwhile, and a removed one simply finds no match.
        for (Watch& w : q.watches) {
            if (w.fd != fds[i].fd || w.queued) continue;
            w.queued = true;
            Entry e;
            e.msg = {w.window, w.code, static_cast<uintptr_t>(w.fd), fds[i].revents};
            e.kind = Kind::kWatch;
            q.Push(std::move(e));
        }
    }
}

// The time-out of 0 makes this a look, not a wait. Without it a thread that only peeks or pumps,
// and never waits, would get no messages for its watches.
void PollWatchesNow(Queue& q) {
    if (q.watchCount.load() == 0) return;
    std::vector<pollfd> fds;
    WatchPollFds(q, fds);
    if (fds.empty()) return;
    if (poll(fds.data(), fds.size(), 0) > 0) QueueReadyWatches(q, fds.data(), fds.size());
}

// Marks a timer or watch message as taken, so that another may come.
void Taken(Queue& q, const Entry& e) {
    if (e.kind == Kind::kTimer) {
        for (Timer& t : q.timers)
            if (t.window == e.msg.window && t.id == e.msg.wparam) t.queued = false;
    } else if (e.kind == Kind::kWatch) {
        for (Watch& w : q.watches)
            if (w.window == e.msg.window && w.fd == static_cast<int>(e.msg.wparam)) w.queued = false;
    }
}

void HandleSent(Entry& e) {
    {
        std::lock_guard<std::mutex> lock(e.send->m);
        // The sender has returned and its arguments may be gone, so nothing of the message is
        // used. Its entry stayed in the queue until now.
        if (e.send->withdrawn) return;
        e.send->started = true;
    }
    std::shared_ptr<WindowProc> proc;
    // The window can have been destroyed between the lookup in SendLoopMessage and the push, after
    // DestroyLoopWindow cleared the queue. The sender must still get an answer, or it would wait
    // on.
    if (!QueueOf(e.msg.window, &proc) || !proc) {
        FinishSend(e.send, LOOP_NO_WINDOW, 0);
        return;
    }
    // Runs with no lock held, so the procedure may post, send, start timers or destroy its own
    // window.
    intptr_t r = (*proc)(e.msg);
    FinishSend(e.send, LOOP_SENT, r);
}

// Takes entries from the front: sent ones are handled, the first posted one
// is returned (and removed when remove is set).  budget, when given, counts
// the entries taken and stops at 0.
bool TakeNext(Queue& q, LoopMessage& out, bool remove, int* budget) {
    // The lock is taken anew on each turn because HandleSent runs a window procedure, which may
    // change the queue in between.
    for (;;) {
        if (budget && *budget <= 0) return false;
        std::unique_lock<std::mutex> lock(q.m);
        if (q.entries.empty()) return false;
        Entry& front = q.entries.front();
        if (front.kind == Kind::kSent) {
            Entry e = std::move(front);
            q.entries.pop_front();
            q.pending.fetch_sub(1);
            lock.unlock();
            // A sent entry uses up budget even when it was withdrawn, since the budget was set
            // from all the entries queued.
            if (budget) --*budget;
            HandleSent(e);
            continue;
        }
        out = front.msg;
        if (remove) {
            Taken(q, front);
            q.entries.pop_front();
            q.pending.fetch_sub(1);
            if (budget) --*budget;
        }
        return true;
    }
}

// Handles the sent messages queued for the calling thread, leaving the
// posted ones in their order (a sender's wait).
void HandleQueuedSends(Queue& q) {
    // Searches from the front again after each send, as the handler may have added or removed
    // entries and iterators into the deque would no longer hold.
    for (;;) {
        Entry e;
        {
            std::lock_guard<std::mutex> lock(q.m);
            auto it = q.entries.begin();
            while (it != q.entries.end() && it->kind != Kind::kSent) ++it;
            if (it == q.entries.end()) return;
            e = std::move(*it);
            q.entries.erase(it);
            q.pending.fetch_sub(1);
        }
        HandleSent(e);
    }
}

// The signal is cleared before the queue is looked at. In the other order a post arriving in
// between could lose its wake.
void PrepareQueue(Queue& q) {
    q.Unsignal();
    PollWatchesNow(q);
    QueueDueTimers(q);
}

}  // namespace

// ---- windows ---------------------------------------------------------------------

WindowId CreateLoopWindow(WindowProc proc) {
    if (!proc) return 0;
    // Before the lock below: on first use Self takes the same mutex, which is not recursive. It
    // also fills t_holder.q, used further down.
    Queue& q = Self();
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.m);
    WindowId id;
    do {
        id = r.nextWindow++;
    } while (id == 0 || r.windows.count(id));
    r.windows[id] = {t_holder.q, std::make_shared<WindowProc>(std::move(proc))};
    (void)q;
    return id;
}

void DestroyLoopWindow(WindowId window) {
    std::shared_ptr<Queue> q;
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> lock(r.m);
        auto it = r.windows.find(window);
        if (it == r.windows.end()) return;
        q = it->second.queue;
        r.windows.erase(it);
    }
    // The queue is split in two, and both parts keep their order. Timer and watch messages carry
    // the window id as well, so they go with the window. With 5 entries of which 2 are for this
    // window, pending becomes 3.
    std::deque<Entry> gone;
    {
        std::lock_guard<std::mutex> lock(q->m);
        std::deque<Entry> keep;
        for (Entry& e : q->entries) {
            if (e.msg.window == window) gone.push_back(std::move(e));
            else keep.push_back(std::move(e));
        }
        q->entries.swap(keep);
        q->pending = static_cast<int>(q->entries.size());
        std::erase_if(q->timers, [&](const Timer& t) { return t.window == window; });
        std::erase_if(q->watches, [&](const Watch& w) { return w.window == window; });
        q->timerCount = static_cast<int>(q->timers.size());
        q->watchCount = static_cast<int>(q->watches.size());
    }
    // After q->m is released. Senders that wait on this window wake with LOOP_NO_WINDOW.
    FailSends(gone);
}

bool IsLoopWindow(WindowId window) { return QueueOf(window) != nullptr; }

LoopQueueId WindowQueue(WindowId window) {
    auto q = QueueOf(window);
    return q ? q->id : 0;
}

// ---- queues ----------------------------------------------------------------------

LoopQueueId CurrentLoopQueue() { return Self().id; }

namespace {

std::shared_ptr<Queue> QueueById(LoopQueueId queue) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.queues.find(queue);
    // The weak pointer yields null if the owning thread has already let go of the queue.
    return it != r.queues.end() ? it->second.lock() : nullptr;
}

}  // namespace

int QueuedLoopMessages(LoopQueueId queue) {
    auto q = QueueById(queue);
    return q ? q->pending.load() : 0;
}

bool WakeLoopQueue(LoopQueueId queue) {
    auto q = QueueById(queue);
    if (!q) return false;
    q->Signal();
    return true;
}

// ---- posting and sending ------------------------------------------------------------

bool PostLoopMessage(WindowId window, uint32_t code, uintptr_t wparam, intptr_t lparam) {
    Entry e;
    e.msg = {window, code, wparam, lparam};
    return PostEntry(QueueOf(window), std::move(e));
}

bool PostQueueMessage(LoopQueueId queue, uint32_t code, uintptr_t wparam, intptr_t lparam) {
    Entry e;
    e.msg = {0, code, wparam, lparam};
    return PostEntry(QueueById(queue), std::move(e));
}

// The quit is an ordinary entry at the back, so messages posted earlier come out first. A negative
// code survives the cast: -1 converted back to int is -1 again.
void PostLoopQuit(int exitCode) { PostQueueMessage(CurrentLoopQueue(), kLoopQuit, static_cast<uintptr_t>(exitCode)); }

int SendLoopMessage(WindowId window, uint32_t code, uintptr_t wparam, intptr_t lparam, uint32_t timeoutMs,
                    intptr_t* reply) {
    Queue& self = Self();
    std::shared_ptr<WindowProc> proc;
    std::shared_ptr<Queue> target = QueueOf(window, &proc);
    if (!target) return LOOP_NO_WINDOW;
    LoopMessage msg{window, code, wparam, lparam};
    // Called directly: queuing to oneself and then sleeping would wait for a reply that only this
    // thread can give. timeoutMs plays no part here, and messages already queued are overtaken.
    if (target.get() == &self) {
        intptr_t r = (*proc)(msg);
        if (reply) *reply = r;
        return LOOP_SENT;
    }
    // Shared with the queued entry, which outlives this call when the send times out.
    auto state = std::make_shared<SendState>();
    state->sender = t_holder.q;
    Entry e;
    e.msg = msg;
    e.kind = Kind::kSent;
    e.send = state;
    if (!PostEntry(target, std::move(e))) return LOOP_NO_WINDOW;
    uint32_t start = TickMs();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(state->m);
            if (state->done) {
                if (reply && state->result == LOOP_SENT) *reply = state->reply;
                return state->result;
            }
            // Unsigned subtraction carries over the clock's wrap: from 0xFFFFFFF0 to 0x10 gives
            // 32.
            uint32_t spent = TickMs() - start;
            // A send the receiver has begun is waited out: its arguments are
            // in use.
            if (!state->started && timeoutMs != kNoTimeout && spent >= timeoutMs) {
                // Set under the mutex that HandleSent takes before it sets started, so the
                // receiver cannot begin after this point.
                state->withdrawn = true;
                return LOOP_TIMED_OUT;
            }
        }
        // The receiver may itself be sending to a window of this thread; unless that is answered
        // here, both would wait for each other.
        HandleQueuedSends(self);
        uint32_t left = kNoTimeout;
        if (timeoutMs != kNoTimeout) {
            uint32_t spent = TickMs() - start;
            // Past the time-out only a send already begun gets this far. Its reply is waited for
            // in steps of 1 ms, since 0 would spin: with timeoutMs 100 and 130 spent, left is 1.
            left = spent >= timeoutMs ? 1 : timeoutMs - spent;
        }
        // Sleep on the own queue: the receiver signals it with the reply.
        // Posted messages stay queued meanwhile, so look at the wake only.
        self.Unsignal();
        {
            // Looked at again after Unsignal, which may just have swallowed the signal that came
            // with the reply.
            std::lock_guard<std::mutex> lock(state->m);
            if (state->done) continue;
        }
        bool sendsQueued;
        {
            // The same check for sends from other threads, whose signal may have been swallowed
            // too. Posted entries are ignored, or one waiting post would keep this loop from
            // sleeping.
            std::lock_guard<std::mutex> lock(self.m);
            sendsQueued = false;
            for (const Entry& q : self.entries)
                if (q.kind == Kind::kSent) sendsQueued = true;
        }
        if (sendsQueued) continue;
        pollfd p{self.wakeFd, POLLIN, 0};
        uint32_t step = left;
        bool real = RealClockInUse();
        if (!real && step > kManualClockStepMs) step = kManualClockStepMs;
        uint32_t before = TickMs();
        int r = poll(&p, 1, step == kNoTimeout ? -1 : static_cast<int>(step));
        ++self.wakes;
        // Nothing came and nobody moved the manual clock during the poll, so it is moved here.
        // Otherwise the time-out would never come near.
        if (r == 0 && !real && TickMs() == before) SleepMs(step);
        // A signaller sets the flag before it writes, so Unsignal can clear the flag while the
        // eventfd is still empty. The late write then leaves it readable with the flag down, and
        // without this line Unsignal would not read it.
        if (r > 0) self.signalled = true;   // Unsignal drains it next turn
    }
}

// ---- taking messages -----------------------------------------------------------------

bool PeekLoopMessage(LoopMessage& out, bool remove) {
    Queue& q = Self();
    PrepareQueue(q);
    return TakeNext(q, out, remove, nullptr);
}

bool GetLoopMessage(LoopMessage& out) {
    for (;;) {
        // The quit message is removed and left in out, so the caller can read the exit code from
        // wparam.
        if (PeekLoopMessage(out, true)) return out.code != kLoopQuit;
        WaitLoop(nullptr, 0, kNoTimeout);
    }
}

intptr_t DispatchLoopMessage(const LoopMessage& message) {
    if (message.window == 0) return 0;
    std::shared_ptr<WindowProc> proc;
    // The window may have gone after its message was taken; the message is then dropped with 0.
    // The local proc keeps the function alive during the call.
    if (!QueueOf(message.window, &proc) || !proc) return 0;
    return (*proc)(message);
}

int PumpLoopMessages() {
    Queue& q = Self();
    // Lets an idle thread call this often without a system call or a lock. Watches must count
    // here, because their readiness shows only when polled.
    if (!q.signalled.load() && q.pending.load() == 0 && q.timerCount.load() == 0 && q.watchCount.load() == 0)
        return 0;
    PrepareQueue(q);
    // Fixed before the first handler runs. With one sent and two posted entries the budget is 3
    // and the result 2, since sent ones are not counted as dispatched. What the handlers post
    // stays for the next call.
    int budget = q.pending.load();
    int n = 0;
    LoopMessage m;
    while (TakeNext(q, m, true, &budget)) {
        DispatchLoopMessage(m);
        ++n;
    }
    return n;
}

// ---- timers --------------------------------------------------------------------------

bool StartLoopTimer(WindowId window, uint32_t id, uint32_t periodMs) {
    auto q = QueueOf(window);
    if (!q) return false;
    // A period of 0 would leave the timer due again at the very moment it fired.
    if (periodMs == 0) periodMs = 1;
    {
        std::lock_guard<std::mutex> lock(q->m);
        uint32_t due = TickMs() + periodMs;
        bool found = false;
        for (Timer& t : q->timers) {
            if (t.window == window && t.id == id) {
                // queued is left as it is: if a message of this timer still waits, the restarted
                // timer adds none until that one is taken.
                t.period = periodMs;
                t.due = due;
                found = true;
            }
        }
        if (!found) q->timers.push_back({window, id, periodMs, due, false});
        q->timerCount = static_cast<int>(q->timers.size());
    }
    q->Signal();   // its wait takes the new deadline
    return true;
}

bool StopLoopTimer(WindowId window, uint32_t id) {
    auto q = QueueOf(window);
    if (!q) return false;
    std::lock_guard<std::mutex> lock(q->m);
    size_t before = q->timers.size();
    std::erase_if(q->timers, [&](const Timer& t) { return t.window == window && t.id == id; });
    // A timer message already queued stays; it is the last one.
    q->timerCount = static_cast<int>(q->timers.size());
    return q->timers.size() != before;
}

uint32_t NextLoopTimerMs() { return MsToNextTimer(Self()); }

// ---- descriptors -------------------------------------------------------------------------

bool WatchLoopDescriptor(WindowId window, int fd, short events, uint32_t code) {
    auto q = QueueOf(window);
    if (!q || fd < 0) return false;
    {
        std::lock_guard<std::mutex> lock(q->m);
        bool found = false;
        for (Watch& w : q->watches) {
            if (w.window == window && w.fd == fd) {
                // queued is kept here too, so a message already waiting still carries the old
                // code.
                w.events = events;
                w.code = code;
                found = true;
            }
        }
        if (!found) q->watches.push_back({window, fd, events, code, false});
        q->watchCount = static_cast<int>(q->watches.size());
    }
    // A poll already asleep holds the old set of descriptors; the wake makes the owner build a new
    // one.
    q->Signal();
    return true;
}

bool UnwatchLoopDescriptor(WindowId window, int fd) {
    auto q = QueueOf(window);
    if (!q) return false;
    std::lock_guard<std::mutex> lock(q->m);
    size_t before = q->watches.size();
    // A poll in progress may still report fd, but QueueReadyWatches then finds no watch for it. A
    // message already queued stays.
    std::erase_if(q->watches, [&](const Watch& w) { return w.window == window && w.fd == fd; });
    q->watchCount = static_cast<int>(q->watches.size());
    return q->watches.size() != before;
}

// ---- waiting -----------------------------------------------------------------------------

int WaitLoop(struct pollfd* fds, int count, uint32_t ms) {
    Queue& q = Self();
    // Same order as in PrepareQueue: clear the signal, then look. A post before this point is
    // found in pending, and the thread does not go to sleep on it.
    q.Unsignal();
    QueueDueTimers(q);
    if (q.pending.load() > 0) return LOOP_WOKE_MESSAGE;
    uint32_t timer = MsToNextTimer(q);
    // The nearer of the two: with ms = 500 and a timer due in 120, the sleep is 120. kNoTimeout is
    // the largest value, so it gives way to a real limit.
    uint32_t step = ms < timer ? ms : timer;
    bool real = RealClockInUse();
    bool anyFd = false;
    for (int i = 0; i < count; ++i)
        if (fds[i].fd >= 0) anyFd = true;
    // A test's clock: a wait for a descriptor sleeps in short real steps (a
    // peer thread may answer meanwhile); a wait for nothing but time looks
    // at the queue and moves the clock on at once.
    bool jump = !real && !anyFd && step != kNoTimeout;
    if (!real && !jump && step > kManualClockStepMs) step = kManualClockStepMs;

    // The wake descriptor, the caller's descriptors, the watched ones.
    pollfd local[8];
    std::vector<pollfd> many;
    std::vector<pollfd> watches;
    WatchPollFds(q, watches);
    size_t total = 1 + static_cast<size_t>(count > 0 ? count : 0) + watches.size();
    pollfd* p = local;
    if (total > sizeof local / sizeof local[0]) {
        many.resize(total);
        p = many.data();
    }
    size_t n = 0;
    p[n++] = {q.wakeFd, POLLIN, 0};
    size_t callerAt = n;
    // Skipped descriptors keep their slot, so fds[i] stays at p[callerAt + i] when the results are
    // copied back.
    for (int i = 0; i < count; ++i) p[n++] = {fds[i].fd, fds[i].events, 0};   // fd < 0 is skipped by poll
    size_t watchAt = n;
    for (const pollfd& w : watches) p[n++] = w;

    uint32_t before = TickMs();
    // A jump only looks (0), no limit at all sleeps until something happens (-1), anything else
    // sleeps for step.
    int r = poll(p, n, jump || step == kNoTimeout ? (jump ? 0 : -1) : static_cast<int>(step));
    if (step != 0) ++q.wakes;
    if (r < 0) r = 0;   // a signal: look again
    // With a jump this moves the clock over the whole step at once, for instance 300 ms to the
    // next timer, after the poll has found nothing. It is left alone if somebody else moved it
    // meanwhile.
    if (r == 0 && step != 0 && !real && TickMs() == before) SleepMs(step);

    bool callerReady = false;
    for (int i = 0; i < count; ++i) {
        fds[i].revents = p[callerAt + static_cast<size_t>(i)].revents;
        if (fds[i].fd >= 0 && fds[i].revents) callerReady = true;
    }
    if (n > watchAt) QueueReadyWatches(q, p + watchAt, n - watchAt);
    if (p[0].revents) q.signalled = true;   // drained by the next Unsignal
    // The caller's descriptors win over messages and timers. What is passed over is not lost:
    // messages stay queued, and a due timer is still due at the next look.
    if (callerReady) return LOOP_WOKE_DESCRIPTOR;
    // The wake alone counts as a message, since WakeLoopQueue signals without queuing one.
    if (q.pending.load() > 0 || p[0].revents) return LOOP_WOKE_MESSAGE;
    // The timer is only reported here; its message is queued by the next peek, pump or wait.
    if (timer != kNoTimeout && MsToNextTimer(q) == 0) return LOOP_WOKE_TIMER;
    return LOOP_WOKE_DEADLINE;
}

int WaitLoopFor(int fd, short events, uint32_t ms) {
    pollfd p{fd, events, 0};
    return WaitLoop(&p, 1, ms);
}

// A plain integer is enough, as wakes is touched by the owning thread alone.
uint64_t LoopWakeCount() { return Self().wakes; }

// The queue owns the descriptor and closes it, so the caller may watch it but must not close it.
int LoopWakeDescriptor() { return Self().wakeFd; }

}  // namespace plat
