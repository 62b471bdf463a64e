// The bridge of the message loop to the Qt event loop on the GUI thread.
//
// Qt sleeps in its own poll, so the loop's messages for the GUI thread
// (posted or sent by the libraries' threads and by other processes through
// the window registry) would wait until Qt woke for something else.  The
// bridge watches the thread's wake descriptor and the registry's listening
// descriptor with socket notifiers and keeps a single-shot timer on the
// loop's next timer; each of them pumps the loop's messages.
#pragma once

#include <memory>

namespace zeqlogin {

class QtLoopBridge {
public:
    // Must be made on the GUI thread after the QApplication.
    QtLoopBridge();
    ~QtLoopBridge();
    QtLoopBridge(const QtLoopBridge&) = delete;
    QtLoopBridge& operator=(const QtLoopBridge&) = delete;
    // Call after the first window was registered (its descriptor opens then).
    void WatchRegistry();
    // Pumps the loop now and re-arms the timer; the number dispatched.
    int Pump();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zeqlogin
