// A stand-in of the gateway library for the gateway window's tests: its
// gateway life waits until it is asked to end (ExitGate) or told to end
// with a code (FakeEnd); the status record, the output queue and the log
// lines are the test's (the Fake* exports); every request is counted.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/exports/gateway_exports.h"

// C linkage keeps the names unmangled so they can be looked up by name, and default visibility
// exports them even in a build that hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Guards the end flag and code, the status record, the queue, the arguments and the SpeedUpEx
// values. The counters, g_running and g_display are atomic and are used without it.
std::mutex g_lock;
std::condition_variable g_wake;
// The flag stays set until a gateway life consumes it or FakeReset clears it, so an end requested
// before gzeqrm95 starts makes that run return at once.
bool g_end = false;
int g_code = 0;
std::atomic<int> g_running{0};
uint8_t g_status[kStatusRecordBytes];
std::vector<std::pair<std::string, char>> g_queue;
std::vector<std::string> g_args;
std::atomic<ZobrazFunction> g_display{nullptr};
// Counters: ExitGate, ForceReread, SpeedUp, SpeedUpEx, BreakAction, ReceiveNow, ActDeActGate(0), ActDeActGate(1), gzeqrm95.
std::atomic<int> g_counts[9];
std::string g_speedUpExName;
char g_speedUpExType = 0;

}  // namespace

// Blocks its caller until ExitGate or FakeEnd sets g_end, so it needs a thread of its own while
// the test drives the other exports.
FAKE_EXPORT int gzeqrm95(char argc, char** argv) {
    {
        // The inner block frees the mutex before it is locked again below; std::mutex is not
        // recursive, and the same thread locking twice would hang.
        std::lock_guard<std::mutex> guard(g_lock);
        g_args.clear();
        // The count arrives in a char, so it is read as unsigned: otherwise 128 or more arguments
        // could come out negative and none would be stored.
        for (int i = 0; i < static_cast<unsigned char>(argc); ++i) g_args.emplace_back(argv[i] ? argv[i] : "");
    }
    ++g_counts[8];
    // Raised after the arguments and the counter are in place, so a test that sees FakeRunning()
    // go up can read both.
    ++g_running;
    std::unique_lock<std::mutex> lock(g_lock);
    // Waiting releases the mutex, which lets the other exports work meanwhile. The condition
    // covers stray wake-ups and an end set beforehand.
    g_wake.wait(lock, [] { return g_end; });
    // One request ends one life. The code is cleared as well, so a later ExitGate, which sets no
    // code, gives 0 and not the previous FakeEnd's value.
    g_end = false;
    int code = g_code;
    g_code = 0;
    --g_running;
    return code;
}

FAKE_EXPORT void ExitGate() {
    ++g_counts[0];
    std::lock_guard<std::mutex> guard(g_lock);
    g_end = true;
    g_wake.notify_all();
}
FAKE_EXPORT void ForceReread() { ++g_counts[1]; }
FAKE_EXPORT void SpeedUp() { ++g_counts[2]; }
FAKE_EXPORT void SpeedUpEx(const char* name, char type, char) {
    ++g_counts[3];
    std::lock_guard<std::mutex> guard(g_lock);
    g_speedUpExName = name;
    g_speedUpExType = type;
}
FAKE_EXPORT void BreakAction() { ++g_counts[4]; }
FAKE_EXPORT void ReceiveNow() { ++g_counts[5]; }
FAKE_EXPORT char ActDeActGate(char on) {
    // Slot 7 counts switching on, with any nonzero value, and slot 6 switching off.
    ++g_counts[on ? 7 : 6];
    return on;
}
FAKE_EXPORT void SetZobrazFunction(ZobrazFunction display) { g_display = display; }
FAKE_EXPORT void GetStatusRecord(void* dest) {
    std::lock_guard<std::mutex> guard(g_lock);
    std::memcpy(dest, g_status, sizeof g_status);
}
// Hands the caller a new list in queue order, which it must give back through
// DisposeOutputQueueList. An empty queue gives a null list and 0.
FAKE_EXPORT char GetGatewayOutputQueue(OutputQueueItem** list) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Built from the end; the next pointer of a packed node is written whole.
    OutputQueueItem* head = nullptr;
    // Each node is put in front of the last, so walking backwards yields the original order.
    for (auto i = g_queue.rbegin(); i != g_queue.rend(); ++i) {
        auto* n = new OutputQueueItem{};
        // The node starts zeroed and the last byte of the name is never written, so a name that is
        // too long is cut but still ends with a NUL.
        std::strncpy(n->name, i->first.c_str(), sizeof n->name - 1);
        n->type = i->second;
        n->next = head;
        head = n;
    }
    *list = head;
    return static_cast<char>(g_queue.size());
}
FAKE_EXPORT void DisposeOutputQueueList(OutputQueueItem** list) {
    for (OutputQueueItem* n = *list; n;) {
        // The link is read before its node is freed. The caller's pointer is nulled at the end, so
        // a second call does nothing.
        OutputQueueItem* next = n->next;
        delete n;
        n = next;
    }
    *list = nullptr;
}

// ---- the test's controls ----------------------------------------------------------------

FAKE_EXPORT void FakeReset() {
    // Call this between gateway lives: it wakes no waiting one and would clear an end request not
    // yet consumed. The running count and the display function are kept.
    std::lock_guard<std::mutex> guard(g_lock);
    std::memset(g_status, 0, sizeof g_status);
    g_queue.clear();
    g_args.clear();
    g_end = false;
    g_code = 0;
    for (auto& c : g_counts) c = 0;
    g_speedUpExName.clear();
}
FAKE_EXPORT void FakeSetStatus(const void* record) {
    std::lock_guard<std::mutex> guard(g_lock);
    std::memcpy(g_status, record, sizeof g_status);
}
FAKE_EXPORT void FakeSetQueue(const char* names, const char* types) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_queue.clear();
    // names: separated by '|'; types: one character each.
    std::string all = names ? names : "";
    // "A|B" with the types "xy" queues A as x and B as y. There must be a type for each name, and
    // "A|" counts as two names, the second empty, because start may equal the length.
    size_t i = 0, start = 0;
    while (!all.empty() && start <= all.size()) {
        size_t bar = all.find('|', start);
        std::string one = all.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        g_queue.push_back({one, types[i++]});
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
}
FAKE_EXPORT void FakeEnd(int code) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Code and flag change under one lock, so the woken gateway cannot see the flag without its
    // code.
    g_code = code;
    g_end = true;
    g_wake.notify_all();
}
FAKE_EXPORT int FakeRunning() { return g_running; }
FAKE_EXPORT int FakeCount(int which) { return g_counts[which]; }
FAKE_EXPORT void FakeLog(const char* line) {
    // The pointer is loaded once, so it cannot change between the check and the call. The function
    // runs on the caller's thread without g_lock held and may therefore call other exports.
    if (ZobrazFunction f = g_display) f(line);
}
// Writes one argument per line, cut to fit and always ended with a NUL, so size must be at least
// 1. The return value counts all arguments, even those cut off.
FAKE_EXPORT int FakeArgs(char* out, int size) {
    std::lock_guard<std::mutex> guard(g_lock);
    std::string all;
    for (const std::string& a : g_args) all += a + "\n";
    std::strncpy(out, all.c_str(), static_cast<size_t>(size) - 1);
    out[size - 1] = '\0';
    return static_cast<int>(g_args.size());
}
FAKE_EXPORT void FakeSpeedUpEx(char* name, int size, char* type) {
    std::lock_guard<std::mutex> guard(g_lock);
    // strncpy adds no NUL when the name fills the space, so the next line sets it.
    std::strncpy(name, g_speedUpExName.c_str(), static_cast<size_t>(size) - 1);
    name[size - 1] = '\0';
    *type = g_speedUpExType;
}
