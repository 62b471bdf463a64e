/*
 * Exercises a line-oriented connection library over real local sockets, from host look-up and
 * connecting to reading, sending, time-outs, aborts and SOCKS 4. The usual path is a scripted peer
 * that must report ready, then Open, which takes a slot and connects it, then line reads or sends,
 * and last Opened, which gives the slot back at scope end. Waits pump the thread's messages, and
 * helper windows use those turns to move a manual clock, raise AbortFlag or release a stalled
 * resolver in mid-wait. AbortFlag, the resolver hook, the SOCKS setting and the slot pool outlive
 * a single test, so a test must restore what it changes.
 */
#include "inet/net/connection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "inet/tests/net/peers.h"
#include "platform/clock.h"
#include "platform/msgloop/message_loop.h"

using namespace inettest;

namespace {

std::string Json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // An escape takes six characters and the terminator, so 8 bytes are enough for every
            // byte value.
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Owns a slot for one scope. The destructor also runs when an ASSERT leaves the test early, so a
// failed test does not use up slots. Declared after the server, it closes the connection before
// the server object goes.
struct Opened {
    ConnectionSlot* slot = nullptr;
    // Stays at -1 when Open stops before it calls OpenConnection.
    int result = -1;
    ~Opened() {
        if (slot) CloseConnection(slot->slotNumber);
    }
};

// Returns void because ASSERT macros need that, and a failed ASSERT here leaves Open but not the
// test, so callers check o.result themselves. Without a service name the port goes in as decimal
// text, for example "110"; defaultPort matters when a given service name is unknown.
void Open(Opened& o, StatusScope& st, const char* host, int port, const char* service = nullptr,
          uint16_t defaultPort = 0) {
    o.slot = AllocConnection(st.window(), nullptr, 0x66E);
    ASSERT_NE(o.slot, nullptr);
    CreateConnectionWindow(o.slot);
    std::string svc = service ? service : std::to_string(port);
    o.result = OpenConnection(o.slot, host, svc.c_str(), defaultPort, o.slot->window);
}

// Stops at the first failed read and returns what came so far, so the caller sees a failure as a
// list that is too short. The size counts the terminator: 512 leaves room for 511 characters.
std::vector<std::string> ReadLines(ConnectionSlot* s, int n, uint32_t size = 512) {
    std::vector<std::string> out;
    std::vector<char> buf(size);
    for (int i = 0; i < n; ++i) {
        if (!WaitReadLine(s, buf.data(), size)) break;
        out.push_back(buf.data());
    }
    return out;
}

TEST(ConnectionLines, LineEndsAndEditing) {
    // The backspace case shows that editing stays inside a line: "abx", BS, "c" gives "abc", while
    // the two BS at the start of the next line find nothing to delete and do not reach back into
    // "abc". DEL works the same way: of the two after "q", the second has nothing left to remove.
    struct Case {
        const char* name;
        std::string steps;
        std::vector<std::string> lines;
    } cases[] = {
        {"crlf", "[[\"send\"," + Json("one\r\ntwo\r\n") + "],[\"quiet\"]]", {"one", "two"}},
        {"lf only", "[[\"send\"," + Json("one\ntwo\n\nfour\n") + "],[\"quiet\"]]", {"one", "two", "", "four"}},
        {"cr only", "[[\"send\"," + Json("one\rtwo\r") + "],[\"sleep\",100],[\"send\"," + Json("x\r") + "],[\"quiet\"]]",
         {"one", "two", "x"}},
        // CR ends one packet, LF begins the next: one line end, no empty line.
        {"split crlf", "[[\"split\"," + Json("one\r\ntwo\r\n") + ",4],[\"quiet\"]]", {"one", "two"}},
        {"backspaces", "[[\"send\"," + Json("abx\bc\r\n\b\bz\r\nq\x7f\x7fr\r\n") + "],[\"quiet\"]]", {"abc", "z", "r"}},
        {"drip", "[[\"drip\"," + Json("slow line\r\n") + ",15],[\"quiet\"]]", {"slow line"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusScope st;
        ScriptServer srv("script_server.py", {c.steps});
        ASSERT_TRUE(srv.ready());
        Opened o;
        Open(o, st, "127.0.0.1", srv.port());
        ASSERT_EQ(o.result, OPEN_OK);
        // Asks for exactly as many lines as expected. A stray empty line still shows, because it
        // pushes a later line out: a split CR LF counted twice would give "one" and "" in place of
        // "one" and "two".
        EXPECT_EQ(ReadLines(o.slot, static_cast<int>(c.lines.size())), c.lines);
    }
}

// The peer closes after "half" without a line end. The complete line before it must still be
// delivered, and the unfinished rest is not handed out: the second read fails, leaves an empty
// string in the buffer and sets the reset error.
TEST(ConnectionLines, CloseMidLineKeepsCompleteLinesAndThenFails) {
    StatusScope st;
    ScriptServer srv("script_server.py", {"[[\"send\"," + Json("whole\r\nhalf") + "],[\"close\"]]"});
    ASSERT_TRUE(srv.ready());
    Opened o;
    Open(o, st, "127.0.0.1", srv.port());
    ASSERT_EQ(o.result, OPEN_OK);
    char buf[512];
    ASSERT_EQ(WaitReadLine(o.slot, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "whole");
    EXPECT_EQ(WaitReadLine(o.slot, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(o.slot->lastError, 10054u);
}

TEST(ConnectionLines, LongLineFailsOrComesInPieces) {
    std::string longLine(1500, 'a');
    // Index 1022 is the last character that fits the first piece, since 1024 bytes hold 1023
    // characters and the terminator. The odd letter there makes a character lost or repeated at
    // the cut visible.
    longLine[1022] = 'b';
    std::string steps = "[[\"send\"," + Json(longLine + "\r\nnext\r\n" + longLine + "\r\nafter\r\n") + "],[\"quiet\"]]";
    StatusScope st;
    ScriptServer srv("script_server.py", {steps});
    ASSERT_TRUE(srv.ready());
    Opened o;
    Open(o, st, "127.0.0.1", srv.port());
    ASSERT_EQ(o.result, OPEN_OK);
    char buf[1024];
    // Starts at a value neither expected below, so the checks show that the call wrote it: 0 when
    // more of the line follows, 1 when its end was reached.
    int complete = -1;
    ASSERT_EQ(WaitReadLinePiece(o.slot, buf, sizeof buf, &complete), 1);
    EXPECT_EQ(complete, 0);
    EXPECT_EQ(std::string(buf), longLine.substr(0, 1023));
    ASSERT_EQ(WaitReadLinePiece(o.slot, buf, sizeof buf, &complete), 1);
    EXPECT_EQ(complete, 1);
    // The second piece holds the remaining 1500 - 1023 = 477 characters. The next read then starts
    // cleanly at "next", so the line end was taken together with this piece.
    EXPECT_EQ(std::string(buf), longLine.substr(1023));
    ASSERT_EQ(WaitReadLine(o.slot, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "next");
    // A whole-line read of a line that does not fit fails at once.
    EXPECT_EQ(WaitReadLine(o.slot, buf, sizeof buf), 0);
    EXPECT_EQ(o.slot->lastError, 10040u);
}

// The texts add up to 698890 bytes before line ends, so the receive buffer has to be filled and
// emptied many times over.
TEST(ConnectionLines, MuchDataThroughTheRingLosesNothing) {
    StatusScope st;
    ScriptServer srv("script_server.py", {"[[\"gen\",20000],[\"quiet\"]]"});
    ASSERT_TRUE(srv.ready());
    Opened o;
    Open(o, st, "127.0.0.1", srv.port());
    ASSERT_EQ(o.result, OPEN_OK);
    auto lines = ReadLines(o.slot, 20000);
    ASSERT_EQ(lines.size(), 20000u);
    // One lost or doubled line would shift the number in the samples after it. The step of 997
    // also changes the length from sample to sample: i % 50 is 0, 47, 44 and so on.
    for (int i = 0; i < 20000; i += 997)
        EXPECT_EQ(lines[i], "line " + std::to_string(i) + " " + std::string(i % 50, 'x'));
}

TEST(ConnectionSend, LinesArriveWithCrLfAndOverlongLineFails) {
    zeqtest::TempDir dir("net");
    std::string rec = dir.file("rec");
    StatusScope st;
    ScriptServer srv("script_server.py", {"[[\"line\"],[\"line\"],[\"send\",\"ok\\r\\n\"],[\"quiet\"]]", rec});
    ASSERT_TRUE(srv.ready());
    Opened o;
    Open(o, st, "127.0.0.1", srv.port());
    ASSERT_EQ(o.result, OPEN_OK);
    EXPECT_EQ(WaitSendLine(o.slot, "HELLO", 5), 1);
    // The longest line accepted: 2045 characters and CR LF make 2047 bytes. One character more is
    // refused with 0 further down.
    std::string big(2045, 'z');
    EXPECT_EQ(WaitSendLine(o.slot, big.data(), 2045), 1);
    char buf[512];
    // The script sends "ok" after its two line steps, so waiting for it makes sure the peer has
    // taken both lines before the record is compared.
    ASSERT_EQ(WaitReadLine(o.slot, buf, sizeof buf), 1);
    EXPECT_EQ(ReadFile(rec), "HELLO\r\n" + big + "\r\n");
    std::string tooBig(2046, 'y');
    EXPECT_EQ(WaitSendLine(o.slot, tooBig.data(), 2046), 0);
}

TEST(ConnectionOpen, HostAndServiceForms) {
    StatusScope st;
    ScriptServer srv("script_server.py", {"[[\"send\",\"hi\\r\\n\"],[\"quiet\"]]"});
    ASSERT_TRUE(srv.ready());
    std::string dotted = "Připojuji se na '127.0.0.1' (127.0.0.1:" + std::to_string(srv.port()) + ") ...";
    {
        Opened o;
        Open(o, st, "127.0.0.1", srv.port());
        ASSERT_EQ(o.result, OPEN_OK);
        EXPECT_EQ(st.log.texts.front(), dotted);  // no lookup text for a dotted address
        // On the wire to the sign-in program the text is in Windows-1250.
        EXPECT_EQ(st.log.raw.front().substr(0, 15), "P\xF8ipojuji se na");
        EXPECT_TRUE(st.log.Has("Spojení s '127.0.0.1' (127.0.0.1:" + std::to_string(srv.port()) + ") navázáno."));
    }
    // Emptied so that front() below is the first text of the next open and not of this one.
    st.log.texts.clear();
    {
        // A name is looked up; an unknown service name takes the default port.
        Opened o;
        Open(o, st, "localhost", srv.port(), "no-such-service-here", static_cast<uint16_t>(srv.port()));
        ASSERT_EQ(o.result, OPEN_OK);
        EXPECT_EQ(st.log.texts.front(), "Hledám 'localhost'...");
        EXPECT_STREQ(o.slot->host, "localhost");
    }
    {
        Opened o;
        Open(o, st, "no-such-host.invalid", srv.port());
        EXPECT_EQ(o.result, OPEN_HOST);
    }
    {
        Opened o;
        // With a default port of 0 there is nothing to fall back on, so the unknown service name
        // becomes an error of its own.
        Open(o, st, "127.0.0.1", 0, "no-such-service-here", 0);
        EXPECT_EQ(o.result, OPEN_SERVICE);
    }
    {
        Opened o;
        // Nobody listens on this port. The refusal shows as OPEN_CONNECT, with the exact reason
        // left in lastError, whereas host and service failures have separate results.
        Open(o, st, "127.0.0.1", FreePort());
        EXPECT_EQ(o.result, OPEN_CONNECT);
        EXPECT_EQ(o.slot->lastError, 10061u);
    }
}

// Takes slots until none is left. The full count is reached only if earlier tests in the same run
// gave all of theirs back, so a leak elsewhere can make this test fail.
TEST(ConnectionOpen, AllSlotsInUse) {
    StatusScope st;
    std::vector<ConnectionSlot*> slots;
    for (int i = 0; i < kConnectionCount; ++i) {
        ConnectionSlot* s = AllocConnection(nullptr, nullptr, 0);
        if (!s) break;
        slots.push_back(s);
    }
    EXPECT_EQ(slots.size(), static_cast<size_t>(kConnectionCount));
    EXPECT_EQ(AllocConnection(nullptr, nullptr, 0), nullptr);
    for (auto* s : slots) CloseConnection(s->slotNumber);
    // The loop above has already closed the slots it took, so this close has nothing to do and
    // must answer 0.
    EXPECT_EQ(CloseConnection(5), 0);  // a free slot
}

// A window of the test's thread that does its work each time a wait pumps
// the thread's messages: it posts itself the next turn's message.
class TurnWindow {
public:
    explicit TurnWindow(std::function<void()> work) : work_(std::move(work)) {
        // The handler keeps a pointer to this object, so the object must stay where it was built.
        // Posting after the work leaves one message waiting for the next turn; the post in the
        // constructor starts the chain.
        window_ = plat::CreateLoopWindow([this](const plat::LoopMessage&) {
            work_();
            plat::PostLoopMessage(window_, plat::kLoopUser);
            return intptr_t{0};
        });
        plat::PostLoopMessage(window_, plat::kLoopUser);
    }
    ~TurnWindow() { plat::DestroyLoopWindow(window_); }
private:
    std::function<void()> work_;
    plat::WindowId window_ = 0;
};

TEST(ConnectionWaits, IdleTimeOutAndAbort) {
    StatusScope st;
    ScriptServer srv("script_server.py", {"[[\"quiet\"]]"});
    ASSERT_TRUE(srv.ready());
    {
        plat::ManualClock clock;
        plat::ScopedClock scoped(clock);
        Opened o;
        Open(o, st, "127.0.0.1", srv.port());
        ASSERT_EQ(o.result, OPEN_OK);
        // Created after Open, so the clock stands still while connecting. At 100000 ms a turn, the
        // ten idle minutes take at least six turns and hardly any real time.
        TurnWindow advance([&] { clock.Advance(100000); });
        char buf[64];
        EXPECT_EQ(WaitReadLine(o.slot, buf, sizeof buf), 0);
        EXPECT_EQ(o.slot->lastError, 10060u);
        EXPECT_GE(clock.TickMs() - 1000, 600000u);
        EXPECT_STREQ(WinsockErrorText(o.slot->lastError), "Winsock chyba WSAETIMEDOUT: Spojení zrušeno pro timeout");
    }
    {
        Opened o;
        Open(o, st, "127.0.0.1", srv.port());
        ASSERT_EQ(o.result, OPEN_OK);
        // Raises the flag on the first turn of the read, which must then end with the abort error
        // rather than wait for the peer.
        TurnWindow abort([] { AbortFlag = true; });
        char buf[64];
        EXPECT_EQ(WaitReadLine(o.slot, buf, sizeof buf), 0);
        EXPECT_EQ(o.slot->lastError, 10053u);
        AbortFlag = false;  // the flag is never cleared by the library itself
    }
}

// --- host look-ups ------------------------------------------------------------------

// A resolver that answers only once released: with 127.0.0.1 then, or with
// "not found" when nobody releases it within 20 s.  Going away releases it
// and waits until every look-up it started has returned.
class StalledResolver {
public:
    StalledResolver() {
        // Set before the hook is installed, because Resolve reads instance_ without a check and a
        // look-up may begin as soon as the hook is in place.
        instance_ = this;
        InetHostResolver = Resolve;
    }
    // The order matters. Workers may still be inside Resolve using the mutex and counters, so they
    // are released and awaited before instance_ is cleared and the members go. The 30 s limit is
    // longer than the 20 s a look-up can wait by itself.
    ~StalledResolver() {
        Release();
        zeqtest::Eventually([this] { return finished_.load() == started_.load(); }, 30000);
        InetHostResolver = SystemHostResolver;
        instance_ = nullptr;
    }
    void Release() {
        std::lock_guard<std::mutex> g(lock_);
        released_ = true;
        wake_.notify_all();
    }
    int started() const { return started_.load(); }
    int finished() const { return finished_.load(); }
    static StalledResolver* instance() { return instance_; }

private:
    static bool Resolve(const char*, in_addr* out, int* error) {
        StalledResolver* self = instance_;
        // Counted before the wait begins, so the destructor knows of look-ups that are still
        // blocked.
        ++self->started_;
        bool released;
        {
            std::unique_lock<std::mutex> g(self->lock_);
            // The predicate guards against spurious wake-ups and lets a look-up that starts after
            // Release return at once. After 20 s without release the result is false.
            released = self->wake_.wait_for(g, std::chrono::seconds(20), [self] { return self->released_; });
        }
        bool ok = released && inet_pton(AF_INET, "127.0.0.1", out) == 1;
        if (!ok) *error = 11001;
        // Must stay the last use of self: once both counts agree, the destructor may go on and the
        // object can vanish.
        ++self->finished_;
        return ok;
    }
    // Resolve is static and gets no object from its caller, so it finds the resolver here. Two of
    // these objects must not live at the same time.
    static inline StalledResolver* instance_ = nullptr;
    std::mutex lock_;
    std::condition_variable wake_;
    bool released_ = false;
    // Atomic because Resolve counts up on a worker thread while the test's thread reads.
    std::atomic<int> started_{0}, finished_{0};
};

// Pumps that count their turns and do one thing on a given turn or on each.
struct LookupPump {
    // Static, like the functions below, because PumpGuard takes a plain function pointer that
    // carries no state.
    static inline int turns = 0;
    // Must point to a live clock before Advance is used as a pump.
    static inline plat::ManualClock* clock = nullptr;
    static void AbortOnThird() {
        if (++turns == 3) AbortFlag = true;
    }
    static void ReleaseOnThird() {
        if (++turns == 3) StalledResolver::instance()->Release();
    }
    static void Advance() {
        ++turns;
        clock->Advance(100000);
    }
};

// Runs pump once per turn of a wait, through the thread's messages.
struct PumpGuard {
    // The comma expression sets the counter to 0 before the window exists, so turns left from an
    // earlier test cannot trigger "on the third" too soon.
    explicit PumpGuard(void (*pump)()) : turn((LookupPump::turns = 0, pump)) {}
    ~PumpGuard() { AbortFlag = false; }
    TurnWindow turn;
};

TEST(ConnectionLookup, AbortEndsAnUnansweredLookUp) {
    StatusScope st;
    StalledResolver resolver;
    PumpGuard pump(LookupPump::AbortOnThird);
    Opened o;
    Open(o, st, "never-answers.test", 110);
    EXPECT_EQ(o.result, OPEN_HOST);
    EXPECT_EQ(o.slot->lastError, 10053u);
    EXPECT_EQ(o.slot->lookupDone, 0u);
    // The flag goes up in turn 3, and the count still stands at 3 after Open: the wait noticed the
    // flag without running another turn.
    EXPECT_EQ(LookupPump::turns, 3);
    // The wait gave up while the resolver was still asking.
    EXPECT_EQ(resolver.started(), 1);
    // Holds because nothing releases the resolver before its destructor runs, so the look-up is
    // still blocked here.
    EXPECT_EQ(resolver.finished(), 0);
    ASSERT_FALSE(st.log.texts.empty());
    EXPECT_EQ(st.log.texts.back(), "Hledám 'never-answers.test'...");
}

TEST(ConnectionLookup, IdleTimeOutEndsAnUnansweredLookUp) {
    StatusScope st;
    StalledResolver resolver;
    plat::ManualClock clock;
    plat::ScopedClock scoped(clock);
    LookupPump::clock = &clock;
    PumpGuard pump(LookupPump::Advance);
    // Taken before Open, so the difference below is the time the wait let pass on the manual
    // clock.
    uint32_t start = clock.TickMs();
    Opened o;
    Open(o, st, "never-answers.test", 110);
    EXPECT_EQ(o.result, OPEN_HOST);
    EXPECT_EQ(o.slot->lastError, 10060u);
    EXPECT_GT(clock.TickMs() - start, ConnectionIdleTimeoutMs);
    // The resolver's 20 s limit runs on real time, which the manual clock does not move, so the
    // look-up has not ended by itself.
    EXPECT_EQ(resolver.finished(), 0);
}

// The release comes from inside the pump, so the look-up can succeed in time only if the wait
// keeps running messages. Further turns may pass before the answer is noticed, hence "at least 3"
// below.
TEST(ConnectionLookup, LateAnswerIsUsedAndPumpRunsMeanwhile) {
    StatusScope st;
    ScriptServer srv("script_server.py", {"[[\"send\",\"hi\\r\\n\"],[\"quiet\"]]"});
    ASSERT_TRUE(srv.ready());
    StalledResolver resolver;
    PumpGuard pump(LookupPump::ReleaseOnThird);
    Opened o;
    Open(o, st, "slow.test", srv.port());
    ASSERT_EQ(o.result, OPEN_OK);
    EXPECT_GE(LookupPump::turns, 3);
    EXPECT_EQ(o.slot->lookupDone, 1u);
    EXPECT_TRUE(st.log.Has("Připojuji se na 'slow.test' (127.0.0.1:" + std::to_string(srv.port()) + ") ..."));
    char buf[64];
    ASSERT_EQ(WaitReadLine(o.slot, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "hi");
}

TEST(ConnectionLookup, ManyLookUpsLeaveNoWorkerBehind) {
    StatusScope st;
    // Unknown names through the system resolver: each look-up ends with its
    // own error, and WinsockCleanup finds no worker left to wait for.
    for (int i = 0; i < 5; ++i) {
        Opened o;
        Open(o, st, "no-such-host.invalid", 110);
        EXPECT_EQ(o.result, OPEN_HOST);
        // Accepts the range 11001 to 11004, since the system's resolver decides which look-up
        // error an unknown name gets.
        EXPECT_GE(o.slot->lastError, 11001u);
        EXPECT_LE(o.slot->lastError, 11004u);
    }
    WinsockCleanup();
    EXPECT_FALSE(WinsockReady);
    // Started again because the cleanup above holds for the process, and later tests need the
    // library.
    WinsockStartup();
}

// Covers the four shapes of the message: name and text (10054), name alone (10035), text alone
// (11004), and the bare number for a code without either (10090).
TEST(ConnectionErrorText, Forms) {
    struct Case {
        uint32_t code;
        const char* text;
    } cases[] = {
        {10054, "Winsock chyba WSAECONNRESET: Spojení resetováno"},
        {10035, "Winsock chyba WSAEWOULDBLOCK"},
        {10071, "Winsock chyba WSAEREMOTE"},
        {10093, "Winsock chyba WSANOTINITIALISED"},
        {10101, "Winsock chyba WSAEDISCON"},
        {11001, "Winsock chyba WSAHOST_NOT_FOUND: Server nebyl nalezen"},
        {11004, "Winsock chyba: K tomuto platnému jménu neexistuje hledaný záznam"},
        {10090, "Winsock chyba: 10090"},
        {1, "Winsock chyba: 1"},
    };
    for (auto& c : cases) EXPECT_STREQ(WinsockErrorText(c.code), c.text) << c.code;
}

// --- SOCKS 4 -----------------------------------------------------------------------

struct SocksGuard {
    // Turns the proxy off at scope end, also after a failed ASSERT. Otherwise later tests would
    // try to connect through a proxy that is gone.
    ~SocksGuard() { InitSocksUse("", 0, 0); }
};

TEST(ConnectionSocks, ThroughDante) {
    StatusScope st;
    SocksGuard guard;
    ScriptServer srv("script_server.py", {"[[\"send\",\"+OK ready\\r\\n\"],[\"line\"],[\"send\",\"+OK bye\\r\\n\"],[\"quiet\"]]"});
    ASSERT_TRUE(srv.ready());
    // Passed to the proxy as the port it must refuse, and used as the target of the second
    // connection.
    int blocked = FreePort();
    Dante dante(blocked);
    ASSERT_TRUE(dante.ready()) << dante.log();
    ASSERT_EQ(InitSocksUse("127.0.0.1", static_cast<uint16_t>(dante.port()), 0), 1);
    {
        Opened o;
        Open(o, st, "127.0.0.1", srv.port());
        ASSERT_EQ(o.result, OPEN_OK);
        char buf[512];
        ASSERT_EQ(WaitReadLine(o.slot, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "+OK ready");
        ASSERT_EQ(WaitSendLine(o.slot, "QUIT", 4), 1);
        ASSERT_EQ(WaitReadLine(o.slot, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "+OK bye");
    }
    {
        // Dante refuses the blocked port with reply 91: the same error as a refused connection.
        Opened o;
        Open(o, st, "127.0.0.1", blocked);
        EXPECT_EQ(o.result, OPEN_CONNECT);
    }
    // SOCKS off again: the same connection goes directly.
    EXPECT_EQ(InitSocksUse("", 0, 0), 0);
    EXPECT_FALSE(SocksInUse);
    {
        Opened o;
        Open(o, st, "127.0.0.1", srv.port());
        EXPECT_EQ(o.result, OPEN_OK);
    }
    // A proxy name that cannot be resolved gives 0, the same answer as switching the proxy off.
    EXPECT_EQ(InitSocksUse("no-such-host.invalid", 1080, 0), 0);
}

// A SOCKS 4 reply is 8 bytes with the code in the second. Bytes after it belong to the connection
// and must reach the line reader. In the two-segment case 3 bytes come first, then 5 that complete
// the reply, then CR LF: the first line is empty, which proves that exactly 8 bytes were taken.
TEST(ConnectionSocks, RepliesOfAScriptedServer) {
    struct Case {
        const char* name;
        std::string steps;
        int result;
        // Null where the open is expected to fail and there is no line to read.
        const char* firstLine;
    } cases[] = {
        {"granted, greeting in the same packet",
         "[[\"read\",9],[\"sendhex\",\"005a000000000000" + std::string("2b4f4b2068690d0a") + "\"],[\"quiet\"]]", OPEN_OK, "+OK hi"},
        {"reply in two segments", "[[\"read\",9],[\"sendhex\",\"005a00\"],[\"sleep\",100],[\"sendhex\",\"00000000000d0a6f6b0d0a\"],[\"quiet\"]]",
         OPEN_OK, ""},
        {"rejected", "[[\"read\",9],[\"sendhex\",\"005b000000000000\"],[\"quiet\"]]", OPEN_CONNECT, nullptr},
        {"identd unreachable", "[[\"read\",9],[\"sendhex\",\"005c000000000000\"],[\"quiet\"]]", OPEN_SOCKS_IDENTD, nullptr},
        {"identd other id", "[[\"read\",9],[\"sendhex\",\"005d000000000000\"],[\"quiet\"]]", OPEN_SOCKS_USERID, nullptr},
        {"unknown code", "[[\"read\",9],[\"sendhex\",\"0063000000000000\"],[\"quiet\"]]", OPEN_SOCKS_OTHER, nullptr},
        {"short reply then close", "[[\"read\",9],[\"sendhex\",\"005a00\"],[\"close\"]]", OPEN_SOCKS_BROKEN, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusScope st;
        SocksGuard guard;
        zeqtest::TempDir dir("socks");
        ScriptServer socks("script_server.py", {c.steps, dir.file("req")});
        ASSERT_TRUE(socks.ready());
        ASSERT_EQ(InitSocksUse("127.0.0.1", static_cast<uint16_t>(socks.port()), 0), 1);
        Opened o;
        Open(o, st, "10.1.2.3", 0x1234);
        EXPECT_EQ(o.result, c.result);
        // The request is 9 bytes: version 04, command 01 for connect, port 1234 and address
        // 0a010203 in network order, and 00 ending an empty user id. The scripts therefore read 9
        // bytes before they answer.
        EXPECT_EQ(zeqtest::Hex(zeqtest::ReadBytes(dir.file("req"))), "040112340a01020300");
        if (c.firstLine) {
            char buf[512];
            ASSERT_EQ(WaitReadLine(o.slot, buf, sizeof buf), 1);
            EXPECT_STREQ(buf, c.firstLine);
        }
    }
    StatusScope st;
    Opened o;
    SocksGuard guard;
    // Nothing listens at the proxy's own port. This must be told apart from a target that the
    // proxy refuses, which gives OPEN_CONNECT.
    ASSERT_EQ(InitSocksUse("127.0.0.1", static_cast<uint16_t>(FreePort()), 0), 1);
    Open(o, st, "10.1.2.3", 0x1234);
    EXPECT_EQ(o.result, OPEN_SOCKS_UNREACHABLE);
}

TEST(ConnectionSocks, RequestOverAnAttachedSocketPair) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ConnectionSlot* slot = AllocConnection(nullptr, nullptr, 0);
    ASSERT_NE(slot, nullptr);
    // From here the slot owns pair[0], so the test closes just the other end. The refused second
    // attach leaves pair[1] with the test, which goes on using it as the peer.
    ASSERT_EQ(AttachConnectedSocket(slot, pair[0]), 0);
    EXPECT_EQ(AttachConnectedSocket(slot, pair[1]), -1);  // the slot has its socket
    const uint8_t reply[] = {0, static_cast<uint8_t>(Socks4Reply::Granted), 0, 0, 0, 0, 0, 0, '+', 'O', 'K', '\r', '\n'};
    // The reply is written before the request goes out. The socket buffer keeps it until
    // SocksConnectRequest reads, so one thread can play both sides.
    ASSERT_EQ(write(pair[1], reply, sizeof reply), static_cast<ssize_t>(sizeof reply));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(0x1234);
    target.sin_addr.s_addr = htonl(0x0A010203);
    EXPECT_EQ(SocksConnectRequest(slot, target), OPEN_OK);
    char buf[64];
    ASSERT_EQ(WaitReadLine(slot, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "+OK");
    uint8_t request[16];
    // The buffer has room for 16 bytes, so a result of 9 shows that nothing was sent beyond the
    // request.
    ASSERT_EQ(read(pair[1], request, sizeof request), 9);
    EXPECT_EQ(zeqtest::Hex(std::vector<uint8_t>(request, request + 9)), "040112340a01020300");
    // An orderly close by the peer is reported to the reader as a reset, 10054, here with no
    // partial line pending.
    close(pair[1]);
    EXPECT_EQ(WaitReadLine(slot, buf, sizeof buf), 0);
    EXPECT_EQ(slot->lastError, 10054u);
    // No Opened guards this slot, so it has to be given back by hand.
    CloseConnection(slot->slotNumber);
}


// The servers run as an account of their own; a temporary folder that only
// the caller may enter must not keep them from their folders.
TEST(ConnectionSocksDante, PassesWithAPrivateTemporaryFolder) {
    PrivateTmpRun run = RunWithPrivateTmp("ConnectionSocks.ThroughDante");
    EXPECT_EQ(run.result.status, 0) << run.result.out;
    // The exit status alone is not enough: a run whose filter matches no test also ends with 0.
    EXPECT_EQ(run.passed, 1) << run.result.out;
}

}  // namespace
