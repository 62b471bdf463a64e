// Threads and the critical section.
#pragma once

#include <mutex>
#include <thread>

namespace plat {

using Thread = std::thread;

// The one lock of the gateway library: entered around request codes that the
// control exports store and the main loop takes.
class CriticalSection {
public:
    void Enter() { m_.lock(); }
    void Leave() { m_.unlock(); }
    bool TryEnter() { return m_.try_lock(); }
    // std::lock_guard support
    void lock() { Enter(); }
    void unlock() { Leave(); }
private:
    std::recursive_mutex m_;   // re-entrant, like a Windows critical section
};

}  // namespace plat
