/*
 * Lets the program's own message loop run inside Qt's event loop. The wake descriptor, the
 * registry descriptor and a single-shot timer all lead to Pump, which dispatches what is waiting
 * and sets the timer for the loop's next one. The exported C function goes the other way and sends
 * a library's message into the loop.
 */
#include "login/core/qt_loop_bridge.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "platform/msgloop/message_loop.h"
#include "platform/msgloop/window_registry.h"

// The host seam of the client library: its progress (the search for mail
// directories among it) reaches the windows of this program's message loop
// through this blocking send.
extern "C" __attribute__((visibility("default"))) intptr_t zeq_SendLoopMessage(uint32_t window, uint32_t code,
                                                                               uintptr_t wparam, intptr_t lparam) {
    // The caller gets 0 unless the send fills in a reply.
    intptr_t reply = 0;
    plat::SendLoopMessage(window, code, wparam, lparam, 10000, &reply);
    return reply;
}

namespace zeqlogin {

struct QtLoopBridge::Impl {
    std::unique_ptr<QSocketNotifier> wake;
    std::unique_ptr<QSocketNotifier> registry;
    QTimer timer;
    int registryFd = -1;
};

QtLoopBridge::QtLoopBridge() : impl_(std::make_unique<Impl>()) {
    plat::CurrentLoopQueue();
    impl_->timer.setSingleShot(true);
    QObject::connect(&impl_->timer, &QTimer::timeout, [this] { Pump(); });
    impl_->wake = std::make_unique<QSocketNotifier>(plat::LoopWakeDescriptor(), QSocketNotifier::Read);
    QObject::connect(impl_->wake.get(), &QSocketNotifier::activated, [this] { Pump(); });
    // Handles what was queued before the notifier existed and arms the timer for the first time.
    Pump();
}

QtLoopBridge::~QtLoopBridge() = default;

void QtLoopBridge::WatchRegistry() {
    int fd = plat::RegistryDescriptor();
    // A descriptor that is not open yet, or is already watched, changes nothing, so the call may
    // be repeated.
    if (fd < 0 || fd == impl_->registryFd) return;
    impl_->registryFd = fd;
    impl_->registry = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(impl_->registry.get(), &QSocketNotifier::activated, [this] {
        plat::ServeRegistry();
        Pump();
    });
}

int QtLoopBridge::Pump() {
    int n = plat::PumpLoopMessages();
    uint32_t next = plat::NextLoopTimerMs();
    // Tested before the clamp below, which would otherwise turn "no timer" into a very long wait.
    if (next == plat::kNoTimeout) {
        impl_->timer.stop();
    } else {
        // QTimer takes a signed int, so longer waits are cut to 0x7FFFFFFF ms, about 24.8 days;
        // the early Pump then just arms the timer again.
        impl_->timer.start(static_cast<int>(next > 0x7FFFFFFF ? 0x7FFFFFFF : next));
    }
    return n;
}

}  // namespace zeqlogin
