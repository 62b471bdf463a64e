// Control state of the running gateway.
#include "gateway/main/loop/gateway_control.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gateway/main/status_record.h"

// Holds the state through which other threads steer and observe the running gateway. PostRequest
// fills a single request slot under RequestLock and then signals an eventfd; the receiving side
// can wait on GatewayWakeHandle, drain it and call TakeRequest. Flags are atomics, while the
// office name and queue are exchanged as copies under g_copyLock.
plat::CriticalSection RequestLock;
int32_t RequestCode = 0;
char SpeedUpName[kSpeedUpNameSize] = "";
char SpeedUpType = 0;

std::atomic<int32_t> ExitFlag{0};
// RedialFlag is defined with the connection set-up that reads it (gateway/dial).
std::atomic<uint8_t> ReceiveNowFlag{0};
std::atomic<int32_t> DeactivateWanted{-1};
std::atomic<int32_t> BreakSignalCaught{0};
std::atomic<int32_t> TelnetLineSocket{0};

std::mutex StatusRecordLock;

namespace {

// Non-blocking, so that the draining read ends at zero and a write to a full counter returns. If
// creation fails the handle is -1, and waking and draining do nothing.
int MakeWakeHandle() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

int g_wake = MakeWakeHandle();

std::mutex g_copyLock;
char g_officeName[9] = "";
std::vector<QueueSnapshotItem> g_queue;

alignas(8) uint8_t g_statusStorage[sizeof(StatusRecord)];

}  // namespace

void PostRequest(int32_t code, const char* name, char type) {
    {
        std::lock_guard<plat::CriticalSection> guard(RequestLock);
        // Other codes leave the stored name and type alone.
        if (code == REQUEST_SPEED_UP_EX || code == REQUEST_SPEED_UP_ONLINE) {
            std::strncpy(SpeedUpName, name ? name : "", kSpeedUpNameSize - 1);
            SpeedUpName[kSpeedUpNameSize - 1] = '\0';
            SpeedUpType = type;
        }
        // There is one slot: a code not yet taken is replaced by the newer one.
        RequestCode = code;
    }
    WakeGateway();
}

int32_t TakeRequest() {
    std::lock_guard<plat::CriticalSection> guard(RequestLock);
    int32_t code = RequestCode;
    // Read and cleared under one lock, so a request posted in between cannot be wiped unseen.
    RequestCode = 0;
    return code;
}

void SpeedUpChoice(char* name, char* type) {
    std::lock_guard<plat::CriticalSection> guard(RequestLock);
    // Copies the full array, so name must have room for kSpeedUpNameSize bytes.
    std::memcpy(name, SpeedUpName, kSpeedUpNameSize);
    *type = SpeedUpType;
}

void WakeGateway() {
    if (g_wake < 0) return;
    uint64_t one = 1;
    // A failed write must not change the errno the caller is about to examine.
    int saved = errno;
    ssize_t n = write(g_wake, &one, sizeof one);
    (void)n;   // a full counter already wakes
    errno = saved;
}

int GatewayWakeHandle() { return g_wake; }

void DrainGatewayWake() {
    if (g_wake < 0) return;
    uint64_t value;
    // One read returns the whole sum and zeroes it, so three wakes are drained together; the next
    // read fails and ends the loop.
    while (read(g_wake, &value, sizeof value) > 0) {
    }
}

// Hands out the bytes without taking StatusRecordLock.
uint8_t* StatusRecordStorage() { return g_statusStorage; }

void PublishPostOfficeName(const char* name) {
    std::lock_guard<std::mutex> guard(g_copyLock);
    std::strncpy(g_officeName, name ? name : "", sizeof g_officeName - 1);
    g_officeName[sizeof g_officeName - 1] = '\0';
}

void PublishedPostOfficeName(char* out, size_t size) {
    if (size == 0) return;
    std::lock_guard<std::mutex> guard(g_copyLock);
    std::strncpy(out, g_officeName, size - 1);
    out[size - 1] = '\0';
}

void PublishQueue(std::vector<QueueSnapshotItem> items) {
    std::lock_guard<std::mutex> guard(g_copyLock);
    g_queue = std::move(items);
}

std::vector<QueueSnapshotItem> PublishedQueue() {
    std::lock_guard<std::mutex> guard(g_copyLock);
    // Returns a copy made under the lock, so a later PublishQueue does not disturb the caller's
    // list.
    return g_queue;
}

void ResetGatewayControl() {
    {
        std::lock_guard<plat::CriticalSection> guard(RequestLock);
        RequestCode = 0;
        SpeedUpName[0] = '\0';
        SpeedUpType = 0;
    }
    ExitFlag = 0;
    RedialFlag = 0;
    ReceiveNowFlag = 0;
    // The idle value is -1, not 0, as at load.
    DeactivateWanted = -1;
    BreakSignalCaught = 0;
    TelnetLineSocket = 0;
    PublishPostOfficeName("");
    PublishQueue({});
    // Discards wakes left from before the reset; the handle itself stays open for further use.
    DrainGatewayWake();
}

